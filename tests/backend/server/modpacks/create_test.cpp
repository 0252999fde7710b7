// Creating, cloning, deleting and rescanning packs, and the install and
// clone progress events with a shrunk clearing delay.
#include <sys/stat.h>

#include <filesystem>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "fixture.h"
#include "support/fs_faults.h"

namespace kx::server::modpacks::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Supplies the options that the base SetUp asks for before it builds the service: a short clearing
// delay, and a loader installer whose hosts are all on the loopback fake.
class CreatePacks : public ServiceFixture {
 protected:
  Options options() override {
    Options o;
    o.statusClearDelay = 200ms;
    // A loader-meta service that knows nothing.
    o.installer = [this] {
      mine::install::metainstaller::Options io;
      // CreateCases looks for this "/meta/" prefix among the recorded requests to tell whether a
      // loader install was attempted.
      io.hosts.publicMeta = api.url("/meta/");
      io.mojang.pistonMetaBase = api.url("/piston");
      io.mojang.launcherMetaBase = api.url("/lm");
      // Kept in the test's own folder, so a manifest cached elsewhere cannot influence the result.
      io.mojang.cachePath = tmp / "manifest.json";
      return mine::install::metainstaller::New(io);
    };
    return o;
  }
  // Reduces events to their names, so that order and count can be compared in one go.
  std::vector<std::string> Names(const std::vector<Event>& ev) {
    std::vector<std::string> out;
    for (const auto& e : ev) out.push_back(e.name);
    return out;
  }
};

TEST_F(CreatePacks, CreateCases) {
  // Bound methods take their arguments as a JSON array, here with one object in it. The blank name
  // falls back to "MyModpack" and the description " d " is stored as "d".
  auto r = call("Create", Json::array({{{"name", " "}, {"minecraftVersion", "1.20.1"}, {"description", " d "}}}));
  ASSERT_TRUE(r) << r.error().message();
  const std::string id = (*r)["packId"];
  const std::string dir = (*r)["dir"];
  // The folder is the name's slug, a dash and the first eight characters of the pack id.
  EXPECT_EQ(fs::path(dir).filename().string(), "MyModpack-" + id.substr(0, 8));
  for (auto sub : {"mods", "resourcepacks", "shaderpacks"}) EXPECT_TRUE(fs::is_directory(dir + "/" + sub)) << sub;
  auto m = Stored(id);
  EXPECT_EQ(m.Name, "MyModpack");
  EXPECT_EQ(m.Description, "d");
  EXPECT_EQ(m.PackVersion, "v1.0.0");
  EXPECT_EQ(m.Author, std::to_string(kMe));
  EXPECT_FALSE(m.PackFingerprint.empty());

  // A name without a slug keeps its own name; these loaders install
  // nothing.
  for (auto loader : {"none", "VANILLA", ""}) {
    // The upper-case "VANILLA" shows that the loader type is matched without regard to case.
    SCOPED_TRACE(loader);
    r = call("Create", Json::array({{{"name", "★★★"}, {"minecraftVersion", "1.20.1"}, {"modloaderType", loader},
                                     {"installModloader", true}}}));
    ASSERT_TRUE(r) << r.error().message();
    // Only the folder takes the fallback "MyModpack-"; the record keeps the stars as its name.
    EXPECT_TRUE(fs::path((*r)["dir"].get<std::string>()).filename().string().starts_with("MyModpack-"));
    EXPECT_EQ(Stored((*r)["packId"]).Name, "★★★");
  }
  // Has to run before the Fabric case below, which does want an install. Up to here
  // installModloader was true, yet no loader metadata may have been requested.
  for (const auto& q : api.Requests()) EXPECT_FALSE(q.path.starts_with("/meta/")) << q.path;

  // A failed loader install is the answer, with the pack already listed.
  const size_t before = mine::modload::AllPacks()->size();
  auto failed = call("Create", Json::array({{{"name", "Fab"}, {"minecraftVersion", "1.20.1"},
                                             {"modloaderType", "Fabric"}, {"installModloader", true}}}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("install modloader: ")) << failed.error().message();
  // The pack is not rolled back when its loader fails, so the count grows by one although the call
  // returned an error.
  EXPECT_EQ(mine::modload::AllPacks()->size(), before + 1);

  // A blank game version fails after "modpacks" was made sure to exist.
  fs::remove_all(root + "/modpacks");
  EXPECT_EQ(callErr("Create", Json::array({{{"name", "x"}, {"minecraftVersion", " "}}})),
            "minecraftVersion is required");
  EXPECT_TRUE(fs::is_directory(root + "/modpacks"));
}

TEST_F(CreatePacks, CloneDeleteRescan) {
  // MakePack only writes the folder; the Load that follows is what makes the store know the pack.
  const std::string dir = MakePack("src-pack");
  tmp.Write("game/modpacks/src-pack/config/a.txt", "a");
  Load();
  auto c = call("Clone", Json::array({"src-pack"}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE((*c)["packId"], "src-pack");
  EXPECT_EQ((*c)["version"], "v1.0.0");
  EXPECT_TRUE(Events().empty()) << "Clone emits nothing";

  // The name is checked before any progress is emitted, so a blank one leaves the event list
  // empty. That also makes the first event further down belong to the successful copy.
  EXPECT_EQ(callErr("CloneWithMeta", Json::array({"src-pack", " ", ""})), "name is empty");
  EXPECT_TRUE(Events().empty());
  auto cm = call("CloneWithMeta", Json::array({"src-pack", " Copy ", " short "}));
  ASSERT_TRUE(cm) << cm.error().message();
  EXPECT_EQ((*cm)["name"], "Copy");
  auto ev = Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().data["stage"], "prepare");
  EXPECT_EQ(ev.back().data, (Json{{"stage", "done"}, {"percent", 100}, {"message", "Готово"}}));

  // A copy that fails part-way ends with one "error" event.
  tmp.Write("game/modpacks/src-pack/config/locked.txt", "l");
  ::chmod((dir + "/config/locked.txt").c_str(), 0);
  // Events pile up over the whole test, so this index marks where those of the failing copy begin.
  const size_t seen = Events().size();
  std::string err;
  // Mode 0 does not stop a process privileged to bypass file permissions, such as root, so the
  // call runs without those capabilities to make the copy really fail.
  kx::testing::WithoutFileCapabilities(
      [&] { err = callErr("CloneWithMeta", Json::array({"src-pack", "Broken", ""})); });
  EXPECT_NE(err, "ok");
  ev = Events();
  // More than one new event: at least one progress step must come before the closing error.
  ASSERT_GT(ev.size(), seen + 1);
  EXPECT_EQ(ev.back().name, "modpack:clone:progress");
  EXPECT_EQ(ev.back().data["stage"], "error");
  EXPECT_EQ(ev.back().data["percent"], 0);
  EXPECT_EQ(ev.back().data["message"], err);
  int errors = 0;
  // Each comparison adds 0 or 1, so the sum is the number of error events since the copy started.
  for (size_t i = seen; i < ev.size(); ++i) errors += ev[i].data["stage"] == "error";
  EXPECT_EQ(errors, 1);
  ::chmod((dir + "/config/locked.txt").c_str(), 0644);

  // Rescan of a pack whose folder matches its record rewrites nothing;
  // RescanFiles always recomputes.
  const std::string record = kx::testing::Slurp(dir + "/meta.vekta");
  auto fp = call("Rescan", Json::array({"src-pack"}));
  ASSERT_TRUE(fp) << fp.error().message();
  // Compared byte for byte, so even a rewrite that changed just a timestamp in the record would be
  // noticed.
  EXPECT_EQ(kx::testing::Slurp(dir + "/meta.vekta"), record);
  tmp.Write("game/modpacks/src-pack/mods/new.jar", "jar");
  auto fp2 = call("RescanFiles", Json::array({"src-pack"}));
  ASSERT_TRUE(fp2) << fp2.error().message();
  // The added jar changes the folder's contents, so the fingerprint must differ from the first
  // one, and the new value must also reach the stored record.
  EXPECT_NE(*fp, *fp2);
  EXPECT_EQ(Stored("src-pack").PackFingerprint, fp2->get<std::string>());

  // Deleting the remembered pack forgets it; deleting another keeps it.
  EXPECT_EQ(svc->getLastPackID(), "src-pack");
  ASSERT_TRUE(call("Delete", Json::array({(*c)["packId"]})));
  EXPECT_EQ(svc->getLastPackID(), "");
  ASSERT_TRUE(call("Rescan", Json::array({"src-pack"})));
  ASSERT_TRUE(call("Delete", Json::array({(*cm)["packId"]})));
  EXPECT_EQ(svc->getLastPackID(), "");
  ASSERT_TRUE(call("Rescan", Json::array({"src-pack"})));
  auto del = call("Delete", Json::array({"src-pack"}));
  ASSERT_TRUE(del);
  // Delete answers with a plain JSON true and takes the folder off the disk too.
  EXPECT_EQ(*del, true);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(CreatePacks, InstallStatusEvents) {
  // The status is trimmed and compared without case. "done" ends a clone but is not a terminal
  // install status.
  EXPECT_TRUE(isTerminalInstallStatus("  COMPLETED "));
  EXPECT_FALSE(isTerminalInstallStatus("done"));
  // Each call emits two events, "filesync:status" and then "modpack:install:progress". Three calls
  // make six, and the one clearing makes the seventh that is waited for.
  svc->emitInstallStatus("installing", {{"mode", "mods"}, {"packId", "p"}, {"percent", 40}, {"message", " m "}});
  // The "status" inside the fields loses to the argument: the event is expected to say "failed",
  // not "ignored".
  svc->emitInstallStatus("failed", {{"message", "boom"}, {"status", "ignored"}});
  svc->emitInstallStatus(" completed ", Json::object({{"mode", 7}}));
  // Both terminal statuses start a clearing; only the last one's clears.
  ASSERT_TRUE(WaitEvents(7));
  // Polls for up to 30 seconds (6000 times 5 ms) until both clearings have run out. Counting
  // events sooner could miss an eighth one from the first clearing.
  for (int i = 0; i < 6000 && svc->pendingStatusClears() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(svc->pendingStatusClears(), 0);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"filesync:status", "modpack:install:progress", "filesync:status",
                                                 "modpack:install:progress", "filesync:status",
                                                 "modpack:install:progress", "filesync:status"}));
  // The status event passes the fields on untouched, so " m " keeps its spaces, while the progress
  // event below trims it to "m" and fills the absent buildUuid with null.
  EXPECT_EQ(ev[0].data, (Json{{"mode", "mods"}, {"packId", "p"}, {"percent", 40}, {"message", " m "},
                              {"status", "installing"}}));
  EXPECT_EQ(ev[1].data, (Json{{"stage", "mods"}, {"status", "installing"}, {"packId", "p"}, {"buildUuid", nullptr},
                              {"mode", "mods"}, {"percent", 40}, {"message", "m"}}));
  EXPECT_EQ(ev[2].data["status"], "failed");
  EXPECT_FALSE(ev[2].data.contains("packId"));
  // Without a mode the stage falls back to the status. An absent packId stays absent in the status
  // event but is null in the progress one.
  EXPECT_EQ(ev[3].data["stage"], "failed");
  EXPECT_EQ(ev[3].data["packId"], nullptr);
  // A mode that is not a string is turned into text, so the number 7 becomes "7".
  EXPECT_EQ(ev[5].data["stage"], "7");
  // The clearing carries no data; the fixture records an empty payload as null as well.
  EXPECT_TRUE(ev[6].data.is_null());
}

// Builds the service by hand, since the fixture would call Startup. Even a terminal status must
// then emit nothing.
TEST(InstallEvents, NothingBeforeStartup) {
  std::vector<std::string> got;
  Options o;
  o.emit = [&](const std::string& n, std::string) { got.push_back(n); };
  Service s(o);
  s.emitInstallStatus("completed", Json::object());
  s.emitCloneProgress("copy", 5, "x");
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace kx::server::modpacks::testing

namespace kx::server::modpacks::testing {
namespace {

namespace mt = kx::mine::modload::mods::testing;

// Adds a fake Modrinth with two projects, where MAIN requires LIB, and a Fabric pack "fab" to
// install them into.
class ModrinthInstalls : public ServiceFixture {
 protected:
  Options options() override {
    Options o;
    // The service borrows this manager. That holds because TearDown destroys the service before
    // the members of the test go.
    o.downloads = &dl;
    return o;
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    env.Set("MODRINTH_API_BASE_URL", mr.base());
    model::Modpack m = Record("Fabric pack", "fab");
    m.MinecraftVersion = "1.20.1";
    m.Modloader.Type = "fabric";
    dir = MakePack("fab", m);
    // The base SetUp loaded the store before "fab" existed, so it has to be loaded again.
    Load();
    // Each project gets one version and one jar named after it: MAIN has version "MAIN-v1" and
    // file "MAIN.jar", whose fabric.mod.json carries the id MAIN.
    for (auto id : {"MAIN", "LIB"}) {
      mr.Project(id, id);
      auto jar = BuildJar(tmp, std::string("jars/") + id, {{"fabric.mod.json", std::string(R"({"id":")") + id + "\"}"}});
      mr.Version(id, std::string(id) + "-v1", std::string(id) + ".jar", kx::testing::Slurp(jar));
    }
    mr.Depends("MAIN", "MAIN-v1", "LIB", "required");
  }
  mt::FakeModrinth mr;
  // The transport is limited to loopback and the retry timings are short, so downloads stay on the
  // fake and failures do not drag.
  downloader::Manager dl{{.threads = 2, .queueCapacity = 100, .timings = mt::QuickRetries(), .clock = nullptr,
                          .transport = std::make_shared<mt::LoopbackOnly>()}};
  std::string dir;
};

TEST_F(ModrinthInstalls, BlankDependencyModeInstallsRequiredOnes) {
  // A packId of spaces counts as missing, so blanks are trimmed before the check.
  EXPECT_EQ(callErr("ModrinthInstall", Json::array({{{"packId", " "}, {"id", "MAIN"}, {"deps", ""}}})),
            "packId and id are required");
  const std::string before = Stored("fab").PackFingerprint;
  // The spaces around both ids are trimmed, and the blank deps value selects the mode that brings
  // in required dependencies.
  ASSERT_EQ(callErr("ModrinthInstall", Json::array({{{"packId", " fab "}, {"id", " MAIN "}, {"deps", " "}}})), "ok");
  EXPECT_TRUE(std::filesystem::exists(dir + "/mods/MAIN.jar"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/mods/LIB.jar")) << "the required dependency came along";
  // Two new jars in mods change the contents, and the install must store the recomputed
  // fingerprint itself, as no rescan is called here.
  EXPECT_NE(Stored("fab").PackFingerprint, before);
  EXPECT_EQ(svc->getLastPackID(), "") << "the remembered pack is left alone";
}

}  // namespace
}  // namespace kx::server::modpacks::testing
