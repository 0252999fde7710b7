// The pack cache folders: creation, the one-time move of legacy folders and
// the rewrite of legacy paths stored in records.
#include "backend/mine/modload/packcache/packcache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace kx::mine::modload::packcache {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;
using kx::testing::TempDir;

TEST(PackCache, EnsureCreatesTheFiveFoldersAndIsIdempotent) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  ASSERT_TRUE(Ensure(pack));
  for (const char* d : {"imports", "datapacks", "modpacks", "tmp", "worlds"}) {
    EXPECT_TRUE(fs::is_directory(pack + "/_kxcache/" + d)) << d;
  }
  EXPECT_EQ(AllSubdirs(" " + pack + " ").front(), pack + "/_kxcache/imports");
  ASSERT_TRUE(Ensure(pack));
  EXPECT_EQ(std::distance(fs::directory_iterator(pack), fs::directory_iterator()), 1) << "only _kxcache";
  EXPECT_FALSE(Ensure("  ")) << "blank pack folder";
  EXPECT_EQ(MigrateLegacy("").error().message(), "empty packDir");
}

TEST(PackCache, MigratesLegacyFoldersAndMergesSubfolders) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  tmp.Write("p/_worlds/World.zip", "world");
  tmp.Write("p/_cache/modpacks/a.mrpack", "a");
  tmp.Write("p/.tmp/x/inner.txt", "legacy");
  tmp.Write("p/_kxcache/tmp/x/other.txt", "new");  // same sub-folder on both sides
  tmp.Write("p/_imports/.hidden", "dot names move too");

  ASSERT_TRUE(Ensure(pack));
  EXPECT_EQ(Slurp(pack + "/_kxcache/worlds/World.zip"), "world");
  EXPECT_EQ(Slurp(pack + "/_kxcache/modpacks/a.mrpack"), "a");
  EXPECT_EQ(Slurp(pack + "/_kxcache/tmp/x/inner.txt"), "legacy");
  EXPECT_EQ(Slurp(pack + "/_kxcache/tmp/x/other.txt"), "new");
  EXPECT_EQ(Slurp(pack + "/_kxcache/imports/.hidden"), "dot names move too");
  for (const char* gone : {"_worlds", "_cache", ".tmp", "_imports"}) EXPECT_FALSE(fs::exists(pack + "/" + gone)) << gone;

  // A "_cache" holding something else stays.
  tmp.Write("p/_cache/modpacks/b.mrpack", "b");
  tmp.Write("p/_cache/keep.txt", "k");
  ASSERT_TRUE(Ensure(pack));
  EXPECT_EQ(Slurp(pack + "/_cache/keep.txt"), "k");
  EXPECT_FALSE(fs::exists(pack + "/_cache/modpacks"));
}

TEST(PackCache, AFileOnBothSidesStopsTheMigration) {
  TempDir tmp;
  const std::string pack = tmp / "p";
  tmp.Write("p/_datapacks/a.zip", "legacy a");
  tmp.Write("p/_datapacks/z.zip", "legacy z");
  tmp.Write("p/_kxcache/datapacks/z.zip", "new z");
  for (int i = 0; i < 2; ++i) {
    auto st = Ensure(pack);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cannot migrate z.zip: destination already exists");
  }
  EXPECT_EQ(Slurp(pack + "/_kxcache/datapacks/a.zip"), "legacy a") << "what moved before stays moved";
  EXPECT_EQ(Slurp(pack + "/_datapacks/z.zip"), "legacy z");
  EXPECT_EQ(Slurp(pack + "/_kxcache/datapacks/z.zip"), "new z");
}

TEST(PackCache, RelativePaths) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"_imports/pack.zip", "_kxcache/imports/pack.zip"},
      {"_imports", "_kxcache/imports"},
      {" _datapacks/d.zip ", "_kxcache/datapacks/d.zip"},
      {"_datapacks", "_kxcache/datapacks"},
      {"_cache/modpacks/m.mrpack", "_kxcache/modpacks/m.mrpack"},
      {"_cache/modpacks", "_kxcache/modpacks"},
      {"_worlds/W.zip", "_kxcache/worlds/W.zip"},
      {"_worlds", "_kxcache/worlds"},
      {".tmp/x", ".tmp/x"},
      {"mods/a.jar", "mods/a.jar"},
      {"_Imports/x", "_Imports/x"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMetaRelPath(c.in), c.want) << c.in;

  EXPECT_EQ(WorldArchiveRelCandidates("My World"),
            (std::vector<std::string>{"_kxcache/worlds/My World.zip", "_worlds/My World.zip"}));
  for (const char* yes : {"_kxcache/datapacks", "_datapacks", "_datapacks/a.zip", "saves/W/datapacks/x.zip",
                          "_kxcache/datapacks/a.zip"}) {
    EXPECT_TRUE(IsDatapackStagingRel(yes)) << yes;
  }
  for (const char* no : {"datapacks", "mods/a.jar", "_datapacksx"}) EXPECT_FALSE(IsDatapackStagingRel(no)) << no;
  EXPECT_EQ(rel({"worlds", "a.zip"}), "_kxcache/worlds/a.zip");
}

}  // namespace
}  // namespace kx::mine::modload::packcache
