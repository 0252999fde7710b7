// Plans and installs against a loopback Modrinth serving projects, versions
// and mod jars built with the JDK's jar tool, into a real pack folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "modrinth_fake.h"

namespace kx::mine::modload::mods {
namespace {

namespace fs = std::filesystem;
using testing::ClockScope;
using testing::FakeModrinth;
using testing::RecordingClock;

class ModrinthInstall : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    SignedInAs(123);
    env.Set("MODRINTH_API_BASE_URL", mr.base());
    dir = tmp / "root/modpacks/p1";
    auto m = modload::testing::Record("Pack", "p1");
    m.Author = "123";
    m.MinecraftVersion = "1.20.1";
    m.Modloader.Type = "fabric";
    ASSERT_TRUE(PersistMetaModel(dir, "test", m));
    Load();
  }
  void Load() {
    ::testing::internal::CaptureStdout();
    Init(tmp / "root");
    (void)::testing::internal::GetCapturedStdout();
  }
  // A mod jar made by the jar tool; its bytes.
  std::string Jar(const std::string& name) {
    auto path = modload::testing::BuildJar(tmp, "jars/" + name, {{"fabric.mod.json", R"({"id":")" + name + "\"}"}});
    return kx::testing::Slurp(path);
  }
  // A project with one fitting Fabric version "<id>-v1" of a jar.
  void Mod(const std::string& id, const std::string& title) {
    mr.Project(id, title);
    mr.Version(id, id + "-v1", id + ".jar", Jar(id));
  }
  model::Modpack Stored() { return GetPack("p1").value_or(Pack{}).Modpack; }
  const model::File* StoredFile(const model::Modpack& m, const std::string& path) {
    for (const auto& f : m.Files) {
      if (f.Path == path) return &f;
    }
    return nullptr;
  }
  Result<InstallPlan> Plan(const std::string& project, const std::string& mode, const std::string& version = "") {
    return modrinth::BuildInstallPlan(ctx, "p1", project, version, mode, "");
  }
  Result<ModrinthInstallOutcome> Install(const std::string& project, const std::string& mode,
                                         const std::string& version = "") {
    return modrinth::Install(dl, ctx, "p1", project, version, mode, "");
  }
  static std::vector<std::string> Actions(const InstallPlan& p) {
    std::vector<std::string> out;
    for (const auto& i : p.Items) out.push_back(i.ProjectID + ":" + i.Action + ":" + i.Relation);
    return out;
  }

  FakeModrinth mr;
  RecordingClock rec;
  ClockScope scope{&rec};
  downloader::Manager dl{{.threads = 4, .queueCapacity = 1000, .timings = testing::QuickRetries(), .clock = nullptr,
                          .transport = std::make_shared<testing::LoopbackOnly>()}};
  const Context ctx = Context::Background();
  std::string dir;
};

TEST_F(ModrinthInstall, ModesCyclesAndStoredRecord) {
  Mod("AAA", "Alpha");
  Mod("BBB", "Beta Lib");
  mr.Depends("AAA", "AAA-v1", "BBB", "required");
  mr.Depends("BBB", "BBB-v1", "AAA", "");  // no type reads as required: a cycle

  auto none = Plan("AAA", "none");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(Actions(*none), (std::vector<std::string>{"AAA:install:root"}));

  auto plan = Plan("AAA-slug", "required");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(Actions(*plan), (std::vector<std::string>{"BBB:install:required", "AAA:install:root"}));
  EXPECT_TRUE(plan->CanInstall);
  EXPECT_EQ(plan->Items[1].TargetPath, dir + "/mods/AAA.jar");

  auto only = Install("AAA", "none");
  ASSERT_TRUE(only) << only.error().message();
  EXPECT_TRUE(fs::exists(dir + "/mods/AAA.jar"));
  EXPECT_FALSE(fs::exists(dir + "/mods/BBB.jar"));

  auto out = Install("AAA", "required");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->OK);
  EXPECT_EQ(out->Notice, "");
  auto m = Stored();
  const model::File* a = StoredFile(m, "mods/AAA.jar");
  const model::File* b = StoredFile(m, "mods/BBB.jar");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->SHA256, kx::testing::Sha256Hex(kx::testing::Slurp(dir + "/mods/AAA.jar")));
  EXPECT_EQ(a->Source, "modrinth");
  EXPECT_EQ(a->ProjectID, "AAA");
  EXPECT_EQ(a->VersionID, "AAA-v1");
  EXPECT_EQ(a->Name, "Alpha");
  EXPECT_TRUE(a->Required && b->Required);
  EXPECT_EQ(a->URL, mr.srv.url("/cdn/data/AAA/versions/AAA-v1/AAA.jar"));
  EXPECT_EQ(m.PackFingerprint.size(), 64u);
}

TEST_F(ModrinthInstall, RelaxedAndSkippedDependencies) {
  Mod("ROOT", "Root");
  mr.Version("ROOT", "ROOT-forge", "root-forge.jar", Jar("rootforge"), {"forge"});
  Mod("OPT", "Optional Thing");
  mr.Project("OPTX", "Optional Forge");
  mr.Version("OPTX", "OPTX-v1", "optx.jar", Jar("optx"), {"forge"});
  mr.Project("REQX", "Required Forge");
  mr.Version("REQX", "REQX-v1", "reqx.jar", Jar("reqx"), {"forge"});
  mr.Depends("ROOT", "ROOT-v1", "OPTX", "optional");
  mr.Depends("ROOT", "ROOT-v1", "REQX", "required");

  // The user's pinned file for another loader is installed with a warning.
  auto pinned = Plan("ROOT", "required", "ROOT-forge");
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(Actions(*pinned), (std::vector<std::string>{"ROOT:install:root"}));
  ASSERT_EQ(pinned->Warnings.size(), 1u);
  EXPECT_TRUE(pinned->Warnings[0].starts_with("installing user-selected file \"ROOT-forge.0\" (release) even though"));

  auto plan = Plan("ROOT", "all");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->CanInstall);
  EXPECT_EQ(Actions(*plan), (std::vector<std::string>{"ROOT:install:root"}));
  ASSERT_EQ(plan->Skipped.size(), 1u);
  EXPECT_EQ(plan->Skipped[0].ProjectID, "REQX");
  EXPECT_EQ(plan->Skipped[0].Reason,
            "no file with matching modloader for this pack; install manually if the author provides one");
  EXPECT_EQ(plan->Warnings,
            (std::vector<std::string>{
                "optional dependency not available, skipped: Optional Forge — no file with matching modloader for "
                "this pack; install manually if the author provides one",
                "required dependency not auto-installed: Required Forge — no file with matching modloader for this "
                "pack; install manually if the author provides one (install manually if needed)"}));

  auto out = Install("ROOT", "all");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Notice,
            "Some dependencies were not auto-installed. Install the listed items manually if the game requires them.");
  EXPECT_FALSE(fs::exists(dir + "/mods/reqx.jar"));
  EXPECT_TRUE(fs::exists(dir + "/mods/ROOT.jar"));
}

TEST_F(ModrinthInstall, IncompatibleOptionalIsASkipItem) {
  Mod("ROOT", "Root");
  // A project of no known type whose file is a pack archive: it reads as a
  // modpack, which without loaders fits no pack, though the resolver took it.
  mr.Project("ODD", "Odd Pack", "world");
  mr.Version("ODD", "ODD-v1", "odd.mrpack", "not a zip", {});
  mr.Depends("ROOT", "ROOT-v1", "ODD", "optional");
  auto plan = Plan("ROOT", "all");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->CanInstall);
  ASSERT_EQ(plan->Items.size(), 2u);
  EXPECT_EQ(plan->Items[0].Action, "skip");
  EXPECT_EQ(plan->Items[0].Reason, "content is incompatible with current pack: content does not declare supported modloaders");
}

TEST_F(ModrinthInstall, ConflictsAndBlocks) {
  Mod("ROOT", "Root");
  Mod("D1", "First Dep");
  Mod("D2", "Second Dep");
  mr.Depends("ROOT", "ROOT-v1", "D1", "required");
  mr.Depends("ROOT", "ROOT-v1", "D2", "required");
  mr.Depends("D1", "D1-v1", "D2", "incompatible");
  auto out = Install("ROOT", "required");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(fs::exists(dir + "/mods/D1.jar"));
  EXPECT_FALSE(fs::exists(dir + "/mods/D2.jar"));
  ASSERT_EQ(out->Skipped.size(), 1u);
  EXPECT_EQ(out->Skipped[0].Reason, "skipped to avoid conflict: declared incompatible by First Dep");
  EXPECT_NE(std::ranges::find(out->Warnings, "dependency skipped to avoid conflict: D2 — declared "
                                             "incompatible by First Dep"),
            out->Warnings.end())
      << ::testing::PrintToString(out->Warnings);
  EXPECT_EQ(out->Notice,
            "Some dependencies were not auto-installed. Install the listed items manually if the game requires them.");

  // A root that declares an installed mod incompatible stores nothing.
  Mod("HATER", "Hater");
  mr.Depends("HATER", "HATER-v1", "D1", "incompatible");
  auto before = Stored();
  auto refused = Install("HATER", "none");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot install Hater: conflicts with already-installed First Dep (D1). Remove the conflicting mod first "
            "or pick another file.");
  EXPECT_EQ(Stored().Files, before.Files);
}

TEST_F(ModrinthInstall, RefusalsAndFailures) {
  Mod("ROOT", "Root");
  for (int i = 0; i < 11; ++i) {
    std::string id = "ODD" + std::to_string(i);
    mr.Project(id, "Odd " + std::to_string(i), "world");
    mr.Version(id, id + "-v1", id + ".mrpack", "x", {});
    mr.Depends("ROOT", "ROOT-v1", id, "required");
  }
  auto plan = Plan("ROOT", "required");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_FALSE(plan->CanInstall);
  auto refused = Install("ROOT", "required");
  ASSERT_FALSE(refused);
  const std::string& msg = refused.error().message();
  EXPECT_TRUE(msg.starts_with("cannot install requested content (pack mc=\"1.20.1\" loader=\"fabric\"): Odd 0 (modpack): "))
      << msg;
  EXPECT_TRUE(msg.ends_with(" | ... and 2 more")) << msg;
  EXPECT_EQ(std::ranges::count(msg, '|'), 10);
  EXPECT_FALSE(fs::exists(dir + "/mods/ROOT.jar"));

  // A file whose bytes do not match its SHA-1 fails and stores nothing.
  mr.Project("BAD", "Bad");
  mr.Version("BAD", "BAD-v1", "bad.jar", Jar("bad"), {"fabric"}, {"1.20.1"}, std::string(40, '0'));
  auto before = Stored();
  auto bad = Install("BAD", "required");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Stored().Files, before.Files);
  EXPECT_FALSE(fs::exists(dir + "/mods/bad.jar"));
}

TEST_F(ModrinthInstall, ByInputWithASlug) {
  Mod("SLUGGED", "Slugged");
  auto out = modrinth::InstallByInput(dl, ctx, " p1 ", " SLUGGED-slug ", "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(mr.srv.Hits("/v2/version/SLUGGED-slug"), 1);
  EXPECT_TRUE(fs::exists(dir + "/mods/SLUGGED.jar"));
  auto byVersion = modrinth::InstallByInput(dl, ctx, "p1", "SLUGGED-v1", "none");
  ASSERT_TRUE(byVersion) << byVersion.error().message();
  EXPECT_FALSE(modrinth::InstallByInput(dl, ctx, "p1", "  ", ""));
}

TEST_F(ModrinthInstall, DetailsAndDependencyViews) {
  Mod("MAIN", "Main Mod");
  Mod("LIB", "Some Library");
  Mod("OPT", "Optional Extra");
  mr.Project("BAN", "Banned");
  mr.Depends("MAIN", "MAIN-v1", "LIB", "");
  mr.Depends("MAIN", "MAIN-v1", "OPT", "optional");
  mr.Depends("MAIN", "MAIN-v1", "BAN", "incompatible");
  mr.Depends("MAIN", "MAIN-v1", "GONE", "required");  // no such project: left out

  auto required = modrinth::Dependencies(ctx, "p1", "MAIN", "", "required");
  ASSERT_TRUE(required) << required.error().message();
  ASSERT_EQ(required->size(), 1u);
  EXPECT_EQ((*required)[0].ProjectID, "LIB");
  EXPECT_EQ((*required)[0].Relation, "required");
  EXPECT_TRUE((*required)[0].Compatible);
  EXPECT_FALSE((*required)[0].Installed);
  auto all = modrinth::Dependencies(ctx, "p1", "MAIN", "", " ALL ");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto bare = modrinth::Details(ctx, "", "MAIN", "pinned");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->InstallState, "unknown");
  EXPECT_EQ(bare->VersionID, "pinned");
  EXPECT_TRUE(bare->Versions.empty());

  // A version id that does not exist: the first fitting version decides.
  auto d = modrinth::Details(ctx, "p1", "MAIN", "nope");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->VersionID, "MAIN-v1");
  EXPECT_EQ(d->InstallState, "installable");
  ASSERT_EQ(d->Versions.size(), 1u);
  EXPECT_TRUE(d->Dependencies.empty());  // the nested list asks for "nope" itself

  ASSERT_TRUE(Install("LIB", "none"));
  auto after = modrinth::Details(ctx, "p1", "LIB", "");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Installed);
  EXPECT_EQ(after->InstallState, "installed");
  auto deps = modrinth::Dependencies(ctx, "p1", "MAIN", "", "required");
  ASSERT_TRUE(deps);
  EXPECT_TRUE((*deps)[0].Installed);
}

TEST(InstallRules, SharedWords) {
  using modrinth::parseDepsMode;
  EXPECT_EQ(parseDepsMode(" Required+Optional "), "all");
  EXPECT_EQ(parseDepsMode(""), "required");
  EXPECT_EQ(parseDepsMode("whatever"), "required");
  EXPECT_EQ(parseDepsMode("NONE"), "none");
  struct Side {
    const char *client, *server, *want;
  } sides[] = {{"unsupported", "required", "server"}, {"required", "UNSUPPORTED", "client"},
               {"unsupported", "unsupported", "both"}, {"", "", ""}, {" ", "", "both"}};
  for (const auto& s : sides) EXPECT_EQ(modrinth::sideFromEnv(s.client, s.server), s.want);
  EXPECT_EQ(modrinth::modrinthIDsFromURL("https://cdn.modrinth.com/data/P1/versions/V1/f.jar"),
            (std::pair<std::string, std::string>{"P1", "V1"}));
  EXPECT_EQ(modrinth::modrinthIDsFromURL("https://cdn.modrinth.com/data/P1/f.jar"),
            (std::pair<std::string, std::string>{"P1", ""}));
  modrinth::Version v;
  v.Files = {{.Filename = "World.ZIP"}};
  EXPECT_EQ(modrinth::inferProjectContentType(nullptr, &v), "map");
  v.Files[0].Filename = "x.mrpack";
  EXPECT_EQ(modrinth::inferProjectContentType(nullptr, &v), "modpack");
  modrinth::Project p;
  p.ProjectType = "mod";
  v.Files[0].Filename = "cool-datapack.zip";
  EXPECT_EQ(modrinth::inferProjectContentType(&p, &v), "datapack");
  EXPECT_EQ(modrinth::inferProjectContentType(&p, nullptr), "mod");
  std::vector<modrinth::Version> vs(4);
  vs[0].ID = "beta-new", vs[0].VersionType = "beta", vs[0].DatePublished = "2024";
  vs[1].ID = "rel-old", vs[1].VersionType = "release", vs[1].DatePublished = "2020";
  vs[2].ID = "rel-feat", vs[2].VersionType = "release", vs[2].DatePublished = "2019", vs[2].Featured = true;
  vs[3].ID = "other", vs[3].VersionType = "snapshot";
  modrinth::sortVersionsForInstall(vs);
  EXPECT_EQ(vs[0].ID, "rel-feat");
  EXPECT_EQ(vs[1].ID, "rel-old");
  EXPECT_EQ(vs[3].ID, "other");
  EXPECT_EQ(std::ranges::count(modrinth::sampleVersionsForErr(vs, 2), ';'), 1);
}

}  // namespace
}  // namespace kx::mine::modload::mods
