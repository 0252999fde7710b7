// Catalog data carried over between records: source ranks, the maker's
// own source word, the fill and overwrite rules, and recovery from the
// remembered copy.
#include "backend/mine/modload/carryover.h"

#include <gtest/gtest.h>

#include "backend/mine/modload/meta.h"
#include "pack_fixture.h"

namespace kx::mine::modload {
namespace {

using namespace testing;

TEST(CarryOver, SourceRanksAndMakerDownloads) {
  EXPECT_EQ(catalogSourceRank(" Modrinth "), 2);
  EXPECT_EQ(catalogSourceRank("curseforge"), 2);
  EXPECT_EQ(catalogSourceRank("KESTROVA"), 2);
  EXPECT_EQ(catalogSourceRank("local"), 1);
  EXPECT_EQ(catalogSourceRank(""), 0);
  EXPECT_EQ(catalogSourceRank("github"), 0);

  for (const char* yes : {"https://cdn.kestrova.ru/a.jar", "http://mp.velkapi.net/x", "https://api.kestrova.ru/CDN/x",
                          "https://files.eu.kestrova.ru/cdn/a", "https://cdn.kestrova.ru:8443/a"}) {
    EXPECT_TRUE(isKestrovaDownloadURL(yes)) << yes;
  }
  for (const char* no : {"https://kestrova.ru/files/a", "https://cdn.example.com/a", "ftp://cdn.kestrova.ru/a",
                         "https://evilkestrova.ru/cdn/a", "https://cdn.kestrova.ru.evil.com/a", "", "::"}) {
    EXPECT_FALSE(isKestrovaDownloadURL(no)) << no;
  }

  model::Modpack published;
  published.Published = true;
  struct Case {
    const model::Modpack* pack;
    std::string source, url, want;
  };
  const Case cases[] = {
      {&published, "kestrova", "https://kestrova.ru/cdn/a.jar", "kestrova"},
      {&published, " Kestrova ", "https://cdn.example.com/a.jar", "local"},
      {nullptr, "kestrova", "https://cdn.kestrova.ru/a.jar", "local"},
      {&published, "modrinth", "", "modrinth"},
  };
  model::Modpack unpublished;
  for (const auto& c : cases) {
    model::File f{.Source = c.source, .URL = c.url};
    normalizeKestrovaFileSource(c.pack, f);
    EXPECT_EQ(f.Source, c.want) << c.source << " " << c.url;
  }
  model::File f{.Source = "kestrova", .URL = "https://cdn.kestrova.ru/a.jar"};
  normalizeKestrovaFileSource(&unpublished, f);
  EXPECT_EQ(f.Source, "local");
}

TEST(CarryOver, MergeOverwritesOnlyFileEntries) {
  model::Modpack base = Record("Base", "");
  base.Files = {{.Type = "mod", .Name = "A", .Path = "mods/a.jar", .SHA256 = "aa", .Size = 5, .Source = "modrinth",
                 .ProjectID = "P1"},
                {.Type = "config", .Path = "config/x.toml", .Source = "weird"}};
  base.Worlds = {{.Name = "W"}};
  model::Modpack in = Record("Incoming", "pid");
  in.Worlds = {};
  in.Files = {{.Type = "resourcepack", .Name = "A2", .Path = " mods/a.jar ", .SHA256 = "", .Size = 0,
               .Source = "local", .Required = true, .VersionID = "V1"},
              {.Type = "config", .Path = "config/x.toml", .Source = ""},
              {.Type = "mod", .Path = "mods/new.jar"},
              {.Type = "mod", .Name = "second wins into first", .Path = "mods/new.jar"},
              {.Type = "mod", .Path = "  "}};
  model::Modpack out = MergePackCatalogFiles(base, in);
  EXPECT_EQ(out.Name, "Base");
  EXPECT_EQ(out.PackID, "pid");
  EXPECT_EQ(out.Worlds, base.Worlds);
  ASSERT_EQ(out.Files.size(), 3u);
  const model::File& a = out.Files[0];
  EXPECT_EQ(a.Name, "A2");
  EXPECT_EQ(a.Type, "mod") << "type stays the base's";
  EXPECT_EQ(a.SHA256, "aa") << "a blank hash keeps the base's";
  EXPECT_EQ(a.Size, 5) << "size 0 keeps the base's";
  EXPECT_EQ(a.Source, "modrinth") << "local does not outrank a catalog";
  EXPECT_TRUE(a.Required);
  EXPECT_EQ(a.ProjectID, "P1");
  EXPECT_EQ(a.VersionID, "V1");
  EXPECT_EQ(out.Files[1].Source, "") << "a blank source replaces one of rank 0";
  EXPECT_EQ(out.Files[2].Name, "second wins into first");

  model::Modpack keepID = Record("B", "own");
  EXPECT_EQ(MergePackCatalogFiles(keepID, in).PackID, "own");
}

TEST(CarryOver, RememberedCatalogDataComesBackByPathOrHash) {
  TempDir tmp;
  const std::string dir = tmp / "pack";
  model::Modpack good = Record("P", "pack-1");
  good.Files = {{.Type = "mod", .IconURL = "https://i/x.png", .Name = "Sodium", .Description = "fast",
                 .Version = "0.5", .Path = "mods/sodium.jar", .SHA256 = "AB", .Size = 1, .Source = "modrinth",
                 .URL = "https://cdn.modrinth.com/s.jar", .Required = true, .ProjectID = "AANobbMI"},
                {.Type = "mod", .Name = "Renamed", .Path = "mods/old-name.jar", .SHA256 = "cd", .Source = "curseforge"},
                {.Type = "mod", .Name = "Maker", .Path = "mods/maker.jar", .Source = "kestrova",
                 .URL = "https://cdn.kestrova.ru/m.jar"},
                {.Type = "config", .Name = "Cfg", .Path = "config/c", .Source = "modrinth"}};
  RememberPackMeta(dir, good);

  model::Modpack loaded = Record("P", "pack-1");
  loaded.Files = {{.Type = "mod", .Name = "", .Path = "mods/sodium.jar", .SHA256 = "ab", .Source = "local",
                   .Required = false},
                  {.Type = "mod", .Path = "mods/new-name.jar", .SHA256 = " CD ", .Source = ""},
                  {.Type = "mod", .Path = "mods/maker.jar", .Source = "local"},
                  {.Type = "mod", .Name = "Kept", .Path = "mods/x.jar", .Source = "modrinth"},
                  {.Type = "config", .Path = "config/c", .Source = "local"}};
  mergeRememberedCatalogMetadata(&loaded, dir + "/");
  const model::File& s = loaded.Files[0];
  EXPECT_EQ(s.Name, "Sodium");
  EXPECT_EQ(s.Description, "fast");
  EXPECT_EQ(s.IconURL, "https://i/x.png");
  EXPECT_EQ(s.Source, "modrinth");
  EXPECT_EQ(s.URL, "https://cdn.modrinth.com/s.jar");
  EXPECT_TRUE(s.Required);
  EXPECT_EQ(s.ProjectID, "AANobbMI");
  EXPECT_EQ(s.Version, "0.5");
  EXPECT_EQ(loaded.Files[1].Name, "Renamed") << "found by hash after a rename";
  EXPECT_EQ(loaded.Files[1].Source, "curseforge");
  EXPECT_EQ(loaded.Files[2].Name, "Maker");
  EXPECT_EQ(loaded.Files[2].Source, "local") << "the maker's word is not brought back into an unpublished pack";
  EXPECT_EQ(loaded.Files[3].Name, "Kept");
  EXPECT_EQ(loaded.Files[4].Name, "") << "only content entries";

  model::Modpack other = Record("Q", "pack-2");
  other.Files = {{.Type = "mod", .Path = "mods/sodium.jar", .Source = "local"}};
  mergeRememberedCatalogMetadata(&other, dir);
  EXPECT_EQ(other.Files[0].Name, "") << "another pack's remembered copy is never used";
  mergeRememberedCatalogMetadata(nullptr, dir);
}

}  // namespace
}  // namespace kx::mine::modload
