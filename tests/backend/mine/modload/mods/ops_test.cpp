// Content operations on real pack folders: delete and toggle, a read-only
// pack, record upserts, the store-and-rescan merge and the install lock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "support/digest.h"

namespace kx::mine::modload::mods {
namespace {

namespace fs = std::filesystem;
using modload::testing::IdentityFixture;

class ContentOps : public IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    SignedInAs(123);
  }
  // A pack owned by the signed-in user (or by author) with a few files.
  std::string MakePack(const std::string& id, const std::string& author = "123") {
    dir = tmp / ("root/modpacks/" + id);
    auto m = modload::testing::Record("Pack " + id, id);
    m.Author = author;
    m.Files.push_back({.Type = "mod", .Name = "Sodium", .Path = "mods/sodium.jar",
                       .SHA256 = kx::testing::Sha256Hex("jar bytes"), .Size = 9});
    m.MinecraftVersion = "1.20.1";
    m.Modloader.Type = "fabric";
    EXPECT_TRUE(PersistMetaModel(dir, "test", m));
    tmp.Write("root/modpacks/" + id + "/mods/sodium.jar", "jar bytes");
    tmp.Write("root/modpacks/" + id + "/mods/a.jar", "a");
    tmp.Write("root/modpacks/" + id + "/mods/a.jar.disabled", "a old");
    tmp.Write("root/modpacks/" + id + "/options.txt", "keep");
    ::testing::internal::CaptureStdout();
    Init(tmp / "root");
    (void)::testing::internal::GetCapturedStdout();
    return dir;
  }
  std::string dir;
};

TEST_F(ContentOps, ToggleAndDelete) {
  MakePack("p1");
  const Context ctx = Context::Background();
  auto r = SetModEnabledInPack(ctx, "p1", "sodium.jar", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "mods/sodium.jar.disabled");
  EXPECT_TRUE(fs::exists(dir + "/mods/sodium.jar.disabled"));
  EXPECT_FALSE(fs::exists(dir + "/mods/sodium.jar"));

  r = SetModEnabledInPack(ctx, "p1", "mods/sodium.jar.disabled", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "mods/sodium.jar.disabled");

  tmp.Write("root/modpacks/p1/mods/sodium.jar", "again");
  r = SetModEnabledInPack(ctx, "p1", "sodium.jar", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target already exists: mods/sodium.jar.disabled");

  r = SetModEnabledInPack(ctx, "p1", "mods/a.jar.disabled", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target already exists: mods/a.jar");

  struct Refusal {
    const char* path;
    const char* want;
  } refusals[] = {
      {"config/x.toml", "only mods/*, resourcepacks/* or shaderpacks/* files can be deleted"},
      {"mods/../options.txt", "only mods/*, resourcepacks/* or shaderpacks/* files can be deleted"},
      {"  ", "empty relPath"},
  };
  for (const auto& c : refusals) {
    auto st = DeleteModFromPack(ctx, "p1", c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(fs::exists(dir + "/options.txt"));
  auto toggled = SetModEnabledInPack(ctx, "p1", "config/x.toml", true);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().message(), "only mods/*, resourcepacks/* or shaderpacks/* files can be toggled");

  ASSERT_TRUE(DeleteModFromPack(ctx, "p1", "mods/a.jar"));
  EXPECT_FALSE(fs::exists(dir + "/mods/a.jar"));
  // Already gone: still rescans and succeeds.
  ASSERT_TRUE(DeleteModFromPack(ctx, "p1", "mods/a.jar"));
  // The rescan put the renamed file into the stored record.
  auto pack = GetPack("p1");
  ASSERT_TRUE(pack);
  bool listed = false;
  for (const auto& f : pack->Modpack.Files) listed |= f.Path == "mods/sodium.jar.disabled" && f.Disabled;
  EXPECT_TRUE(listed);
}

TEST_F(ContentOps, ReadOnlyPackIsRestoredAndRefused) {
  MakePack("ro", "999");
  auto before = GetPack("ro");
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->Modpack.Files.empty());
  const std::string extra = dir + "/mods/extra.jar";
  tmp.Write("root/modpacks/ro/mods/extra.jar", "not in the record");
  auto st = DeleteModFromPack(Context::Background(), "ro", "mods/sodium.jar");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pack is not editable by current user; mods restored from meta.vekta");
  EXPECT_FALSE(fs::exists(extra));  // the restore pruned what the record does not list
  EXPECT_TRUE(fs::exists(dir + "/mods/sodium.jar"));
  auto t = SetModEnabledInPack(Context::Background(), "ro", "mods/sodium.jar", false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "pack is not editable by current user");

  model::Modpack sys;
  sys.Owner = model::Owner{.Kind = "system"};
  InstallPlan shaders;
  shaders.Items.push_back({.ProjectID = "s", .Type = "shaderpack"});
  EXPECT_TRUE(EnsureInstallPlanAllowedForPack(&shaders, sys));
  InstallPlan mixed = shaders;
  mixed.Items.push_back({.ProjectID = "m", .Type = " mod "});
  auto refused = EnsureInstallPlanAllowedForPack(&mixed, sys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pack is not editable by current user; installing \"mod\" content is blocked");
  model::Modpack own;
  own.Author = "123";
  EXPECT_TRUE(EnsureInstallPlanAllowedForPack(&mixed, own));
}

TEST(Upserts, ReplaceAppendAndIgnore) {
  model::Modpack m;
  model::File f{.Type = " MOD ", .Path = " mods/A.jar "};
  UpsertFile(&m, f);
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Type, "mod");
  EXPECT_EQ(m.Files[0].Name, "A.jar");
  UpsertFile(&m, {.Type = "mod", .Path = "mods/a.jar"});  // other letter case: another entry
  UpsertFile(&m, {.Type = "mod", .Name = "new", .Path = "mods/A.jar"});
  UpsertFile(&m, {.Type = "", .Path = "mods/b.jar"});
  UpsertFile(nullptr, f);
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0].Name, "new");
  UpsertArtifact(&m, {.ID = " a1 ", .Path = "_kxcache/modpacks/x.mrpack"});
  UpsertArtifact(&m, {.ID = "a1", .Name = "second"});
  UpsertArtifact(&m, {.ID = " "});
  ASSERT_EQ(m.Artifacts.size(), 1u);
  EXPECT_EQ(m.Artifacts[0].Name, "second");
  UpsertWorld(&m, {.Name = "W", .Path = "saves/W"});
  UpsertWorld(&m, {.Name = "", .Path = "saves/X"});
  ASSERT_EQ(m.Worlds.size(), 1u);
  EXPECT_EQ(m.Worlds[0].WorldID.size(), 36u);
  EXPECT_EQ(uniqueURLs({"", " a ", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ContentOps, UpdateAndSyncMergesEntriesNotFields) {
  MakePack("m1");
  auto stored = GetPack("m1");
  ASSERT_TRUE(stored);
  model::Modpack withWorld = stored->Modpack;
  withWorld.Worlds.push_back({.WorldID = "w1", .Name = "One", .Path = "saves/One"});
  ASSERT_TRUE(UpdateAndSync(Context::Background(), dir, withWorld));

  model::Modpack incoming = stored->Modpack;
  incoming.Name = "Renamed";
  incoming.Worlds = {{.WorldID = "w2", .Name = "Two", .Path = "saves/Two"}};
  incoming.Artifacts = {{.ID = "art", .Type = "modpack_archive", .Path = "_kxcache/modpacks/a.mrpack"}};
  tmp.Write("root/modpacks/m1/mods/new.jar", "new");
  incoming.Files.push_back({.Type = "mod", .Name = "New", .Path = "mods/new.jar", .Source = "modrinth",
                            .ProjectID = "NEW"});
  ASSERT_TRUE(UpdateAndSync(Context::Background(), " " + dir + "/ ", incoming));
  auto after = GetPack("m1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Modpack.Name, "Pack m1");
  ASSERT_EQ(after->Modpack.Worlds.size(), 2u);
  ASSERT_EQ(after->Modpack.Artifacts.size(), 1u);
  bool found = false;
  for (const auto& f : after->Modpack.Files) found |= f.Path == "mods/new.jar" && f.ProjectID == "NEW";
  EXPECT_TRUE(found);
  EXPECT_EQ(after->Modpack.PackFingerprint.size(), 64u);
  // The store holds what the folder's record says once the call returns.
  auto onDisk = ReconcileMetaState(dir);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(after->Modpack.PackFingerprint, onDisk->PackFingerprint);
  EXPECT_EQ(json::Marshal(after->Modpack.Files), json::Marshal(onDisk->Files));
}

TEST(InstallLock, OnePackAtATime) {
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  auto body = [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    ++entered;
    while (!release.load()) std::this_thread::yield();
    --inside;
    return Ok();
  };
  std::thread a([&] { (void)WithPackInstallLock("p1", body); });
  while (entered.load() == 0) std::this_thread::yield();
  std::atomic<bool> secondDone{false};
  std::thread b([&] {
    (void)WithPackInstallLock(" p1 ", body);
    secondDone = true;
  });
  // Another pack is not held up by p1.
  bool otherRan = false;
  ASSERT_TRUE(WithPackInstallLock("p2", [&] {
    otherRan = true;
    return Ok();
  }));
  EXPECT_TRUE(otherRan);
  EXPECT_FALSE(secondDone.load());
  EXPECT_EQ(entered.load(), 1);
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace kx::mine::modload::mods
