// Override archives applied over a real pack folder, with their journals.
#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class Overrides : public SyncFixture {
 protected:
  // A plain archive at the pack's cache path for id, recorded as the only
  // override entry of the record.
  model::Modpack WithArchive(const std::string& id, const Entries& entries, bool modpackLayout = false) {
    const std::string rel = "_kxcache/overrides/" + id + ".zip";
    fs::remove(dir + "/" + rel);
    PyZip(dir + "/" + rel, entries);
    const std::string bytes = Slurp(dir + "/" + rel);
    model::Modpack rec = Record("P", "p");
    model::Override o{.ID = id, .SHA256 = Sha256Hex(bytes), .Size = static_cast<std::int64_t>(bytes.size())};
    if (modpackLayout) o.Format = "mrpack";
    rec.Overrides = {o};
    return rec;
  }
  std::string Journal(const std::string& id) { return Slurp(dir + "/_kxcache/overrides/" + id + ".applied.json"); }
  bool Has(const std::string& rel) { return fs::exists(dir + "/" + rel); }
  const std::string dir = tmp / "game/modpacks/p";
};

TEST_F(Overrides, SelectionTable) {
  model::Modpack rec = WithArchive("mr",
                                   {{"Root/modrinth.index.json", "{}"},
                                    {"Root/client-overrides/config/a.txt", "client"},
                                    {"Root/overrides/config/a.txt", "common"},
                                    {"Root/overrides/config/b.txt", "b"},
                                    {"Root/overrides/resourcepacks/x.zip", "rp"},
                                    {"Root/overrides/resourcepacks/x/pack.mcmeta", "meta"},
                                    {"Root/overrides/world/datapacks/d.zip", "dp"},
                                    {"Root/overrides/datapacks/top.zip", "top"},
                                    {"Root/overrides/listed.txt", "listed"},
                                    {"Root/overrides/META.VEKTA", "no"},
                                    {"Root/overrides/mods/m.jar", "no"},
                                    {"Root/overrides/__MACOSX/x", "no"},
                                    {"Root/overrides/.github/x", "no"},
                                    {"Root/overrides/notes.txt~", "no"},
                                    {"Root/overrides/a.cfg.bak", "no"},
                                    {"Root/overrides/.gitignore", "no"},
                                    {"Root/overrides/logs/latest.log", "no"},
                                    {"Root/overrides/_kxcache/overrides/x.zip", "no"},
                                    {"Root/other/thing.txt", "no"}},
                                   true);
  rec.Files = {{.Path = "listed.txt", .SHA256 = "ab", .Size = 1}};
  ASSERT_TRUE(applyOverrides(Context::Background(), dir, rec));
  struct Case {
    const char* rel;
    const char* content;  // nullptr: not written
  } cases[] = {{"config/a.txt", "client"},
               {"config/b.txt", "b"},
               {"resourcepacks/x.zip", nullptr},
               {"resourcepacks/x/pack.mcmeta", "meta"},
               {"world/datapacks/d.zip", nullptr},
               {"datapacks/top.zip", "top"},
               {"listed.txt", nullptr},
               {"META.VEKTA", nullptr},
               {"mods/m.jar", nullptr},
               {"__MACOSX/x", nullptr},
               {".github/x", nullptr},
               {"notes.txt~", nullptr},
               {"a.cfg.bak", nullptr},
               {".gitignore", nullptr},
               {"logs/latest.log", nullptr},
               {"other/thing.txt", nullptr},
               {"thing.txt", nullptr}};
  for (const auto& c : cases) {
    if (c.content) {
      EXPECT_EQ(Slurp(dir + "/" + c.rel), c.content) << c.rel;
    } else {
      EXPECT_FALSE(Has(c.rel)) << c.rel;
    }
  }

  // A plain archive: the first of two entries of one name; every entry is precedence 1.
  model::Modpack plain = WithArchive("plain", {{"config/dup.txt", "first"}, {"config/dup.txt", "second"},
                                               {"overrides/o.txt", "kept as is"}});
  ASSERT_TRUE(applyOverrides(Context::Background(), dir, plain));
  EXPECT_EQ(Slurp(dir + "/config/dup.txt"), "first");
  EXPECT_EQ(Slurp(dir + "/overrides/o.txt"), "kept as is");
}

TEST_F(Overrides, HelperTable) {
  EXPECT_EQ(mrpackRootPrefix({"a/b/modrinth.index.json", "P/modrinth.index.json"}), "P/");
  EXPECT_EQ(mrpackRootPrefix({"P/modrinth.index.json", "modrinth.index.json"}), "");
  EXPECT_EQ(mrpackRootPrefix({"x.txt"}), "");
  struct Rel {
    const char* name;
    const char* prefix;
    const char* path;
    int prec;
  } rels[] = {{"P/client-overrides/a", "P/", "a", 2}, {"overrides/b/c", "P/", "b/c", 1}, {"P/x", "P/", "", 0}};
  for (const auto& r : rels) {
    auto got = mrpackOverrideRel(r.name, r.prefix);
    EXPECT_EQ(got.Path, r.path) << r.name;
    EXPECT_EQ(got.Precedence, r.prec) << r.name;
    EXPECT_EQ(got.IsOverride, r.prec > 0) << r.name;
  }
  model::Modpack rec = Record("P", "p");
  rec.Artifacts = {{.ID = "A", .Path = "\\_kxcache\\modpacks\\src.mrpack/", .URL = " https://a/src.mrpack "}};
  model::Override fromArt{.ID = "o", .ArtifactID = "A"};
  EXPECT_EQ(overrideArchive(fromArt, rec), (std::pair<std::string, std::string>{"_kxcache/modpacks/src.mrpack",
                                                                                "https://a/src.mrpack"}));
  EXPECT_EQ(overridesAppliedPath("/d", fromArt, rec), "/d/_kxcache/modpacks/src.applied.json");
  model::Override noArt{.ID = "zz", .Source = "artifact", .ArtifactID = "missing"};
  EXPECT_EQ(overrideArchive(noArt, rec).first, "_kxcache/overrides/zz.zip");
  EXPECT_TRUE(overrideArchive(noArt, rec).second.empty());
  EXPECT_TRUE(overrideArchive(model::Override{}, rec).first.empty());
  EXPECT_TRUE(overridesAppliedPath("/d", model::Override{}, rec).empty());
}

TEST_F(Overrides, JournalBytesAndOwnershipAcrossVersions) {
  model::Modpack v1 = WithArchive("cfg", {{"config/keep.txt", "k1"}, {"config/edit.txt", "e1"},
                                          {"config/drop.txt", "d1"}, {"config/dropedit.txt", "x1"}});
  WriteText(dir + "/config/mine.txt", "the player's");
  ASSERT_TRUE(applyOverrides(Context::Background(), dir, v1));
  const std::string journal1 = Journal("cfg");
  EXPECT_EQ(journal1, "{\n  \"sha256\": \"" + v1.Overrides[0].SHA256 + "\",\n  \"files\": {\n"
                      "    \"config/drop.txt\": \"" + Sha256Hex("d1") + "\",\n"
                      "    \"config/dropedit.txt\": \"" + Sha256Hex("x1") + "\",\n"
                      "    \"config/edit.txt\": \"" + Sha256Hex("e1") + "\",\n"
                      "    \"config/keep.txt\": \"" + Sha256Hex("k1") + "\"\n  }\n}");

  // The same archive again writes only what is missing.
  WriteText(dir + "/config/edit.txt", "edited by the player");
  fs::remove(dir + "/config/keep.txt");
  ASSERT_TRUE(applyOverrides(Context::Background(), dir, v1));
  EXPECT_EQ(Slurp(dir + "/config/keep.txt"), "k1");
  EXPECT_EQ(Slurp(dir + "/config/edit.txt"), "edited by the player");

  // Version 2: keep changes, edit changes, drop and dropedit are gone.
  WriteText(dir + "/config/dropedit.txt", "edited too");
  model::Modpack v2 = WithArchive("cfg", {{"config/keep.txt", "k2"}, {"config/edit.txt", "e2"},
                                          {"config/mine.txt", "archive"}, {"config/new.txt", "n2"}});
  ASSERT_TRUE(applyOverrides(Context::Background(), dir, v2));
  EXPECT_EQ(Slurp(dir + "/config/keep.txt"), "k2");
  EXPECT_EQ(Slurp(dir + "/config/edit.txt"), "edited by the player");
  EXPECT_EQ(Slurp(dir + "/config/mine.txt"), "the player's");
  EXPECT_EQ(Slurp(dir + "/config/new.txt"), "n2");
  EXPECT_FALSE(Has("config/drop.txt")) << "an unedited owned file the new version drops is deleted";
  EXPECT_EQ(Slurp(dir + "/config/dropedit.txt"), "edited too");
  auto j = readOverridesApplied(dir + "/_kxcache/overrides/cfg.applied.json");
  EXPECT_EQ(j.SHA256, v2.Overrides[0].SHA256);
  EXPECT_EQ(j.Files.at("config/edit.txt"), Sha256Hex("e1")) << "the edited file keeps its old hash";
  EXPECT_FALSE(j.Files.contains("config/dropedit.txt"));
  EXPECT_FALSE(j.Files.contains("config/mine.txt"));

  // Version 3: the edited file stays protected.
  model::Modpack v3 = WithArchive("cfg", {{"config/edit.txt", "e3"}});
  ASSERT_TRUE(applyOverrides(Context::Background(), dir, v3));
  EXPECT_EQ(Slurp(dir + "/config/edit.txt"), "edited by the player");
  EXPECT_FALSE(Has("config/keep.txt"));

  // No temporary files are left behind by entries or the journal.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(e.path().string().ends_with(".kxpart")) << e.path();
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(Overrides, BrokenJournalAndMissingArchive) {
  model::Modpack rec = WithArchive("cfg", {{"a.txt", "archive"}, {"b.txt", "b"}});
  WriteText(dir + "/a.txt", "already here");
  WriteText(dir + "/_kxcache/overrides/cfg.applied.json", "{not json");
  ASSERT_TRUE(applyOverrides(Context::Background(), dir, rec));
  EXPECT_EQ(Slurp(dir + "/a.txt"), "already here");
  EXPECT_EQ(Slurp(dir + "/b.txt"), "b");
  EXPECT_EQ(readOverridesApplied(dir + "/_kxcache/overrides/cfg.applied.json").Files.size(), 1u);

  model::Modpack missing = Record("P", "p");
  missing.Overrides = {{.ID = "zz", .SHA256 = "ab", .Size = 3, .Source = "artifact", .ArtifactID = "nothing"}};
  EXPECT_TRUE(overridesNeedingDownload(dir, missing).empty());
  auto st = applyOverrides(Context::Background(), dir, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "архив конфигов _kxcache/overrides/zz.zip не скачан");
}

TEST_F(Overrides, StageDownloadsThenApplies) {
  const std::string built = tmp / "served.zip";
  PyZip(built, {{"options-extra.txt", "served"}});
  const std::string bytes = Slurp(built);
  const std::string sha = Serve("/ov/served.zip", bytes);
  model::Modpack rec = Record("P", "p");
  rec.Overrides = {{.ID = "srv", .SHA256 = sha, .Size = static_cast<std::int64_t>(bytes.size()),
                    .URL = Url("/ov/served.zip")}};
  auto need = overridesNeedingDownload(dir, rec);
  ASSERT_EQ(need.size(), 1u);
  EXPECT_EQ(need[0].Title, "Конфигурация сборки");
  EXPECT_EQ(need[0].DestAbs, dir + "/_kxcache/overrides/srv.zip");
  ASSERT_TRUE(runOverridesStage(env, Context::Background(), "p", dir, rec));
  EXPECT_EQ(Slurp(dir + "/options-extra.txt"), "served");
  EXPECT_TRUE(overridesNeedingDownload(dir, rec).empty());
  ASSERT_TRUE(runOverridesStage(env, Context::Background(), "p", dir, rec));
  EXPECT_EQ(api.Hits("/ov/served.zip"), 1);
}

}  // namespace
}  // namespace kx::server::filesync
