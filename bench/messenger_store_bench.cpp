// The messenger's account store on a real LMDB file: putMessages of 5,000
// messages (about 500 bytes of JSON each) in one call, and windows of 500
// messages, against python3-lmdb writing json.dumps of the same records in
// one transaction and reading 500 back with json.loads (no cipher), in the
// same folder and the same run. Ours pays for the sealing (AES-GCM) and
// the record codec; python's time is taken inside the interpreter, so its
// start-up is not counted. Goal: at most 1.50x each.
#include <cstdio>
#include <string>
#include <vector>

#include "backend/server/messenger/store.h"
#include "timing.h"
#include "core/files.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace {

using namespace kx;
using namespace kx::server::messenger;

constexpr int kMessages = 5000;
// The Python script repeats this size as a literal 500, both in its read loop and in its
// assertion, so a change here has to be made there too.
constexpr int kWindow = 500;
constexpr int kRuns = 5;

// Takes the database path, the records file and the window count, and prints two millisecond
// figures that main parses in that order. The keys are packed big-endian so that LMDB's byte order
// equals order by conversation, then seq. set_range lands on the first key at or after `before`
// and prev steps below it, so `before` is exclusive: the first window starts at 5000 and returns
// 4999 down to 4500, reversed at the end.
const char* kPython = R"PY(
import json, lmdb, struct, sys, time
path, records = sys.argv[1], json.load(open(sys.argv[2]))
windows = int(sys.argv[3])
env = lmdb.open(path, subdir=False, max_dbs=4, map_size=1 << 30)
db = env.open_db(b'msg')
t0 = time.perf_counter()
with env.begin(write=True, db=db) as tx:
    for r in records:
        tx.put(struct.pack('>QQ', r['conversation_id'], r['seq']), json.dumps(r, ensure_ascii=False, separators=(',', ':')).encode())
put_ms = (time.perf_counter() - t0) * 1000
t0 = time.perf_counter()
for w in range(windows):
    before = len(records) - w * 100
    out = []
    with env.begin(db=db) as tx:
        c = tx.cursor()
        if c.set_range(struct.pack('>QQ', 9, before)):
            ok = c.prev()
        else:
            ok = c.last()
        while ok and len(out) < 500:
            out.append(json.loads(c.value()))
            ok = c.prev()
    out.reverse()
    assert len(out) == 500
win_ms = (time.perf_counter() - t0) * 1000 / windows
print(put_ms, win_ms)
)PY";

}  // namespace

int main() {
  testing::TempDir tmp;
  std::vector<api::Message> list;
  std::string records = "[";
  for (int i = 1; i <= kMessages; ++i) {
    api::Message m;
    m.id = 100000 + static_cast<std::uint64_t>(i);
    // The script's cursor key and the messages() call below both use conversation 9 as a literal,
    // so the three must agree.
    m.conversation_id = 9;
    m.seq = i;
    m.sender_user_id = 77;
    // Adding 1000 keeps the suffix at four digits, which completes a 36-character UUID shape. The
    // suffix repeats every 1000 messages: 1 and 1001 both end in 1001.
    m.client_message_id = "0f0e0d0c-0b0a-4908-8706-05040302" + std::to_string(1000 + i % 1000);
    m.kind = 1;
    m.body = std::string(270, 'a' + i % 26);
    m.created_at = 1'712'000'000 + i;
    m.reactions = {{"👍", 2, true, {77, 78}}};
    list.push_back(m);
    if (i > 1) records += ",";
    records += json::Marshal(m);
  }
  records += "]";
  std::printf("record JSON: %zu bytes each\n", json::Marshal(list[0]).size());
  if (!WriteFile(tmp / "records.json", records)) return 1;

  std::vector<double> oursPut, oursWin, pyPut, pyWin;
  // Start points move back by 100, so neighbouring windows overlap. The last starts at 5000 - 19 *
  // 100 = 3100, which still leaves far more than 500 older messages for a full window.
  const int windows = 20;
  for (int run = 0; run < kRuns; ++run) {
    // Each run gets its own folder, so putMessages inserts new records every time instead of
    // overwriting those of the run before.
    const std::string root = tmp / ("ours" + std::to_string(run));
    auto st = store::openStore(root, std::string(32, 'k'));
    if (!st) {
      std::fprintf(stderr, "open: %s\n", st.error().message().c_str());
      return 1;
    }
    oursPut.push_back(bench::TimeMs([&] {
      if (!(*st)->putMessages(list)) std::abort();
    }));
    // The total is divided by the window count, as the script does, so both sides report the mean
    // time of one window.
    oursWin.push_back(bench::TimeMs([&] {
                        for (int w = 0; w < windows; ++w) {
                          auto r = (*st)->messages(9, kMessages - w * 100, kWindow);
                          if (!r || r->size() != kWindow) std::abort();
                        }
                      }) /
                      windows);

    proc::Command cmd;
    cmd.path = "/usr/bin/python3";
    cmd.args = {"-c", kPython, tmp / ("py" + std::to_string(run) + ".db"), tmp / "records.json",
                std::to_string(windows)};
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    auto p = proc::Start(cmd);
    // Start gives no process when it fails, hence the test of p before its stderr is read for the
    // message.
    if (!p || !(*p)->Wait().Success()) {
      std::fprintf(stderr, "python3-lmdb failed: %s\n", p ? (*p)->CapturedStderr().c_str() : "");
      return 1;
    }
    double put = 0, win = 0;
    if (std::sscanf((*p)->CapturedStdout().c_str(), "%lf %lf", &put, &win) != 2) return 1;
    pyPut.push_back(put);
    pyWin.push_back(win);
  }
  const double op = bench::Median(oursPut), ow = bench::Median(oursWin);
  const double pp = bench::Median(pyPut), pw = bench::Median(pyWin);
  std::printf("median of %d runs        ours ms   python3-lmdb ms\n", kRuns);
  std::printf("putMessages x%d      %8.2f   %8.2f\n", kMessages, op, pp);
  std::printf("window of %d          %8.3f   %8.3f\n", kWindow, ow, pw);
  // Ours is the numerator, so a value above 1 means ours took longer.
  std::printf("putMessages ratio %.2fx\n", op / pp);
  std::printf("window ratio %.2fx\n", ow / pw);
  return 0;
}
