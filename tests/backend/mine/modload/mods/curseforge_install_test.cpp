// CurseForge plans and installs against the loopback proxy and CDN, into a
// real pack store: dependency modes, refusals before any download, maps
// from zips built with Python's zipfile, modpacks and their manifests, and
// the download sessions and install lock around each install.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/install.h"
#include "backend/mine/modload/mods/front.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "backend/mine/modload/store.h"
#include "curseforge_fake.h"
#include "curseforge_install_fake.h"
#include "core/files.h"
#include "modrinth_fake.h"

namespace kx::mine::modload::mods {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;
using testing::FakeInstallProxy;
using Entries = std::map<std::string, std::string>;

// Makes the parent folders first, so a test can name a path in a folder that does not exist yet.
// The assertion sits in a void helper: a failed write marks the test as failed but returns only
// from here, and the test goes on.
void Put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(WriteFile(path, bytes));
}

// A zip of the entries (name -> bytes) written by Python's zipfile.
std::string PyZip(const std::string& out, const Entries& entries) {
  // The script gets one writestr call for each entry. Names and bytes travel as arguments and are
  // not pasted into the source, so a manifest full of quotes and newlines needs no escaping.
  std::string script = "import sys,zipfile\nwith zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n";
  // With -c Python leaves the script text out of sys.argv, so the output path is argv[1] and the
  // entries start at argv[2].
  std::vector<std::string> args = {"-c", "", out};
  int i = 0;
  for (const auto& [name, bytes] : entries) {
    // Entry i has its name at 2 + 2i and its bytes at 3 + 2i: entry 0 uses argv[2] and argv[3],
    // entry 1 uses argv[4] and argv[5]. The two push_back calls below must keep that order.
    script += "  z.writestr(sys.argv[" + std::to_string(2 + 2 * i) + "], sys.argv[" + std::to_string(3 + 2 * i) +
              "])\n";
    args.push_back(name);
    args.push_back(bytes);
    ++i;
  }
  // Fills the placeholder after -c, which has to wait until the loop has added a line for every
  // entry.
  args[1] = script;
  modload::testing::RunTool("python3", args);
  // Returns the archive's bytes for the fake proxy to serve. The file also stays at the given
  // path, and the map test hashes it there again.
  return Slurp(out);
}

// Every test starts with a signed-in user, an editable pack p1 in a store of its own, a fake proxy
// that serves both metadata and file bytes, and a fresh download manager. Tests describe projects
// on the proxy, run Plan or Install, and then compare the stored record with the files on disk.
class CurseForgeInstall : public modload::testing::IdentityFixture {
 protected:
  // The order counts: the base fixture comes first, and the pack has to be on disk before Load
  // starts the store over that folder. The author "123" is the signed-in id, which is what makes
  // p1 editable.
  void SetUp() override {
    IdentityFixture::SetUp();
    SignedInAs(123);
    dir = tmp / "root/modpacks/p1";
    MakePack("p1", "123");
    Load();
  }
  // An empty author makes a pack of the launcher's own: readable, not editable.
  void MakePack(const std::string& id, const std::string& author, std::vector<model::File> files = {}) {
    // Writes the record straight to disk, behind the store's back. A test that adds a pack or
    // rewrites p1 therefore calls Load() again before it plans or installs. The Minecraft version
    // and loader set here are what a file is judged against.
    auto m = modload::testing::Record("Pack " + id, id);
    m.Author = author;
    if (author.empty()) m.Owner = model::Owner{.Kind = "system", .Key = "", .Name = "Kestrova", .URL = ""};
    m.MinecraftVersion = "1.20.1";
    m.Modloader.Type = "fabric";
    m.Files = std::move(files);
    ASSERT_TRUE(PersistMetaModel(tmp / ("root/modpacks/" + id), "test", m));
  }
  void Load() {
    ::testing::internal::CaptureStdout();
    // Whatever Init prints is captured and dropped, so it does not mix with the test output.
    Init(tmp / "root");
    (void)::testing::internal::GetCapturedStdout();
  }
  // Reads through the store and not from the disk. An unknown id gives an empty record, so a later
  // FileAt or WorldAt finds nothing and the test fails on its own assertion.
  model::Modpack Stored(const std::string& id = "p1") { return GetPack(id).value_or(modload::Pack{}).Modpack; }
  // Copies: the record they come from is often a temporary.
  static std::optional<model::File> FileAt(const model::Modpack& m, const std::string& path) {
    // Paths are matched exactly as the record holds them: relative to the pack folder, such as
    // "mods/alpha.jar", and not the absolute form that a plan's TargetPath has.
    for (const auto& f : m.Files) {
      if (f.Path == path) return f;
    }
    return std::nullopt;
  }
  static std::optional<model::World> WorldAt(const model::Modpack& m, const std::string& path) {
    for (const auto& w : m.Worlds) {
      if (w.Path == path) return w;
    }
    return std::nullopt;
  }
  Result<InstallPlan> Plan(const std::string& project, const std::string& mode, const std::string& pack = "p1") {
    // Names neither a version nor a world; only the pack, the project and the dependency mode vary
    // between tests.
    return curseforge::BuildInstallPlan(ctx, pack, project, "", mode, "");
  }
  Result<curseforge::Strings> Install(const std::string& project, const std::string& mode = "",
                                      const std::string& world = "", const std::string& pack = "p1") {
    // Each install made through this helper also checks that its download session was closed,
    // whether it succeeded or failed. It is an EXPECT, so the result still reaches the caller.
    auto r = curseforge::Install(dl, ctx, pack, project, "", mode, world);
    EXPECT_EQ(dl.SessionDepth(), 0) << "the download session outlived the install";
    return r;
  }
  // Flattens a plan into strings such as "200:install:required" and keeps the item order, so one
  // comparison covers membership, action, relation and order.
  static std::vector<std::string> Actions(const InstallPlan& p) {
    std::vector<std::string> out;
    for (const auto& i : p.Items) out.push_back(i.ProjectID + ":" + i.Action + ":" + i.Relation);
    return out;
  }
  // The file id is ten times the project id, and the jar is named after the lower-cased title:
  // project 100 "Alpha" has file 1000, alpha.jar, holding "jar of Alpha". Expected version ids and
  // download addresses in the tests rest on this.
  void Mod(std::int64_t pid, const std::string& title) {
    proxy.Add(pid, pid * 10, title, "mod", strings::ToLower(title) + ".jar", "jar of " + title);
  }

  FakeInstallProxy proxy;
  testing::RecordingClock rec;
  // Has to be declared after proxy and rec: members are initialized in declaration order, and this
  // one reads the proxy's address and keeps a pointer to the clock.
  testing::CurseForgeOptionsScope scope{{.builtinOrigin = proxy.srv.url(), .proxyRoot = proxy.proxyRoot(),
                                         .siteOrigin = "https://site.test", .transport = nullptr, .clock = &rec}};
  // The manager has a transport of its own, apart from the one in the options above. As each test
  // builds a new fixture, its snapshots and session depth start empty.
  downloader::Manager dl{{.threads = 4, .queueCapacity = 1000, .timings = testing::QuickRetries(), .clock = nullptr,
                          .transport = std::make_shared<testing::LoopbackOnly>()}};
  const Context ctx = Context::Background();
  std::string dir;
};

// The graph: 100 requires 200, which requires 500; 100 optionally takes 300, which also requires
// 500; 400 is incompatible with 100. So 500 can be reached by two ways and points back to the
// root, yet each project may appear in a plan only once.
TEST_F(CurseForgeInstall, ModesSharedDependenciesAndCycles) {
  Mod(100, "Alpha");
  Mod(200, "Beta");
  Mod(300, "Gamma");
  Mod(400, "Delta");
  Mod(500, "Epsilon");
  // The capital letter is deliberate input: relation words are matched without regard to case.
  proxy.Depend(100, 200, "Required");
  proxy.Depend(100, 300, "optional");
  proxy.Depend(100, 400, "incompatible");
  proxy.Depend(200, 500, "required");
  proxy.Depend(300, 500, "required");
  proxy.Depend(500, 100, "embedded");  // back to the root: a cycle

  // The mode is trimmed and lower-cased before it is compared, so " NONE " means none.
  auto none = Plan("100", " NONE ");
  ASSERT_TRUE(none) << none.error().message();
  // The root is nobody's dependency, which is why its relation reads "unknown".
  EXPECT_EQ(Actions(*none), (std::vector<std::string>{"100:install:unknown"}));
  EXPECT_EQ(proxy.MetaHits(200), 0) << "mode none asks for no dependency";

  auto def = Plan("100", "");
  ASSERT_TRUE(def) << def.error().message();
  // The default mode follows required edges to any depth: 100 leads to 200 and 200 to 500. The
  // embedded edge from 500 back to 100 adds nothing and does not loop.
  EXPECT_EQ(Actions(*def),
            (std::vector<std::string>{"100:install:unknown", "200:install:required", "500:install:required"}));
  EXPECT_EQ(proxy.MetaHits(300), 0) << "the default mode leaves optional dependencies alone";
  EXPECT_EQ(proxy.MetaHits(400), 0);

  auto all = Plan("100", "All");
  ASSERT_TRUE(all) << all.error().message();
  // Items come in project id order, not in the order of the walk. 500 is reached through both 200
  // and 300 but is listed once, and the incompatible 400 stays out even in this mode.
  EXPECT_EQ(Actions(*all), (std::vector<std::string>{"100:install:unknown", "200:install:required",
                                                     "300:install:optional", "500:install:required"}));
  EXPECT_TRUE(all->CanInstall);
  EXPECT_TRUE(all->Warnings.empty());
  // The plan gives an absolute path inside the pack folder, while the stored record below uses
  // relative ones.
  EXPECT_EQ(all->Items[0].TargetPath, dir + "/mods/alpha.jar");
  EXPECT_EQ(all->Items[0].Title, "Alpha");
  EXPECT_EQ(all->Items[0].SHA256, kx::testing::Sha256Hex("jar of Alpha"));

  auto out = Install("100", "all");
  ASSERT_TRUE(out) << out.error().message();
  auto m = Stored();
  for (const char* name : {"alpha", "beta", "gamma", "epsilon"}) {
    std::string rel = std::string("mods/") + name + ".jar";
    auto f = FileAt(m, rel);
    ASSERT_TRUE(f) << rel;
    // The recorded hash is compared with the bytes that are really on disk, so a record copied
    // from the metadata without a matching file would fail here.
    EXPECT_EQ(f->SHA256, kx::testing::Sha256Hex(Slurp(dir + "/" + rel))) << rel;
    EXPECT_EQ(f->Source, "curseforge");
  }
  EXPECT_FALSE(fs::exists(dir + "/mods/delta.jar"));
  auto alpha = FileAt(m, "mods/alpha.jar");
  // The record keeps the provider's ids as text, and these are what let a later plan recognize the
  // project as installed.
  EXPECT_EQ(alpha->ProjectID, "100");
  EXPECT_EQ(alpha->VersionID, "1000");
  EXPECT_EQ(alpha->Description, "About Alpha");
  EXPECT_EQ(alpha->Version, "Alpha 1.0");
  EXPECT_EQ(alpha->URL, proxy.srv.url("/cdn/1000/alpha.jar"));
  EXPECT_TRUE(alpha->Required);
  EXPECT_FALSE(FileAt(m, "mods/gamma.jar")->Required) << "an optional dependency";
  // Reads the record back from the pack folder, so this covers what was written to disk and not
  // only what the store holds in memory.
  auto onDisk = ReconcileMetaState(dir);
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  EXPECT_EQ(onDisk->PackFingerprint.size(), 64u) << "the fingerprint is recomputed after the store";
}

// Installing twice is not an error: the second plan holds one "skip" item and still counts as
// installable. The second install then downloads nothing but goes through the storing step all the
// same.
TEST_F(CurseForgeInstall, InstalledProjectSkipsAndTheRecordIsStillStored) {
  Mod(100, "Alpha");
  ASSERT_TRUE(Install("100"));
  auto plan = Plan("100", "");
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Items.size(), 1u);
  EXPECT_EQ(plan->Items[0].Action, "skip");
  EXPECT_EQ(plan->Items[0].Reason, "already installed");
  EXPECT_TRUE(plan->CanInstall);

  // Both values are taken before the extra jar is dropped in, so any change seen later belongs to
  // the second install.
  const std::string before = ReconcileMetaState(dir).value_or(model::Modpack{}).PackFingerprint;
  const int downloads = proxy.Downloads();
  // A file the record does not know yet: storing the record rescans it.
  Put(dir + "/mods/dropped-in.jar", "manual");
  auto again = Install("100");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(proxy.Downloads(), downloads);
  // Nothing was downloaded, so the new fingerprint can only come from the rescan that picked up
  // dropped-in.jar.
  EXPECT_NE(ReconcileMetaState(dir).value_or(model::Modpack{}).PackFingerprint, before);
}

// One unsuitable dependency has two outcomes. When it is required, it becomes a "reject" item and
// blocks the whole plan; when it is optional, it becomes a "skip" item with a warning and the rest
// can be installed.
TEST_F(CurseForgeInstall, IncompatibleRequiredDependencyRefusesBeforeAnyDownload) {
  Mod(100, "Alpha");
  // The last two arguments are the game versions and the loaders. The file is for 1.19.2 and
  // Forge, while the pack is 1.20.1 with Fabric.
  proxy.Add(600, 6000, "Forge Lib", "mod", "forgelib.jar", "forge", {"1.19.2", "Forge"}, {});
  proxy.Depend(100, 600, "required");
  auto plan = Plan("100", "");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_FALSE(plan->CanInstall);
  ASSERT_EQ(plan->Items.size(), 2u);
  EXPECT_EQ(plan->Items[1].Action, "reject");
  // The reason is taken from the plan and reused in the expected messages. The test thus pins how
  // the messages are put together, and of the reason itself only that it names the file's version.
  const std::string reason = plan->Items[1].Reason;
  EXPECT_NE(reason.find("1.19.2"), std::string::npos) << reason;

  auto r = Install("100");
  ASSERT_FALSE(r);
  // The refusal names the pack's version and loader first, then the rejected item with its type
  // and reason. Warnings follow after " | ", so the same reason appears twice.
  EXPECT_EQ(r.error().message(), "cannot install curseforge content (pack mc=\"1.20.1\" loader=\"fabric\"): "
                                 "Forge Lib (mod): " + reason +
                                     " | warnings: incompatible content skipped: Forge Lib (" + reason + ")");
  // Alpha alone would have been installable. The plan is judged as a whole before the first
  // download, so a refused install leaves neither files nor records behind.
  EXPECT_EQ(proxy.Downloads(), 0);
  EXPECT_FALSE(fs::exists(dir + "/mods/alpha.jar"));
  EXPECT_TRUE(Stored().Files.empty());

  // As an optional dependency the same file is passed over with a warning.
  proxy.Add(700, 7000, "Root", "mod", "root.jar", "root");
  proxy.Depend(700, 600, "optional");
  auto optional = Plan("700", "all");
  ASSERT_TRUE(optional);
  EXPECT_TRUE(optional->CanInstall);
  // 600 comes before the root 700 because the order is by project id; code that reads a plan
  // cannot take the first item for the root.
  EXPECT_EQ(Actions(*optional), (std::vector<std::string>{"600:skip:optional", "700:install:unknown"}));
  EXPECT_EQ(optional->Warnings, (std::vector<std::string>{"optional dependency skipped: Forge Lib (" + reason + ")"}));
}

// Twelve required dependencies each aim at a path that the pack has already given to another file.
// The plan lists all of the conflicts, while the error message spells out only the first ten and
// must not touch the player's files.
TEST_F(CurseForgeInstall, ConflictsAtTheTargetPathAreListedTenAtMost) {
  std::vector<model::File> recorded;
  proxy.Add(1, 10, "Root", "mod", "root.jar", "root");
  for (int i = 0; i < 12; ++i) {
    std::string name = "c" + std::to_string(i) + ".jar";
    proxy.Add(100 + i, 1000 + i, "Clash " + std::to_string(i), "mod", name, "new " + name);
    proxy.Depend(1, 100 + i, "required");
    // The entry has the path of the incoming file but another name and hash and no project id, so
    // the plan sees a foreign file there and not an earlier install of the same project.
    model::File f;
    f.Path = "mods/" + name;
    f.Type = "mod";
    f.Name = "Mine " + std::to_string(i);
    f.SHA256 = kx::testing::Sha256Hex("mine " + name);
    recorded.push_back(f);
  }
  MakePack("p1", "123", recorded);
  // The record of p1 was rewritten on disk, so the store has to be started again to see the twelve
  // entries.
  Load();
  for (const auto& f : recorded) Put(dir + "/" + f.Path, "mine");

  auto plan = Plan("1", "");
  ASSERT_TRUE(plan) << plan.error().message();
  // The root and its twelve dependencies. The root has the lowest id and comes first, so the first
  // conflict is at index 1.
  ASSERT_EQ(plan->Items.size(), 13u);
  EXPECT_EQ(plan->Items[1].Action, "conflict");
  EXPECT_EQ(plan->Items[1].Reason, R"(target path "mods/c0.jar" is already occupied by "Mine 0" (mod))");
  EXPECT_EQ(plan->Conflicts.size(), 12u);

  auto r = Install("1");
  ASSERT_FALSE(r);
  // The reasons are joined by " | ". Only the first part carries the "cannot install" prefix; the
  // next nine are bare reasons, and an eleventh part stands for everything cut off.
  auto lines = strings::Split(r.error().message(), " | ");
  ASSERT_EQ(lines.size(), 11u) << r.error().message();
  EXPECT_EQ(lines[0], R"(cannot install curseforge content (pack mc="1.20.1" loader="fabric"): Clash 0 (mod): )"
                      R"(target path "mods/c0.jar" is already occupied by "Mine 0" (mod))");
  EXPECT_EQ(lines[9], R"(Clash 9 (mod): target path "mods/c9.jar" is already occupied by "Mine 9" (mod))");
  EXPECT_EQ(lines[10], "... and 3 more");
  EXPECT_EQ(proxy.Downloads(), 0);
  EXPECT_EQ(Slurp(dir + "/mods/c0.jar"), "mine") << "the player's file stays";
}

// Whether a pack can be edited matters by content type: in a pack of the launcher's own, resource
// and shader packs go in, and a mod is refused.
TEST_F(CurseForgeInstall, ReadOnlyPackTakesResourceAndShaderPacksOnly) {
  MakePack("ro", "");
  Load();
  proxy.Add(10, 100, "Faithful", "resourcepack", "faithful.zip", "textures");
  proxy.Add(20, 200, "Shiny", "shaderpack", "shiny.zip", "shaders");
  proxy.Depend(10, 20, "required");
  Mod(30, "Gadget");
  // The shader pack comes along as a required dependency, so dependencies are let into the
  // read-only pack too. Each type lands in its own folder.
  auto rp = Install("10", "", "", "ro");
  ASSERT_TRUE(rp) << rp.error().message();
  const std::string ro = tmp / "root/modpacks/ro";
  EXPECT_EQ(Slurp(ro + "/resourcepacks/faithful.zip"), "textures");
  EXPECT_EQ(Slurp(ro + "/shaderpacks/shiny.zip"), "shaders");
  auto m = Stored("ro");
  ASSERT_TRUE(FileAt(m, "shaderpacks/shiny.zip"));
  EXPECT_FALSE(FileAt(m, "resourcepacks/faithful.zip")->Required) << "resource packs are never required";

  // Counted after the allowed install, so the comparison below shows that the refused mod was
  // never fetched.
  const int downloads = proxy.Downloads();
  auto mod = Install("30", "", "", "ro");
  ASSERT_FALSE(mod);
  EXPECT_EQ(mod.error().message(), R"(pack is not editable by current user; installing "mod" content is blocked)");
  EXPECT_EQ(proxy.Downloads(), downloads);
}

// A file may be published with a SHA-1 only. The download is then checked against that, and the
// record gets a SHA-256 computed from the bytes that arrived.
TEST_F(CurseForgeInstall, SHA1OnlyFileIsCheckedAndRecordedWithItsSHA256) {
  auto& good = proxy.Add(10, 100, "Old", "mod", "old.jar", "old bytes");
  // Add returns a reference to the proxy's own entry, so changes made through it before the
  // install are what the proxy answers. In these hash lists kind 1 is SHA-1 and kind 5 is SHA-256.
  good.SelectedFile.Hashes = {{1, kx::testing::Sha1Hex("old bytes")}};
  good.SelectedFile.Loaders.clear();  // judged by the loader among the game versions
  auto& bad = proxy.Add(20, 200, "Broken", "mod", "broken.jar", "broken bytes");
  // The published hash belongs to other bytes than the ones served, so the download has to fail.
  bad.SelectedFile.Hashes = {{1, kx::testing::Sha1Hex("other bytes")}};

  auto plan = Plan("10", "");
  ASSERT_TRUE(plan);
  // The plan has no SHA-256 to show before the download and leaves the field empty; that alone
  // does not stop the install.
  EXPECT_EQ(plan->Items[0].SHA256, "");
  EXPECT_EQ(plan->Items[0].Action, "install");
  ASSERT_TRUE(Install("10"));
  EXPECT_EQ(FileAt(Stored(), "mods/old.jar")->SHA256, kx::testing::Sha256Hex("old bytes"));

  auto r = Install("20");
  ASSERT_FALSE(r) << "the SHA-1 is checked";
  // A download that fails its check leaves no entry in the record.
  EXPECT_FALSE(FileAt(Stored(), "mods/broken.jar"));
}

// Two ways in which the metadata's address differs from the one to be recorded: it can be missing,
// and is then asked for separately, or it can be wrapped in the proxy's fetch route.
TEST_F(CurseForgeInstall, FileWithoutAddressIsCompletedAndSideRecorded) {
  // The title is empty, so the name has to come from the file's display name, trimmed. The side
  // words stand among the game versions, in mixed case.
  auto& m = proxy.Add(10, 100, "", "mod", "sided.jar", "sided", {"1.20.1", "Fabric", "Client", "SERVER"});
  m.SelectedFile.DownloadURL = "";
  m.SelectedFile.DisplayName = " Shown Name ";
  ASSERT_TRUE(Install("10"));
  auto f = FileAt(Stored(), "mods/sided.jar");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "Shown Name");
  // The install records the side, but the rescan that ends every install
  // rebuilds the entry from the disk, which does not carry it.
  EXPECT_EQ(f->Side, "");
  EXPECT_EQ(f->URL, proxy.srv.url("/cdn/100/sided.jar"));
  // The address is asked for exactly once, although both planning and downloading need it.
  EXPECT_EQ(proxy.srv.Hits("/api/mods/curseforge/project/10/file/100/download-url"), 1);

  // An address given as the proxy's fetch wrapper is recorded unwrapped.
  auto& wrapped = proxy.Add(20, 200, "Wrapped", "mod", "wrapped.jar", "wrapped");
  const std::string direct = wrapped.SelectedFile.DownloadURL;
  // Wrapped twice on purpose: the record must hold the innermost address, not the result of
  // peeling off one layer.
  wrapped.SelectedFile.DownloadURL = curseforge::proxyFetchURL(curseforge::proxyFetchURL(direct));
  ASSERT_TRUE(Install("20"));
  EXPECT_EQ(FileAt(Stored(), "mods/wrapped.jar")->URL, direct);
}

// A world can lie at the top of an archive or in a folder below, and only the chosen folder's
// contents are copied. The cases: a single folder is stripped; a top-level level.dat keeps
// everything; level.dat outweighs a session.lock nearer the top; with neither, the whole archive
// is the world; and lower-case level.dat beats LEVEL.DAT even one level deeper.
TEST_F(CurseForgeInstall, MapsFromZipsChooseTheirWorldRoot) {
  struct Case {
    Entries zip;
    std::vector<std::string> want;  // files of the installed world
  } cases[] = {
      {{{"Castle/level.dat", "L"}, {"Castle/region/r.0.0.mca", "R"}}, {"level.dat", "region/r.0.0.mca"}},
      {{{"level.dat", "top"}, {"other/level.dat", "sub"}}, {"level.dat", "other/level.dat"}},
      {{{"a/session.lock", "S"}, {"b/c/level.dat", "deep"}}, {"level.dat"}},
      {{{"readme.txt", "hi"}, {"data/x.dat", "x"}}, {"data/x.dat", "readme.txt"}},
      {{{"A/LEVEL.DAT", "upper"}, {"B/c/level.dat", "lower"}}, {"level.dat"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string world = "World" + std::to_string(i);
    std::int64_t pid = 100 + i;
    // The extension is upper case here, yet the format recorded below is "zip".
    proxy.Add(pid, pid * 10, "Map " + std::to_string(i), "map", "Map" + std::to_string(i) + ".ZIP",
              PyZip(tmp / ("map" + std::to_string(i) + ".zip"), c.zip), {"1.20.1"}, {});
    auto r = Install(std::to_string(pid), "", world);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    std::vector<std::string> got;
    const std::string root = dir + "/saves/" + world;
    // The files are collected relative to the world folder and then sorted, because directory
    // iteration has no fixed order. The lists in the cases are sorted the same way.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) got.push_back(fs::relative(e.path(), root).string());
    }
    std::ranges::sort(got);
    EXPECT_EQ(got, c.want) << i;
    auto w = WorldAt(Stored(), "saves/" + world);
    ASSERT_TRUE(w) << i;
    EXPECT_EQ(w->Name, world);
    EXPECT_EQ(w->Sync, "required");
    EXPECT_EQ(w->Download.Format, "zip");
    // The recorded hash is that of the downloaded archive, not of anything unpacked from it.
    EXPECT_EQ(w->Download.SHA256, kx::testing::Sha256Hex(Slurp(tmp / ("map" + std::to_string(i) + ".zip"))));
    ++i;
  }
  EXPECT_EQ(Slurp(dir + "/saves/World2/level.dat"), "deep");
  EXPECT_EQ(Slurp(dir + "/saves/World4/level.dat"), "lower") << "an upper-case name earns no bonus";
  EXPECT_TRUE(fs::is_empty(packcache::Tmp(dir))) << "scratch folders are removed";
}

// A map installed under the name of an existing world does not merge with it: the old folder is
// moved aside whole, and the new one takes its place. The second half covers a map that is not a
// zip.
TEST_F(CurseForgeInstall, MapOverAnExistingWorldKeepsItAndPlainMapIsCopied) {
  Put(dir + "/saves/Keep/mine.txt", "my own world");
  proxy.Add(10, 100, "Adventure", "map", "adventure.zip", PyZip(tmp / "adv.zip", {{"level.dat", "new"}}));
  auto r = Install("10", "", "Keep");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Slurp(dir + "/saves/Keep/level.dat"), "new");
  EXPECT_FALSE(fs::exists(dir + "/saves/Keep/mine.txt")) << "replaced whole, not merged";
  std::vector<std::string> kept;
  // The backup's name has a suffix that the test cannot know, so it is found by its prefix.
  // Exactly one is expected.
  for (const auto& e : fs::directory_iterator(dir + "/saves")) {
    if (e.path().filename().string().starts_with("Keep.bak-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Slurp(kept[0] + "/mine.txt"), "my own world");

  auto& plain = proxy.Add(20, 200, "Bedrockish", "", "island.mcworld", "one file");
  // The type is blank, so this hint alone makes the project a map.
  plain.InstallHints.IsMap = true;
  auto p = Install("20");
  ASSERT_TRUE(p) << p.error().message();
  // No world name was given, so the file name without its extension is used: island.mcworld
  // becomes saves/island. That is a plain file, as this format is copied and not unpacked.
  EXPECT_EQ(Slurp(dir + "/saves/island"), "one file");
  auto w = WorldAt(Stored(), "saves/island");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Download.Format, "mcworld");
}

// A modpack archive of the given manifest and extra entries.
std::string Modpack(const std::string& path, const std::string& manifest, Entries extra = {}) {
  // The entries are taken by value so that the manifest can be added to them. A manifest.json
  // already among the extras would be replaced.
  extra["manifest.json"] = manifest;
  return PyZip(path, extra);
}

// Installing a modpack means recording the archive, copying its overrides into the pack and then
// installing each manifest entry as a project of its own. Six entries cover a required and an
// optional mod, a required and an optional map, and two optional files that cannot be had.
TEST_F(CurseForgeInstall, ModpackManifestInstallsItsFiles) {
  Mod(100, "Alpha");
  Mod(101, "Extra");
  proxy.Add(700, 7000, "Skyblock", "map", "sky.zip", PyZip(tmp / "sky.zip", {{"level.dat", "sky"}}), {"1.20.1"}, {});
  proxy.Add(701, 7010, "Arena", "map", "arena.zip", PyZip(tmp / "arena.zip", {{"level.dat", "arena"}}), {"1.20.1"}, {});
  // The metadata has no address, and the next line makes the separate address request come up
  // empty as well, so nothing is left to download from.
  proxy.Add(800, 8000, "Unlisted", "mod", "unlisted.jar", "x").SelectedFile.DownloadURL = "";
  proxy.withoutURL.insert(8000);
  // "Overrides" and "FILES" are spelled in another case and the folder has slashes around it, yet
  // both are understood: cfg/config/a.toml ends up as config/a.toml. Project 999 is not on the
  // proxy at all.
  proxy.Add(50, 500, "Big Pack", "modpack", "big.zip",
            Modpack(tmp / "big.zip", R"({"Overrides":"/cfg/","FILES":[
                {"projectID":100,"fileID":1000,"required":true},
                {"projectID":101,"fileID":1010,"required":false},
                {"projectID":700,"fileID":7000,"required":false},
                {"projectID":701,"fileID":7010,"required":true},
                {"projectID":800,"fileID":8000,"required":false},
                {"projectID":999,"fileID":9990,"required":false}]})",
                    {{"cfg/config/a.toml", "a=1"}}));
  modload::testing::LogLines logs;
  auto r = Install("50");
  ASSERT_TRUE(r) << r.error().message();
  // Optional files only: a required one the proxy cannot give ends the
  // install (the importer's tests show that).
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], "curseforge file 800/8000 skipped: empty download url for 800/8000");
  EXPECT_TRUE((*r)[1].starts_with("curseforge file 999/9990 skipped: curseforge proxy error: 404")) << (*r)[1];
  EXPECT_EQ(logs.Count("curseforge file 999/9990 skipped"), 1);
  EXPECT_EQ(logs.Count("curseforge file 800/8000 skipped"), 1);
  EXPECT_FALSE(fs::exists(dir + "/mods/unlisted.jar"));
  EXPECT_EQ(Slurp(dir + "/config/a.toml"), "a=1");
  auto m = Stored();
  // The archive itself stays in the pack's cache folder and has its own entry in the record,
  // beside the files it brought in.
  auto pack = FileAt(m, "_kxcache/modpacks/big.zip");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->Type, "modpack");
  EXPECT_TRUE(pack->Required);
  ASSERT_TRUE(FileAt(m, "mods/alpha.jar"));
  EXPECT_TRUE(FileAt(m, "mods/alpha.jar")->Required);
  ASSERT_TRUE(FileAt(m, "mods/extra.jar"));
  EXPECT_FALSE(FileAt(m, "mods/extra.jar")->Required) << "an optional manifest entry";
  // A map has no Required flag, so the manifest's required value becomes the world's Sync: false
  // gives "optional" for sky, true gives "required" for arena. The world takes its name from the
  // archive, sky.zip giving saves/sky.
  auto w = WorldAt(m, "saves/sky");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Sync, "optional");
  EXPECT_EQ(Slurp(dir + "/saves/sky/level.dat"), "sky");
  auto arena = WorldAt(m, "saves/arena");
  ASSERT_TRUE(arena);
  EXPECT_EQ(arena->Sync, "required");
  EXPECT_TRUE(fs::is_empty(packcache::Tmp(dir)));
}

// A modpack whose archive or overrides are of no use still installs: the archive is recorded and
// whatever cannot be applied is left out. An override may neither come from outside the unpacked
// archive nor replace the pack's own record or cached archive.
TEST_F(CurseForgeInstall, ModpackArchivesAndOverrides) {
  // Where the "../../x" of a manifest would lead from its scratch folder.
  Put(dir + "/_kxcache/x/secret.txt", "not for the pack");
  // The cases: bytes that are no zip; a manifest inside a single top folder; a manifest without
  // "overrides", where the folder "overrides" is the default; a named folder that does not exist,
  // with no falling back to the default; and a path that climbs out of the archive.
  struct Case {
    std::string name, archive;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"broken", "not a zip at all", {}, {}},
      {"nested", PyZip(tmp / "nested.zip", {{"Pack/manifest.json", R"({"files":[]})"},
                                            {"Pack/overrides/options.txt", "nested"}}),
       {"options.txt"}, {}},
      {"absent",
       Modpack(tmp / "absent.zip", R"({})",
               {{"overrides/kubejs/x.js", "x"},
                {"overrides/meta.vekta", "another pack's record"},
                {"overrides/_kxcache/modpacks/absent.zip", "not the archive"}}),
       {"kubejs/x.js"},
       {}},
      {"missing", Modpack(tmp / "missing.zip", R"({"overrides":"gone"})", {{"overrides/y.txt", "y"}}), {},
       {"y.txt"}},
      {"escape", Modpack(tmp / "escape.zip", R"({"overrides":"../../x"})"), {}, {"secret.txt"}},
  };
  modload::testing::LogLines logs;
  std::int64_t pid = 50;
  // All the archives go into the same pack one after another, so files from earlier cases are
  // still there. The names to be absent are ones that no other case brings in.
  for (const auto& c : cases) {
    proxy.Add(pid, pid * 10, "Pack " + c.name, "modpack", c.name + ".zip", c.archive);
    auto r = Install(std::to_string(pid));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(FileAt(Stored(), "_kxcache/modpacks/" + c.name + ".zip")) << c.name;
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(dir + "/" + p)) << c.name << " " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(dir + "/" + p)) << c.name << " " << p;
    ++pid;
  }
  // One line from "escape". The two counted next come from "absent", which carries both a
  // meta.vekta and a file at the path of its own cached archive.
  EXPECT_EQ(logs.Count("leaves the manifest folder"), 1);
  EXPECT_EQ(logs.Count("is the pack's own file"), 2);
  EXPECT_EQ(Stored().PackID, "p1") << "the pack's record was not replaced";
  EXPECT_NE(Slurp(dir + "/meta.vekta"), "another pack's record");
  EXPECT_NE(Slurp(dir + "/_kxcache/modpacks/absent.zip"), "not the archive");
  EXPECT_EQ(proxy.MetaHits(999), 0);

  // Two sibling folders each have a manifest, so neither can be taken for the root. The install
  // treats that as having no manifest.
  proxy.Add(90, 900, "Two tops", "modpack", "two.zip",
            PyZip(tmp / "two.zip", {{"a/manifest.json", "{}"}, {"b/manifest.json", "{}"}}));
  ASSERT_TRUE(Install("90")) << "no manifest: the archive is still recorded";
  const std::string two = tmp / "two";
  Put(two + "/a/manifest.json", "{}");
  Put(two + "/b/manifest.json", "{}");
  // The same layout, laid out on disk and asked for directly: the lookup itself reports an error,
  // which the install above tolerates. The message says that the archive has no manifest.json.
  auto located = curseforge::locateManifestRoot(two);
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().message(), "в архиве нет manifest.json");
  // A folder with a manifest directly inside is returned as it is.
  auto one = curseforge::locateManifestRoot(two + "/a");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, two + "/a");
}

// The copy follows a link only if its target lies within the source. Such a link arrives as a
// regular file with the target's contents; links to a file or a folder outside are left out, and
// the copy still succeeds.
TEST(CurseForgeCopy, LinksNeverLeaveTheSource) {
  kx::testing::TempDir tmp;
  tmp.Write("src/inside.txt", "inside");
  tmp.Write("outside/secret.txt", "secret");
  tmp.Write("src/sub/deep.txt", "deep");
  fs::create_symlink(tmp / "outside/secret.txt", tmp / "src/out-link.txt");
  fs::create_symlink("inside.txt", tmp / "src/in-link.txt");
  fs::create_symlink(tmp / "outside", tmp / "src/out-dir");
  // The destination already has files: one that the source also has, to be overwritten, and one
  // that it lacks, to be kept. The copy merges and does not clear the folder first.
  tmp.Write("dst/inside.txt", "old");
  tmp.Write("dst/other.txt", "other");
  ASSERT_TRUE(curseforge::copyDirContents(tmp / "src", tmp / "dst"));
  EXPECT_EQ(Slurp(tmp / "dst/inside.txt"), "inside");
  EXPECT_EQ(Slurp(tmp / "dst/in-link.txt"), "inside");
  EXPECT_FALSE(fs::is_symlink(tmp / "dst/in-link.txt"));
  EXPECT_EQ(Slurp(tmp / "dst/sub/deep.txt"), "deep");
  EXPECT_EQ(Slurp(tmp / "dst/other.txt"), "other");
  EXPECT_FALSE(fs::exists(tmp / "dst/out-link.txt"));
  EXPECT_FALSE(fs::exists(tmp / "dst/out-dir"));
}

// Two rules about installs that follow one another: each has a download batch of its own that
// replaces the previous one, and two installs into the same pack never overlap.
TEST_F(CurseForgeInstall, EachInstallHasAFreshBatchAndInstallsIntoOnePackQueue) {
  Mod(100, "Alpha");
  Mod(200, "Beta");
  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& s : dl.Snapshots()) out.push_back(s.Task.Path);
    return out;
  };
  ASSERT_TRUE(Install("100"));
  EXPECT_EQ(paths(), (std::vector<std::string>{dir + "/mods/alpha.jar"}));
  ASSERT_TRUE(Install("200"));
  // Only beta.jar is listed, so the batch of the first install is gone and not added to.
  EXPECT_EQ(paths(), (std::vector<std::string>{dir + "/mods/beta.jar"}));

  // Failure and refusal close the session too (Install checks the depth).
  ASSERT_FALSE(Install("31337"));
  proxy.Add(300, 3000, "Forge Only", "mod", "fo.jar", "fo", {"1.19.2"}, {"forge"});
  ASSERT_FALSE(Install("300"));

  // A second install into the pack waits for the first.
  Mod(400, "Slow");
  Mod(500, "Next");
  // The hook holds the first install in the middle of its download: started tells the test that it
  // got there, and released keeps it there. A promise can be set only once, so the hook must react
  // to the one slow file alone.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  proxy.beforeBytes = [&](const std::string& file) {
    if (file == "4000/slow.jar") {
      started.set_value();
      released.wait();
    }
  };
  // Calls the install directly and not through the helper, whose session check could see the
  // session of the other install while both are in flight.
  std::future<Result<curseforge::Strings>> first =
      std::async(std::launch::async, [&] { return curseforge::Install(dl, ctx, "p1", "400", "", "", ""); });
  started.get_future().wait();
  // Counted once the first install has reached its download and is blocked there, so one more
  // request would have to come from the second.
  const size_t seen = proxy.srv.Requests().size();
  std::future<Result<curseforge::Strings>> second =
      std::async(std::launch::async, [&] { return curseforge::Install(dl, ctx, "p1", "500", "", "", ""); });
  // While the first holds the lock the second asks the proxy nothing; its
  // absence is checked over a bound far longer than one loopback request.
  bool asked = proxy.srv.WaitForRequests(seen + 1, std::chrono::milliseconds(500));
  // This has to stay an EXPECT. Returning early would destroy the futures, and a future from
  // std::async waits for its task, which here waits for the release below.
  EXPECT_FALSE(asked) << "the second install ran beside the first";
  // Must come before either get(): the first install waits for it, and the second waits for the
  // first.
  release.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_TRUE(FileAt(Stored(), "mods/next.jar"));
  EXPECT_EQ(dl.SessionDepth(), 0);
}

// Through the front: a Modrinth install into the same pack waits for the
// CurseForge install that holds the pack, and one into another pack does not.
TEST_F(CurseForgeInstall, FrontSharesThePackLockWithModrinth) {
  testing::FakeModrinth mr;
  // Points the Modrinth side at its own fake server. The two servers are separate, so requests to
  // each can be counted apart.
  env.Set("MODRINTH_API_BASE_URL", mr.base());
  mr.Project("MRA", "Modrinth A");
  mr.Version("MRA", "MRA-v1", "mra.jar", "modrinth jar");
  // The second pack is written to disk only, so the store has to be loaded again to know it.
  MakePack("p2", "123");
  Load();
  Mod(400, "Slow");
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  proxy.beforeBytes = [&](const std::string& file) {
    if (file == "4000/slow.jar") {
      started.set_value();
      released.wait();
    }
  };
  Front front{dl};
  auto cf = std::async(std::launch::async, [&] {
    // The id has spaces around it and still has to lock the same pack as "p1" below, so it must be
    // trimmed before the lock is chosen.
    return front.CurseForgeInstall({.PackID = " p1 ", .ProjectID = "400", .VersionID = "", .DepsMode = "",
                                    .WorldName = ""});
  });
  started.get_future().wait();
  // Another pack installs while p1 is held.
  auto other = front.ModrinthInstall({.PackID = "p2", .ProjectID = "MRA", .VersionID = "", .DepsMode = "",
                                      .WorldName = ""});
  // This call runs on the test's own thread while the slow download is still held. With one lock
  // for all packs it would never return.
  ASSERT_TRUE(other) << other.error().message();
  // Taken after the install into p2, so that its requests are not mistaken for those of the
  // waiting one.
  const size_t asked = mr.srv.Requests().size();
  auto same = std::async(std::launch::async, [&] {
    return front.ModrinthInstall({.PackID = "p1", .ProjectID = "MRA", .VersionID = "", .DepsMode = "",
                                  .WorldName = ""});
  });
  // Its absence is checked over a bound far longer than one loopback request.
  EXPECT_FALSE(mr.srv.WaitForRequests(asked + 1, std::chrono::milliseconds(500)))
      << "the Modrinth install ran beside the CurseForge one";
  release.set_value();
  ASSERT_TRUE(cf.get());
  auto done = same.get();
  ASSERT_TRUE(done) << done.error().message();
  // Both files are in p1: the waiting install ran after the first and did not undo what it had
  // stored.
  EXPECT_EQ(Slurp(dir + "/mods/slow.jar"), "jar of Slow");
  EXPECT_EQ(Slurp(dir + "/mods/mra.jar"), "modrinth jar");
}

}  // namespace
}  // namespace kx::mine::modload::mods
