// The page's microphone to many bridge peers: CPU time of this (the
// bridge's) process while 10 s of 20 ms microphone frames go over the media
// hub to 1 and then to 8 bridge peers, each answered by a peer in a second
// process (@roamhq/wrtc), measured in the same run. Every peer sends the one
// page track, so each frame is encoded once however many peers there are;
// what grows with the peers is the stack's per-sender packet path. The
// hub's page side also runs in this process and costs the same in both.
// Goal: audio cpu ratio <= 2.0.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "backend/rtcbridge/hub.h"
#include "backend/rtcbridge/service.h"
#include "core/json.h"
#include "platform/proc/process.h"
#include "platform/ws/ws.h"
#include "support/inbox.h"
#include "support/tempdir.h"

namespace {

using namespace kx;
using namespace kx::rtcbridge;
using namespace std::chrono_literals;

constexpr int kSeconds = 10;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

bool fail(const std::string& what) {
  std::fprintf(stderr, "bridge_audio: %s\n", what.c_str());
  return false;
}

// Peers connected to the answerer, then the microphone for kSeconds; the
// process's CPU time over that window in cpu.
bool run(int peers, double& cpu, long& packets) {
  auto svc = New();
  // Bridge events and the answerer's lines in one queue, in arrival order.
  kx::testing::Inbox<json::Value> in;
  svc->SetEmitter([&](const std::string&, std::string payload) { in.Put(json::Value::parse(payload)); });
  svc->Startup(Context::Background());
  auto info = svc->Info();
  if (!info) return fail(info.error().message());
  const std::string url = json::Value::parse(*info)["ws"];

  proc::Command cmd;
  cmd.path = "/usr/bin/node";
  cmd.args = {kx::testing::SourceDir() + "/tests/node/rtcbridge_answerer.js"};
  cmd.dir = kx::testing::SourceDir() + "/tests/node";
  cmd.stdinMode = proc::Input::Pipe;
  cmd.stdoutMode = proc::Output::Lines;
  cmd.onStdoutLine = [&](std::string_view l) { in.Put(json::Value{{"node", json::Value::parse(l, nullptr, false)}}); };
  cmd.stderrMode = proc::Output::Inherit;
  auto p = proc::Start(cmd);
  if (!p) return fail(p.error().message());
  auto& answerer = *p;
  auto tell = [&](const json::Value& v) {
    const std::string l = v.dump() + "\n";
    return static_cast<bool>(answerer->Stdin()->Write(l.data(), l.size()));
  };

  for (int i = 0; i < peers; ++i) {
    const std::string id = "p" + std::to_string(i);
    if (!svc->CreatePeer(id, R"({"kxLoopback":true})") ||
        !svc->AddTransceiver(id, "t", "audio",
                             R"({"direction":"sendonly","track":{"id":"mic","kind":"audio","streams":["st"]}})"))
      return fail("peer " + id);
    auto r = svc->SetLocalDescription(id, "");
    if (!r) return fail(r.error().message());
    if (!tell({{"id", id}, {"offer", json::Value::parse(*r)["state"]["localDescription"]}})) return fail("answerer");
  }
  std::set<std::string> up, remoteUp;
  while (static_cast<int>(up.size()) < peers || static_cast<int>(remoteUp.size()) < peers) {
    auto v = in.Take(60s);
    if (!v) return fail("peers did not connect");
    if (v->contains("node")) {
      const auto& m = (*v)["node"];
      if (m.contains("answer")) {
        if (auto st = svc->SetRemoteDescription(m["id"], m["answer"].dump()); !st) return fail(st.error().message());
      } else if (m.contains("connected")) {
        remoteUp.insert(m["id"].get<std::string>());
      }
      continue;
    }
    const std::string type = v->value("type", "");
    if (type == "icecandidate" && !(*v)["candidate"].is_null())
      (void)tell({{"id", (*v)["pc"]}, {"candidate", (*v)["candidate"]}});
    else if (type == "connectionstatechange" && (*v)["state"] == "connected")
      up.insert((*v)["pc"].get<std::string>());
  }

  auto ws = ws::Dial(Context::Background(), url, {});
  if (!ws) return fail(ws.error().message());
  std::vector<std::int16_t> frame(kFrameSamples);
  const double before = cpuSeconds();
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; n < kSeconds * 50; ++n) {
    for (int i = 0; i < kFrameSamples; ++i)
      frame[static_cast<size_t>(i)] =
          static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (n * kFrameSamples + i) / 48000.0));
    const auto bytes = std::as_bytes(std::span(frame));
    if (!(*ws)->WriteMessage(ws::MessageType::Binary,
                             buildFrame(kFrameMic, 0, "mic", n + 1,
                                        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))))
      return fail("hub write");
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  cpu = cpuSeconds() - before;

  // What went out, so that a silent run cannot pass for a cheap one.
  packets = 0;
  for (int i = 0; i < peers; ++i) {
    auto st = svc->GetStats("p" + std::to_string(i));
    if (!st) return fail(st.error().message());
    for (const auto& o : json::Value::parse(*st))
      if (o.value("type", "") == "outbound-rtp" && o.value("kind", "") == "audio") packets += o.value("packetsSent", 0L);
  }
  (*ws)->Close();
  svc->closeAll();
  (void)answerer->Stdin()->Close();
  (void)answerer->Wait();
  return true;
}

}  // namespace

int main() {
  double one = 0, eight = 0;
  long sentOne = 0, sentEight = 0;
  if (!run(1, one, sentOne) || !run(8, eight, sentEight)) return 1;
  std::printf("bridge audio: 1 peer %.3f s cpu (%ld packets), 8 peers %.3f s cpu (%ld packets) over %d s\n", one,
              sentOne, eight, sentEight, kSeconds);
  if (sentOne < kSeconds * 45 || sentEight < 8 * kSeconds * 45) {
    std::fprintf(stderr, "bridge_audio: too few packets went out\n");
    return 1;
  }
  std::printf("audio cpu ratio %.2f\n", eight / one);
  return 0;
}
