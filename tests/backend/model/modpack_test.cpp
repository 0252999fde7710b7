/*
 * Pins the JSON form of the modpack record and the path and owner rules that go with it. The JSON
 * tests compare whole strings, so key order and the choice between writing and omitting an empty
 * value are part of the contract, and then parse text back to check the reader. The path and owner
 * tests are tables of input and expected answer, with rows picked around the borders: blanks,
 * slashes, letter case and missing parts.
 */
#include "backend/model/modpack.h"

#include <gtest/gtest.h>

namespace kx::model {
namespace {

TEST(ModpackJson, EmptyRecordKeepsItsAlwaysWrittenKeys) {
  // "files" and "servers" are written as null when empty, while lists such as "artifacts" and
  // "worlds" and the modloader's "custom" are not written at all. Code that reads this JSON has to
  // cope with both forms.
  EXPECT_EQ(json::Marshal(Modpack{}),
            R"({"name":"","description":"","icon":"","author":"","published":false,"instead_vanilla":false,)"
            R"("minecraft_version":"","pack_id":"","pack_version":"","pack_fingerprint":"","manifest_version":0,)"
            R"("recommended_ram":0,"modloader":{"type":"","version":""},"files":null,)"
            R"("multiplayer":{"name":"","description":"","url":"","kestrova_url":"","auto_join":false,)"
            R"("online_mod":"","autho_dob":false,"servers":null}})");
}

// Sets each part to a non-empty value so that no key can drop out of the output as empty. The
// nested records are filled by position, so reordering the members of one of those structs shifts
// values into the wrong fields here.
Modpack FullPack() {
  Modpack p;
  p.Name = "N";
  p.ShortDescription = "S";
  p.Description = "D";
  p.Icon = "i.png";
  p.Author = "A";
  p.Published = true;
  p.InsteadVanilla = true;
  p.MinecraftVersion = "1.20.1";
  p.PackID = "0b6f3c5e-1d2a-4c8b-9e7f-2a1b3c4d5e6f";
  p.PackVersion = "2";
  p.PackFingerprint = "ab12";
  p.ManifestVersion = 1;
  p.RecommendedRam = 4096;
  // One file goes into both the modloader's custom list and the pack's own list, which lets the
  // expected text reuse a single fragment for the two places.
  File f{"mod", "https://i", "icons/a.png", "Mod", "desc", "1.0", "mods/a.jar", "ff", 42, "modrinth", "https://u",
         true, true, "art", "auto", "orig/a.jar", "proj", "ver", "client"};
  p.Modloader = {"forge", "47.2.0", {f}};
  p.Artifacts = {{"id1", "mod", "src", "Art", "d", "p", "aa", 7, "u", true}};
  p.Configs = {{"config/a.toml", "bb", "always", "u", 8}};
  p.Files = {f};
  p.Worlds = {{"w1", "World", "saves/w", "once", {"u", "cc", 9, "zip"}}};
  p.Multiplayer = {"MP", "mpd", "u", "ku", true, "mod", true, {{"S", "1.2.3.4", 25565, false, true}}};
  p.Gallery = {{"image", "g/1.png", "https://g"}};
  p.Overrides = {{"o1", "_kxcache/overrides/o1.zip", "dd", 10, "src", "art", "u", "zip", 3, 30}};
  p.Owner = Owner{"org", "k", "Org", "https://o"};
  return p;
}

TEST(ModpackJson, FullRecordWritesEveryKeyInOrderAndReadsBack) {
  const Modpack p = FullPack();
  const std::string file =
      R"({"type":"mod","icon_url":"https://i","local_icon":"icons/a.png","name":"Mod","description":"desc",)"
      R"("version":"1.0","path":"mods/a.jar","sha256":"ff","size":42,"source":"modrinth","url":"https://u",)"
      R"("required":true,"disabled":true,"artifact_id":"art","provision":"auto","origin_path":"orig/a.jar",)"
      R"("project_id":"proj","version_id":"ver","side":"client"})";
  // The order differs between records and has to be kept for each: an artifact writes "size"
  // before "url", a config writes it after. The server's "auto_add":false appears because it was
  // set explicitly; its absence would mean something else.
  EXPECT_EQ(json::Marshal(p),
            R"({"name":"N","short_description":"S","description":"D","icon":"i.png","author":"A","published":true,)"
            R"("instead_vanilla":true,"minecraft_version":"1.20.1","pack_id":"0b6f3c5e-1d2a-4c8b-9e7f-2a1b3c4d5e6f",)"
            R"("pack_version":"2","pack_fingerprint":"ab12","manifest_version":1,"recommended_ram":4096,)"
            R"("modloader":{"type":"forge","version":"47.2.0","custom":[)" +
                file +
                R"(]},"artifacts":[{"id":"id1","type":"mod","source":"src","name":"Art","description":"d","path":"p",)"
                R"("sha256":"aa","size":7,"url":"u","required":true}],)"
                R"("configs":[{"path":"config/a.toml","sha256":"bb","sync":"always","url":"u","size":8}],"files":[)" +
                file +
                R"(],"worlds":[{"world_id":"w1","name":"World","path":"saves/w","sync":"once",)"
                R"("download":{"url":"u","sha256":"cc","size":9,"format":"zip"}}],)"
                R"("multiplayer":{"name":"MP","description":"mpd","url":"u","kestrova_url":"ku","auto_join":true,)"
                R"("online_mod":"mod","autho_dob":true,"servers":[{"name":"S","ip":"1.2.3.4","port":25565,)"
                R"("auto_add":false,"auto_join":true}]},"gallery":[{"type":"image","path":"g/1.png","url":"https://g"}],)"
                R"("overrides":[{"id":"o1","path":"_kxcache/overrides/o1.zip","sha256":"dd","size":10,"source":"src",)"
                R"("artifact_id":"art","url":"u","format":"zip","files":3,"unpacked_size":30}],)"
                R"("owner":{"kind":"org","key":"k","name":"Org","url":"https://o"}})");
  // The round trip catches a key that is written under one name and read under another, which the
  // text comparison alone would miss. The assert stops the test before a failed result is
  // dereferenced.
  auto back = json::Parse<Modpack>(json::Marshal(p));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(ModpackJson, OptionalPartsAreLeftOutWhenEmpty) {
  // The JSON is produced while the table is being built, so the loop only compares strings. The
  // rows show which keys vanish when empty: a file still writes "required":false but drops
  // "disabled" and what follows it, and an owner with just a kind shrinks to that one key.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"file", json::Marshal(File{}),
       R"({"type":"","icon_url":"","local_icon":"","name":"","description":"","version":"","path":"",)"
       R"("sha256":"","size":0,"source":"","url":"","required":false})"},
      {"override", json::Marshal(Override{}),
       R"({"id":"","path":"","sha256":"","size":0,"source":"","url":"","format":""})"},
      {"owner", json::Marshal(Owner{"user", "", "", ""}), R"({"kind":"user"})"},
      {"gallery", json::Marshal(GalleryItem{"video", "", ""}), R"({"type":"video"})"},
      {"server without auto_add", json::Marshal(MultiplayerServer{"S", "h", 1, std::nullopt, false}),
       R"({"name":"S","ip":"h","port":1})"},
      {"server with auto_add true", json::Marshal(MultiplayerServer{"S", "h", 1, true, false}),
       R"({"name":"S","ip":"h","port":1,"auto_add":true})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ModpackJson, AutoAddDefaultsToYesAndKeepsAnExplicitNo) {
  // The optional keeps three states apart. A missing key and null both read as no value, which
  // AutoAddEnabled() takes as yes; only an explicit false turns it off. Folding this into a plain
  // bool would lose the difference between "not said" and "yes" when the record is written again.
  struct Case {
    const char* json;
    std::optional<bool> autoAdd;
    bool enabled;
  } cases[] = {
      {R"({"name":"S"})", std::nullopt, true},
      {R"({"name":"S","auto_add":null})", std::nullopt, true},
      {R"({"name":"S","auto_add":false})", false, false},
      {R"({"name":"S","auto_add":true})", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = json::Parse<MultiplayerServer>(c.json);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->AutoAdd, c.autoAdd);
    EXPECT_EQ(s->AutoAddEnabled(), c.enabled);
    // Written back the same way it was read.
    EXPECT_EQ(json::Parse<MultiplayerServer>(json::Marshal(*s))->AutoAdd, c.autoAdd);
  }
}

TEST(ModpackJson, ReaderIgnoresUnknownKeysAndLeavesMissingOnesEmpty) {
  // "Name" fills the field normally written as "name", so key matching does not depend on letter
  // case. The unknown keys sit both at the top level and inside a file, which shows that nested
  // records skip them too.
  auto p = json::Parse<Modpack>(
      R"({"Name":"x","future_key":{"a":[1,2]},"files":[{"path":"mods/a.jar","extra":1}],)"
      R"("multiplayer":{"servers":[{"ip":"h"}]}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "x");
  ASSERT_EQ(p->Files.size(), 1u);
  EXPECT_EQ(p->Files[0].Path, "mods/a.jar");
  EXPECT_EQ(p->Files[0].Size, 0);
  EXPECT_FALSE(p->Owner.has_value());
  ASSERT_EQ(p->Multiplayer.Servers.size(), 1u);
  EXPECT_TRUE(p->Multiplayer.Servers[0].AutoAddEnabled());
  EXPECT_EQ(p->ManifestVersion, 0);

  // A number in quotes is not converted. The whole parse fails, and the field is not quietly left
  // at 0.
  auto wrongType = json::Parse<Modpack>(R"({"recommended_ram":"4096"})");
  EXPECT_FALSE(wrongType);
}

TEST(PackPaths, PersonalRuntimePaths) {
  // Blanks and slashes around the path are dropped, backslashes count as slashes and case is
  // ignored. A folder matches only with something below it, so "logs/" becomes "logs" and fails.
  // File names match only at the top level, hence "config/servers.dat" is refused, and in full,
  // hence "servers.dat_old" passes but "servers.dat.bak" does not.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"Logs/latest.log", true},
      {"logs\\latest.log", true},
      {"/screenshots/a.png/", true},
      {"  crash-reports/c.txt ", true},
      {"debug/x", true},
      {"backups/w.zip", true},
      {"ServerS.DAT", true},
      {"servers.dat_old", true},
      {"command_history.txt", true},
      {"usercache.json", true},
      {"usernamecache.json", true},
      {"realms_persistence.json", true},
      {"\\hotbar.nbt", true},
      {"bac\u212Aups/w.zip", true},  // Kelvin sign lower-cases to k
      {"logs", false},
      {"logs/", false},
      {"mylogs/a.txt", false},
      {"config/servers.dat", false},
      {"servers.dat.bak", false},
      {"", false},
      {"   ", false},
      {"///", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsPersonalRuntimePath(c.path), c.want);
  }
}

TEST(PackPaths, OverridePathAndArchivePaths) {
  // A path that is still non-empty after cleaning wins over the id and keeps its letter case.
  // Otherwise the trimmed id names a zip in the cache folder: path " / " with id "  abc " gives
  // "_kxcache/overrides/abc.zip". With both blank the result is empty, not a bare ".zip" name.
  struct OCase {
    Override o;
    std::string want;
  } ocases[] = {
      {{.ID = "ignored", .Path = "\\Overrides\\Pack.ZIP"}, "Overrides/Pack.ZIP"},
      {{.ID = "x", .Path = " /a/b.zip/ "}, "a/b.zip"},
      {{.ID = "abc", .Path = ""}, "_kxcache/overrides/abc.zip"},
      {{.ID = "  abc ", .Path = " / "}, "_kxcache/overrides/abc.zip"},
      {{.ID = "", .Path = ""}, ""},
      {{.ID = "  ", .Path = "\\"}, ""},
  };
  for (auto& c : ocases) {
    SCOPED_TRACE(c.o.Path + "|" + c.o.ID);
    EXPECT_EQ(OverridePath(c.o), c.want);
  }

  // The folder has to be the start of the path and end at a slash, so neither "overridesX" nor a
  // copy under "pack/" counts. At least one character must follow; a .zip ending is not required.
  struct ACase {
    std::string path;
    bool want;
  } acases[] = {
      {"_KXCACHE/OVERRIDES/a.zip", true},
      {"\\_kxcache\\overrides\\abc.zip", true},
      {"_kxcache/overrides/x", true},
      {"_kxcache/overrides/", false},
      {"_kxcache/overrides", false},
      {"_kxcache/overridesX/a.zip", false},
      {"pack/_kxcache/overrides/a.zip", false},
      {"", false},
  };
  for (auto& c : acases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsOverridesArchivePath(c.path), c.want);
  }
}

TEST(PackOwner, ForeignOwners) {
  // Blank kinds count as no owner, yet the comparison with "user" is exact: " user" and "User" are
  // both foreign. Trimming or lower-casing the kind before that comparison would change these
  // answers.
  struct Case {
    std::optional<Owner> owner;
    bool want;
  } cases[] = {
      {std::nullopt, false},
      {Owner{"", "k", "n", "u"}, false},
      {Owner{"  ", "", "", ""}, false},
      {Owner{"user", "", "", ""}, false},
      {Owner{"org", "", "", ""}, true},
      {Owner{" user", "", "", ""}, true},
      {Owner{"User", "", "", ""}, true},
  };
  for (auto& c : cases) {
    // The brackets make leading and blank-only kinds visible in a failure message.
    SCOPED_TRACE(c.owner ? "[" + c.owner->Kind + "]" : "no owner");
    Modpack p;
    p.Owner = c.owner;
    EXPECT_EQ(p.OwnerIsForeign(), c.want);
    // The free function has to agree with the method, and adds an answer for a null pack: not
    // foreign.
    EXPECT_EQ(OwnerIsForeign(&p), c.want);
  }
  EXPECT_FALSE(OwnerIsForeign(nullptr));
}

}  // namespace
}  // namespace kx::model
