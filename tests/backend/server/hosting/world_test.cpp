// The world transfer with a real pack in the pack store and a real world
// folder, against the fake API: the archive as python's zipfile and zipinfo
// read it, the stages and their percents, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "backend/server/hosting/fixture.h"
#include "backend/server/hosting/service.h"
#include "backend/velkapi/hosting/hosting_fake.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/files.h"
#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/digest.h"

namespace kx::server::hosting {
namespace {

namespace fs = std::filesystem;
using namespace kx::strings;

// Returns everything the program printed, output first and then errors. A program that could not
// be run gives a "failed: " text instead, so the reason shows up in the failed comparison.
std::string run(const std::string& program, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  if (!r) return "failed: " + r.error().message();
  return r->stdoutData + r->stderrData;
}

// The seed makes the bytes the same on every run. They hardly compress, so the packed world stays
// about as large as its source, which a cut at a given byte of the upload relies on.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Makes the parent folders too, so tests can list nested files directly. The ASSERTs leave only
// this helper, and the calling test goes on after a failure.
void put(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(MkdirAll(fs::path(path).parent_path().string()));
  ASSERT_TRUE(WriteFile(path, bytes));
}

// Request bodies are compared as exact text, so the keys stand in sorted order, as the client
// writes them.
const std::string kMoveAside = R"({"files":[{"from":"world","to":"kx-world-previous"}],"op":"rename","root":"/"})";
const std::string kUnpack = R"({"file":"kx-world-upload.zip","op":"decompress","root":"/"})";
const std::string kDropArchive = R"({"files":["kx-world-upload.zip"],"op":"delete","root":"/"})";

// Sets up one pack with an empty saves folder and a started service. The pack's folder is my-pack
// while its id is mypack, so a transfer that finds the world has looked the pack up by id and not
// by folder name.
class HostingWorld : public kx::testing::HostingFixture {
 protected:
  void SetUp() override {
    HostingFixture::SetUp();
    model::Modpack m;
    m.Name = "My Pack";
    m.PackID = "mypack";
    m.PackVersion = "v1";
    m.ManifestVersion = 1;
    // The pack is written to disk before the store is initialised on the same game folder.
    ASSERT_TRUE(mine::modload::PersistMetaModel(tmp / "game/modpacks/my-pack", "x", m));
    ::testing::internal::CaptureStdout();
    // What Init prints is captured and thrown away to keep it out of the test log.
    mine::modload::Init(tmp / "game");
    (void)::testing::internal::GetCapturedStdout();
    saves = tmp / "game/modpacks/my-pack/saves";
    ASSERT_TRUE(MkdirAll(saves));
    ServiceOptions o;
    o.emit = events.Emitter();
    svc = std::make_unique<Service>(o);
    svc->Startup(Context::Background());
  }
  // Reduces the transfer events to stage and percent, in the order they were emitted.
  std::vector<std::pair<std::string, std::int64_t>> Stages() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (auto& e : events.Of("hosting:worldtransfer")) out.emplace_back(e["stage"], e["percent"]);
    return out;
  }
  // The bodies of the file operations in the order the server got them. The fake's log is not
  // reset between transfers, so a test that runs several must skip the earlier ones.
  std::vector<std::string> FileOps() const {
    std::vector<std::string> out;
    for (auto& e : fake.Entries("http"))
      if (HasSuffix(std::string(e["path"]), "/files-ops")) out.push_back(e["body"]);
    return out;
  }

  std::unique_ptr<Service> svc;
  std::string saves;
};

// Builds a world with things that must not travel, namely lock files, empty folders and links, and
// then examines the archive the fake received with tools that share no code with the packer.
TEST_F(HostingWorld, TheArchiveCarriesTheWorldAndNothingElse) {
  const std::string w = saves + "/My World";
  // "a.txt" and "a/b.txt" are there for the order. Compared as whole strings a.txt sorts first,
  // but a walk compares the names in one folder, where "a" comes before "a.txt", so a/b.txt is
  // packed first.
  std::map<std::string, std::string> files = {
      {"region/r.0.0.mca", noise(300000, 1)}, {"region/r.0.-1.mca", noise(120000, 2)}, {"level.dat", "level"},
      {"data/raids.dat", noise(5000, 3)},    {"a.txt", "a"},                             {"a/b.txt", "b"},
  };
  for (auto& [rel, bytes] : files) put(w + "/" + rel, bytes);
  // The two lock files differ in letter case and depth, so the skip must ignore case and apply in
  // subfolders as well.
  ASSERT_TRUE(WriteFile(w + "/SESSION.LOCK", "lock"));
  ASSERT_TRUE(WriteFile(w + "/data/Session.Lock", "lock"));
  ASSERT_TRUE(MkdirAll(w + "/empty/deeper"));
  ASSERT_TRUE(WriteFile(tmp / "outside.txt", "secret"));
  // One link leads to a file outside the world, the other to a folder that contains the world
  // itself. Following the first would leak a foreign file, and following the second would walk in
  // circles.
  ASSERT_EQ(::symlink((tmp / "outside.txt").c_str(), (w + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (w + "/linkdir").c_str()), 0);
  const std::string zip = tmp / "received.zip";
  // The fake writes the uploaded archive to this path, so the checks run on what actually arrived.
  fake.Control({{"saveUploadTo", zip}});

  // The server id and the world name are padded to show that both are trimmed before use.
  auto st = svc->TransferWorld(" u1 ", "mypack", " My World ");
  ASSERT_TRUE(st) << st.error().message();

  auto ups = fake.Entries("upload");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["path"], "/api/hosting/servers/u1/files-upload");
  EXPECT_EQ(ups[0]["query"], "directory=%2F");
  EXPECT_EQ(ups[0]["files"][0]["filename"], "kx-world-upload.zip");
  // A chunked body announces no length, so the archive does not have to be finished before the
  // upload begins.
  EXPECT_EQ(ups[0]["headers"].value("transfer-encoding", ""), "chunked");

  // Names, methods, directories and times as python reads them.
  const std::string py = R"(
import sys, zipfile, hashlib, struct
def timed(extra):
    # True when an extended timestamp field carries a time.
    while len(extra) >= 4:
        tag, size = struct.unpack('<HH', extra[:4])
        body = extra[4:4 + size]
        if tag == 0x5455 and (size > 1 or (body and body[0] != 0)):
            return True
        extra = extra[4 + size:]
    return False
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.compress_type, i.is_dir(), i.date_time[0], timed(i.extra), hashlib.sha256(z.read(i)).hexdigest())
)";
  // Each printed line holds the name, the compression method, the folder flag, the year, whether
  // an extra time field is set, and the hash of the content. Method 8 is deflate. 1980 is the
  // earliest year a zip entry can hold, so the files' real times are not passed on.
  std::string got = run("/usr/bin/python3", {"-c", py, zip});
  // zipfile lists in archive order, which is the lexical walk.
  EXPECT_EQ(got, "world/a/b.txt 8 False 1980 False " + kx::testing::Sha256Hex("b") + "\n" +
                     "world/a.txt 8 False 1980 False " + kx::testing::Sha256Hex("a") + "\n" +
                     "world/data/raids.dat 8 False 1980 False " + kx::testing::Sha256Hex(files["data/raids.dat"]) +
                     "\n" + "world/level.dat 8 False 1980 False " + kx::testing::Sha256Hex("level") + "\n" +
                     "world/region/r.0.-1.mca 8 False 1980 False " +
                     kx::testing::Sha256Hex(files["region/r.0.-1.mca"]) + "\n" + "world/region/r.0.0.mca 8 False 1980 False " +
                     kx::testing::Sha256Hex(files["region/r.0.0.mca"]) + "\n");
  const std::string info = run("/usr/bin/zipinfo", {zip});
  // zipinfo prints two heading lines, one line per entry and a line of totals. With six files that
  // makes nine, so an entry for a folder would show up as a tenth.
  EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 3 + 6) << info;
  // The heading names the archive's own path, so the words searched for here must not occur in
  // that path either.
  EXPECT_EQ(info.find("lock"), std::string::npos) << info;
  EXPECT_EQ(info.find("LOCK"), std::string::npos) << info;
  EXPECT_EQ(info.find("link"), std::string::npos) << info;
  EXPECT_EQ(info.find("empty"), std::string::npos) << info;
  // defN is how zipinfo shows deflate at its normal level.
  EXPECT_NE(info.find("defN"), std::string::npos) << info;

  // The stages: one "upload" per file, growing to 60 at most here
  // (the lock files count in the size but are not packed).
  auto stages = Stages();
  // One "zip", six "upload", one "apply" and one "done" make nine events.
  ASSERT_EQ(stages.size(), 2u + 6u + 1u);
  EXPECT_EQ(stages.front(), std::make_pair(std::string("zip"), std::int64_t{2}));
  std::int64_t last = 2;
  for (size_t i = 1; i <= 6; ++i) {
    EXPECT_EQ(stages[i].first, "upload");
    // Percents may repeat but not fall. Files of one byte next to 300000 hardly move the number.
    EXPECT_GE(stages[i].second, last);
    last = stages[i].second;
  }
  // The packed files hold 425007 bytes and the two lock files 8 more, so the share reached is
  // 425007 of 425015. The percent is rounded down, and that tiny gap is enough to give 59.
  EXPECT_EQ(last, 59) << "the lock files' bytes keep it just below 60";
  EXPECT_EQ(stages[7], std::make_pair(std::string("apply"), std::int64_t{72}));
  EXPECT_EQ(stages[8], std::make_pair(std::string("done"), std::int64_t{100}));
  auto all = events.Of("hosting:worldtransfer");
  EXPECT_EQ(all[1]["message"], "Загружаем мир на сервер…");
  EXPECT_EQ(all[8]["message"], "Мир перенесён — запустите сервер.");
  EXPECT_EQ(all[8]["uuid"], "u1");
  EXPECT_EQ(all[8]["error"], "");
  // The order matters: the previous world is deleted only after the unpack has succeeded, and the
  // uploaded archive goes last.
  EXPECT_EQ(FileOps(), (std::vector<std::string>{kMoveAside, kUnpack, R"({"files":["kx-world-previous"],"op":"delete","root":"/"})",
                                                 kDropArchive}));
}

// The server's old world is moved aside, not deleted, until the new one is
// unpacked; a failed unpack puts it back.
TEST_F(HostingWorld, TheOldWorldStaysUntilTheNewOneIsUnpacked) {
  put(saves + "/w/level.dat", "level");
  // This request serves two cases. After a failed unpack it removes what was left half done, so
  // that the old world can take its name back. When the rename answered 404 it runs ahead of the
  // unpack instead.
  const std::string deleteWorld = R"({"files":["world"],"op":"delete","root":"/"})";
  // The reverse of kMoveAside, with from and to exchanged.
  const std::string putBack = R"({"files":[{"from":"kx-world-previous","to":"world"}],"op":"rename","root":"/"})";
  struct Case {
    std::string name;
    json::Value control;
    bool ok;
    std::vector<std::string> ops;
  } cases[] = {
      {"unpack refused: the old world comes back",
       {{"decompressStatus", 500}, {"decompressBody", R"({"error":"нет места"})"}},
       false,
       {kMoveAside, kUnpack, deleteWorld, putBack}},
      {"no world on the server yet", {{"renameStatus", 404}}, true, {kMoveAside, deleteWorld, kUnpack, kDropArchive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back every setting a case may change, so the cases do not depend on their order.
    fake.Control({{"resourcesState", "offline"}, {"decompressStatus", 200}, {"decompressBody", R"({"status":true})"},
                  {"renameStatus", 200}});
    fake.Control(c.control);
    // Marks the end of the log so far, so that only this transfer's operations are compared below.
    const size_t before = FileOps().size();
    auto st = svc->TransferWorld("u1", "mypack", "w");
    EXPECT_EQ(st.has_value(), c.ok);
    auto ops = FileOps();
    // The whole list is compared, so an extra, absent or reordered operation fails the case.
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end()), c.ops);
  }
}

// Each case checks three things together: the returned error, the stages the page saw, and the
// text of the error event.
TEST_F(HostingWorld, EdgeCases) {
  // Large enough in packed form for the cut after 100000 bytes to fall in the middle of the
  // upload.
  put(saves + "/w/region/r.0.0.mca", noise(400000, 9));
  ASSERT_TRUE(MkdirAll(saves + "/empty"));
  struct Case {
    std::string name;
    std::string uuid, pack, world;
    json::Value control;
    std::string error;                                      // "" for success; a trailing "…" compares a prefix
    std::vector<std::pair<std::string, std::int64_t>> stages;  // without the "upload" ones
    std::string eventError;
  };
  const json::Value none = json::Value::object();
  // An empty stage list means the refusal came before the first event: bad arguments, an unknown
  // pack or world, and a server that is not stopped are all found before "zip". An empty pack id
  // counts as nothing chosen, while one made of blanks gets as far as the pack lookup. An empty
  // world is still a success and has no "upload" stage.
  const std::vector<Case> cases = {
      {"blank uuid", " ", "mypack", "w", none, "не выбран мир", {}, ""},
      {"no pack id", "u1", "", "w", none, "не выбран мир", {}, ""},
      {"blank world", "u1", "mypack", "  ", none, "не выбран мир", {}, ""},
      {"slash", "u1", "mypack", "a/b", none, "некорректное имя мира", {}, ""},
      {"backslash", "u1", "mypack", "a\\b", none, "некорректное имя мира", {}, ""},
      {"dot", "u1", "mypack", ".", none, "некорректное имя мира", {}, ""},
      {"dot dot", "u1", "mypack", " .. ", none, "некорректное имя мира", {}, ""},
      {"blank pack id", "u1", "   ", "w", none, "сборка не найдена: empty packID", {}, ""},
      {"unknown pack", "u1", "nope", "w", none, "сборка не найдена: pack nope not found", {}, ""},
      {"no such world", "u1", "mypack", "Nope", none, "мир «Nope» не найден в saves", {}, ""},
      {"running", "u1", "mypack", "w", {{"resourcesState", "running"}}, "остановите сервер перед переносом мира", {}, ""},
      {"starting", "u1", "mypack", "w", {{"resourcesState", "starting"}}, "остановите сервер перед переносом мира", {},
       ""},
      {"empty world", "u1", "mypack", "empty", none, "", {{"zip", 2}, {"apply", 72}, {"done", 100}}, ""},
      {"upload cut mid-way", "u1", "mypack", "w", {{"uploadCutAfter", 100000}}, "загрузка не удалась: …",
       {{"zip", 2}, {"error", 0}}, "загрузка не удалась: …"},
      {"decompression refused", "u1", "mypack", "w",
       {{"decompressStatus", 500}, {"decompressBody", R"({"error":"нет места"})"}},
       "POST " + fake.url() + R"(/api/hosting/servers/u1/files-ops http 500: {"error":"нет места"})",
       {{"zip", 2}, {"apply", 72}, {"error", 0}},
       "Не удалось распаковать мир: POST " + fake.url() +
           R"(/api/hosting/servers/u1/files-ops http 500: {"error":"нет места"})"},
  };
  // The ellipsis takes three bytes in UTF-8, so its length is taken from the string itself before
  // cutting it off. For the cut upload only the text before it is compared, as the rest depends on
  // the connection error.
  auto matches = [](const std::string& got, const std::string& want) {
    if (HasSuffix(want, "…")) return HasPrefix(got, want.substr(0, want.size() - std::string("…").size()));
    return got == want;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cut and the refusals set by earlier cases before this case's own settings are
    // applied.
    fake.Control({{"resourcesState", "offline"}, {"uploadCutAfter", -1}, {"decompressStatus", 200},
                  {"decompressBody", R"({"status":true})"}});
    fake.Control(c.control);
    events.Clear();
    auto st = svc->TransferWorld(c.uuid, c.pack, c.world);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(matches(st.error().message(), c.error)) << st.error().message();
    }
    std::vector<std::pair<std::string, std::int64_t>> got;
    std::string eventError;
    for (auto& e : events.Of("hosting:worldtransfer")) {
      // The "upload" events are left out because their number depends on the files and on where
      // the upload broke off.
      if (e["stage"] != "upload") got.emplace_back(e["stage"], e["percent"]);
      // A failure carries its text in the error field, and its message stays empty.
      if (e["stage"] == "error") {
        eventError = e["error"];
        EXPECT_EQ(e["message"], "");
      }
    }
    EXPECT_EQ(got, c.stages);
    // Without an error event the text stays empty, so this also proves that early refusals reach
    // the caller only. For a refused unpack the event adds a sentence in front of the returned
    // error.
    EXPECT_TRUE(matches(eventError, c.eventError)) << eventError;
  }
}

}  // namespace
}  // namespace kx::server::hosting
