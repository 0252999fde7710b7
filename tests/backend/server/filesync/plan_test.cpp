// The sync plan over a hand-made record and pack folder.
#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;

// Drives buildSyncPlanWithSources over one record whose files, configs, worlds and overrides each
// sit on a rule of the planner, then checks which of the plan's Direct, Artifact and Relay lists
// every path ends in. The same record is planned twice, with a table of ready sources and with a
// null one, so the two results show what the sources change. The remaining tests call the helpers
// directly: the name and origin fallbacks, the auto-included config rule and the size-and-hash
// check of a file on disk. F fills in one files entry, a mod unless told otherwise.
model::File F(std::string path, std::string sha, std::int64_t size, std::string url = "", std::string prov = "",
              std::string type = "mod") {
  model::File f;
  f.Path = std::move(path);
  f.SHA256 = std::move(sha);
  f.Size = size;
  f.URL = std::move(url);
  f.Provision = std::move(prov);
  f.Type = std::move(type);
  return f;
}

class Plan : public SyncFixture {};

TEST_F(Plan, EdgeCasesAsOneTable) {
  const std::string dir = tmp / "pack";
  const std::string present = "present bytes";
  WriteText(dir + "/mods/present.jar", present);
  WriteText(dir + "/mods/stale.jar", "old content!!");  // same size as the record says, other bytes

  model::Modpack rec = Record("P", "p");
  // Both ids exist, but only the first artifact has a URL. That separates "the id is known" from
  // "the archive can be downloaded" in the art-nourl checks below.
  rec.Artifacts = {{.ID = "art", .Type = "modpack_archive", .Path = "_kxcache/a.mrpack", .SHA256 = "aa", .Size = 5,
                    .URL = "https://cdn.example/a.mrpack"},
                   {.ID = "nourl", .Type = "modpack_archive", .Path = "_kxcache/b.mrpack", .SHA256 = "bb", .Size = 5}};
  const std::string upper = Sha256Hex(present);
  std::string upperHex = upper;
  // The hash comparison must ignore case: if it did not, present.jar would count as changed and
  // turn up in Direct, since its entry has a URL.
  for (char& c : upperHex) c = static_cast<char>(std::toupper(c));
  // Ten of these twenty entries must vanish from the plan: present.jar because it already matches,
  // the others for an empty hash, a negative size, or a path that is protected or leaves the pack
  // folder. The ./Meta.Vekta.bak entry shows that the path is normalised and compared without
  // case.
  rec.Files = {
      F("mods/present.jar", upperHex, static_cast<std::int64_t>(present.size()), "https://x/present.jar"),
      F("mods/stale.jar", Sha256Hex("new content!!"), 13, " https://x/stale.jar ", " Direct "),
      F("mods/nosha.jar", "", 1, "https://x/nosha.jar"),
      F("mods/negative.jar", "ab", -1, "https://x/neg.jar"),
      F("logs/latest.log", "ab", 1, "https://x/log"),
      F("servers.dat", "ab", 1, "https://x/servers"),
      F("../outside.jar", "ab", 1, "https://x/out"),
      F("/abs.jar", "ab", 1, "https://x/abs"),
      F("mods/owner.jar", "ab", 1, "https://x/owner.jar", "owner"),
      F("mods/art-known.jar", "ab", 1, "https://x/ak.jar", "artifact"),
      F("mods/art-nourl.jar", "ab", 1, "https://x/an.jar", "artifact"),
      F("mods/art-unknown.jar", "ab", 1, "https://x/au.jar", "artifact"),
      F("mods/published.jar", "ab", 1, "", ""),
      F("config/auto.cfg", "ab", 1, "https://x/auto", "", "config"),
      F("config/owned.cfg", "ab", 1, "https://x/owned", "owner", "config"),
      F("mods/dup.jar", "ab", 1, "https://x/first"),
      F("mods/dup.jar", "cd", 1, "https://x/second"),
      // The pack's own record and cache stay this launcher's.
      F("meta.vekta", "ab", 1, "https://x/meta"),
      F("./Meta.Vekta.bak", "ab", 1, "https://x/meta-bak"),
      F("_kxcache/java.json", "ab", 1, "https://x/java"),
  };
  // These indexes count rows of the table above: 9 is art-known, 10 art-nourl, 11 art-unknown. A
  // row added before them shifts all three, so new rows belong at the end.
  rec.Files[9].ArtifactID = "art";
  rec.Files[9].OriginPath = "mods/inside.jar";
  rec.Files[10].ArtifactID = "nourl";
  rec.Files[11].ArtifactID = "missing";
  // Both paths also appear in Files with the hash "ab", so each pair tests which of the two
  // entries the planner takes.
  rec.Configs = {{.Path = "config/auto.cfg", .SHA256 = "ef", .URL = "https://x/cfg", .Size = 2},
                 {.Path = "config/owned.cfg", .SHA256 = "ef", .URL = "https://x/cfg2", .Size = 2}};
  // The reserved paths are refused in configs, worlds and overrides as well as in files, so this
  // entry, the world "R" and the override "rec" are absent from the expected rows.
  rec.Configs.push_back({.Path = "_kxcache/overrides/x.zip", .SHA256 = "ef", .URL = "https://x/cfg3", .Size = 2});
  rec.Worlds = {{.Name = "W", .Path = "worlds/w.zip", .Download = {.URL = "https://x/w.zip", .SHA256 = "99", .Size = 9}},
                {.Name = "R", .Path = "meta-updated-1", .Download = {.URL = "https://x/r", .SHA256 = "98", .Size = 9}}};
  // An override without a path is stored under its id, which gives _kxcache/overrides/abc.zip. The
  // one that names an artifact is expected in no list at all.
  rec.Overrides = {{.ID = "abc", .SHA256 = "77", .Size = 7, .Source = " host ", .URL = "https://x/ov.zip"},
                   {.ID = "fromart", .SHA256 = "66", .Size = 6, .ArtifactID = "art"},
                   {.ID = "rec", .Path = "meta.vekta", .SHA256 = "55", .Size = 5, .URL = "https://x/ov-meta"}};

  // Keys are pack paths. The spaces around the first URL must be trimmed, and only that source
  // carries headers.
  DirectSources sources{{"mods/published.jar", {" https://api/modpacks/files/ab/published.jar ", {{"X-K", "v"}}}},
                        {"mods/owner.jar", {"https://api/owner.jar", {}}},
                        {"mods/art-nourl.jar", {"https://api/an.jar", {}}}};
  const syncPlan plan = buildSyncPlanWithSources(dir, &sources, rec);

  // One flat row per planned file lets the three lists be compared together. For an artifact the
  // list field also carries the id and origin path, as in "artifact:art:mods/inside.jar".
  struct Want {
    std::string path, list, url;
  };
  std::vector<Want> got;
  for (const auto& d : plan.Direct) got.push_back({d.Desc.path, "direct", d.URL});
  for (const auto& a : plan.Artifact) got.push_back({a.Desc.path, "artifact:" + a.Artifact.ID + ":" + a.OriginPath, ""});
  for (const auto& r : plan.Relay) got.push_back({r.path, "relay", ""});
  std::vector<Want> want = {
      {"_kxcache/overrides/abc.zip", "direct", "https://x/ov.zip"},
      {"config/auto.cfg", "direct", "https://x/cfg"},    // the files entry is auto-included: configs wins
      {"config/owned.cfg", "relay", ""},  // owner provision: the files entry is planned, not its url
      {"mods/dup.jar", "direct", "https://x/first"},
      {"mods/owner.jar", "direct", "https://api/owner.jar"},  // its own url is not used for "owner"
      {"mods/published.jar", "direct", "https://api/modpacks/files/ab/published.jar"},
      {"mods/stale.jar", "direct", "https://x/stale.jar"},
      {"worlds/w.zip", "direct", "https://x/w.zip"},
      {"mods/art-known.jar", "artifact:art:mods/inside.jar", ""},
      {"mods/art-nourl.jar", "direct", "https://api/an.jar"},  // rule 3 comes before rule 4
      {"mods/art-unknown.jar", "relay", ""},
  };
  // The first three letters of the list, "dir", "art" or "rel", go before the path, as in
  // "dirmods/dup.jar". Sorting both sides by this key makes the order of the rows above
  // irrelevant.
  auto key = [](const Want& w) { return w.list.substr(0, 3) + w.path; };
  std::sort(want.begin(), want.end(), [&](const Want& a, const Want& b) { return key(a) < key(b); });
  std::sort(got.begin(), got.end(), [&](const Want& a, const Want& b) { return key(a) < key(b); });
  // Has to stop the test on a mismatch, because the loop indexes want by the size of got. It also
  // catches an entry that should have been dropped.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].list, want[i].list) << got[i].path;
    EXPECT_EQ(got[i].url, want[i].url) << got[i].path;
  }
  // Each list is in path order; the published source's headers are copied.
  for (size_t i = 1; i < plan.Direct.size(); ++i) EXPECT_LT(plan.Direct[i - 1].Desc.path, plan.Direct[i].Desc.path);
  for (const auto& d : plan.Direct) {
    EXPECT_EQ(d.DestAbs, dir + "/" + d.Desc.path);
    if (d.Desc.path == "mods/published.jar") {
      ASSERT_TRUE(d.Headers.has_value());
      EXPECT_EQ(d.Headers->at("X-K"), "v");
    } else {
      // Covers mods/owner.jar too, whose source was given with {} for headers: that must come out
      // as no value, not as an empty map.
      EXPECT_FALSE(d.Headers.has_value()) << d.Desc.path;
    }
    if (d.Desc.path == "_kxcache/overrides/abc.zip") {
      EXPECT_EQ(d.Title, "Конфигурация сборки");
      EXPECT_EQ(d.Source, "host");
    }
  }

  // Without sources the owner-provisioned file and the published one go to the host.
  const syncPlan bare = buildSyncPlanWithSources(dir, nullptr, rec);
  // The paths are compared in the order the plan gives them, so this checks the sorting of Relay
  // as well.
  std::vector<std::string> relay;
  for (const auto& r : bare.Relay) relay.push_back(r.path);
  EXPECT_EQ(relay, (std::vector<std::string>{"config/owned.cfg", "mods/art-unknown.jar", "mods/owner.jar",
                                             "mods/published.jar"}));
  // With sources, art-nourl.jar was a direct download; without them it must fall to the artifact
  // rule and not to the host.
  bool nourlIsArtifact = false;
  for (const auto& a : bare.Artifact) nourlIsArtifact |= a.Desc.path == "mods/art-nourl.jar";
  EXPECT_TRUE(nourlIsArtifact) << "a known artifact id without url still names the archive";
}

TEST(PlanHelpers, Table) {
  // A blank name falls back to the last part of the trimmed path, while a blank origin path falls
  // back to the whole path.
  EXPECT_EQ(chooseName("  ", " a/b/c.jar "), "c.jar");
  EXPECT_EQ(chooseName(" N ", "a/b"), "N");
  EXPECT_EQ(chooseOriginPath(" ", " x/y "), "x/y");
  EXPECT_EQ(chooseOriginPath(" o ", "x"), "o");
  // Type and provision are trimmed and compared without case. "file" and "config" entries are
  // auto-included unless the provision is "owner"; a mod is not.
  struct Case {
    const char* type;
    const char* prov;
    bool auto_;
  } cases[] = {{"file", "", true}, {" Config ", "direct", true}, {"config", " OWNER ", false}, {"mod", "", false}};
  for (const auto& c : cases) {
    model::File f;
    f.Type = c.type;
    f.Provision = c.prov;
    EXPECT_EQ(isAutoIncludedConfigEntry(f), c.auto_) << c.type << "/" << c.prov;
  }
}

// Size and hash must both agree: the right hash with size 4 fails, and so does the right size with
// the hash of "abd". The second member of the result carries the error when the file cannot be
// found.
TEST_F(Plan, LocalFileMatches) {
  const std::string p = tmp / "f.bin";
  WriteText(p, "abc");
  const std::string sum = Sha256Hex("abc");
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(localFileMatches(p, 3, " " + upper + " ").first);
  EXPECT_FALSE(localFileMatches(p, 4, sum).first);
  EXPECT_FALSE(localFileMatches(p, 3, Sha256Hex("abd")).first);
  EXPECT_FALSE(localFileMatches(tmp.path(), 0, sum).first) << "a folder never matches";
  auto missing = localFileMatches(tmp / "none", 3, sum);
  EXPECT_FALSE(missing.first);
  EXPECT_TRUE(missing.second.has_value());
}

}  // namespace
}  // namespace kx::server::filesync
