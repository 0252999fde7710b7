// Matching catalog entries against a pack record.
#include <gtest/gtest.h>

#include "backend/mine/modload/mods/core/installed.h"

namespace kx::mine::modload::mods {
namespace {

model::File modFile(std::string path, std::string name, std::string source = "", std::string pid = "",
                    std::string sha = "") {
  model::File f;
  f.Type = "mod";
  f.Path = std::move(path);
  f.Name = std::move(name);
  f.Source = std::move(source);
  f.ProjectID = std::move(pid);
  f.SHA256 = std::move(sha);
  return f;
}

TEST(InstalledIndex, CatalogEntries) {
  model::Modpack pack;
  pack.Files.push_back(modFile("mods/sodium.jar", "Sodium", "modrinth", "AANobbMI", "AA11"));
  pack.Files.push_back(modFile("mods/lithium.jar", "Lithium", "", "gvQqBUqZ"));
  auto viaURL = modFile("mods/iris.jar", "");
  viaURL.URL = "https://cdn.modrinth.com/data/YL57xq9U/versions/v1/iris.jar";
  pack.Files.push_back(viaURL);
  pack.Files.push_back(modFile("mods/fabric-api-0.92.0+1.20.1.jar", ""));
  pack.Files.push_back(modFile("mods/ae.jar", "ae"));
  auto idx = BuildInstalledIndex(&pack);

  struct Case {
    const char* name;
    CatalogEntry entry;
    const char* wantPath;  // nullptr: no match
  } cases[] = {
      {"project in another case", {.Provider = "Modrinth", .ProjectID = "aanobbmi"}, "mods/sodium.jar"},
      {"blank source is local", {.Provider = "local", .ProjectID = "gvqqbuqz"}, "mods/lithium.jar"},
      {"blank source not modrinth", {.Provider = "modrinth", .ProjectID = "gvQqBUqZ", .Type = "resourcepack", .FileName = "zz.zip"}, nullptr},
      {"/data/ URL, modrinth", {.Provider = "modrinth", .ProjectID = "YL57xq9U"}, "mods/iris.jar"},
      {"/data/ URL, curseforge", {.Provider = "curseforge", .ProjectID = "YL57xq9U"}, nullptr},
      {"Fabric API title key", {.Provider = "curseforge", .ProjectID = "1", .Title = "Fabric API", .Type = "mod"},
       "mods/fabric-api-0.92.0+1.20.1.jar"},
      {"short title never by name",
       {.Provider = "curseforge", .ProjectID = "2", .Title = "AE", .Type = "mod", .FileName = "zz.jar"},
       nullptr},
      {"by hash", {.Provider = "curseforge", .ProjectID = "3", .SHA256 = " aa11 "}, "mods/sodium.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::File* f = FindInstalledForCatalogEntry(idx, c.entry);
    if (!c.wantPath) {
      EXPECT_EQ(f, nullptr) << (f ? f->Path : "");
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Path, c.wantPath);
    }
  }
  EXPECT_EQ(NormalizeInstalledLookup("Sodium (Fabric) 0.5.8.jar"), "sodiumfabric058");
  EXPECT_EQ(installedFileNameKey(pack.Files[3]), "fabricapi0920+1201");
  EXPECT_EQ(NormalizeInstalledLookup("Fabric API"), "fabricapi");
}

TEST(InstalledIndex, States) {
  model::Modpack pack;
  pack.Files.push_back(modFile("mods/sodium.jar", "Sodium", "modrinth", "AANobbMI", "abc"));
  model::World w;
  w.Path = "saves/Sky_Block";
  w.Name = "Sky_Block";
  pack.Worlds.push_back(w);
  auto idx = BuildInstalledIndex(&pack);
  struct Case {
    const char* name;
    bool compatible;
    const char *sha, *target, *file;
    bool installed;
    const char* state;
  } cases[] = {
      {"other hash at the path", true, "def", "mods/sodium.jar", "x.jar", false, "conflict"},
      {"same hash another case", true, "ABC", "mods/other.jar", "", true, "installed"},
      {"path without hash", true, "", "mods/sodium.jar", "", true, "installed"},
      {"world path", true, "", "saves/Sky_Block", "", true, "installed"},
      {"name", true, "", "", " SODIUM ", true, "installed"},
      {"fits", true, "", "mods/new.jar", "new.jar", false, "installable"},
      {"does not fit", false, "", "mods/new.jar", "new.jar", false, "incompatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [installed, state] = ComputeInstalledState(idx, c.compatible, c.sha, c.target, c.file);
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(state, c.state);
  }
  auto none = BuildInstalledIndex(nullptr);
  EXPECT_EQ(ComputeInstalledState(none, true, "", "mods/a.jar", "a.jar").second, "installable");
  EXPECT_EQ(ComputeInstalledState(none, false, "", "mods/a.jar", "a.jar").second, "incompatible");
}

TEST(InstalledIndex, PathConflictTexts) {
  model::Modpack pack;
  pack.Files.push_back(modFile("mods/sodium.jar", "Sodium", "modrinth"));
  pack.Files.push_back(modFile("mods/local.jar", "", ""));
  auto odd = modFile("config/x.toml", "x");
  odd.Type = "config";
  pack.Files.push_back(odd);
  auto idx = BuildInstalledIndex(&pack);
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/p/mods/sodium.jar", R"(target path "mods/sodium.jar" is already occupied by "Sodium" (mod from modrinth))"},
      {"/p/mods/local.jar", R"(target path "mods/local.jar" is already occupied by "local.jar" (mod))"},
      {"/p/config/x.toml", R"(target path "config/x.toml" is already occupied by "x" (config))"},
      {"/p/mods/free.jar", R"(target path "mods/free.jar" is already occupied by another file)"},
      {"/elsewhere/a.jar", R"(target path "/elsewhere/a.jar" is already occupied by another file)"},
      {" ", "target path is already occupied by another file"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExplainPathConflict(idx, "/p", c.target), c.want) << c.target;
  EXPECT_EQ(RelativeToPack("/p/", "/p/mods/../mods/a.jar"), "mods/a.jar");
  EXPECT_EQ(RelativeToPack("/p", "/p/../q/a.jar"), "");
  EXPECT_EQ(RelativeToPack("/p", "/p"), ".");
  EXPECT_EQ(modrinthProjectIDFromURL("https://cdn.modrinth.com/data/AB/versions/1/a.jar"), "AB");
  EXPECT_EQ(modrinthProjectIDFromURL("https://x/data/AB"), "");
  EXPECT_EQ(modrinthProjectIDFromURL("https://x/files/AB/c"), "");
}

}  // namespace
}  // namespace kx::mine::modload::mods
