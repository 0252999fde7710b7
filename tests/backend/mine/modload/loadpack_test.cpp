// Loading pack folders into the store: recovery of damaged or missing
// records, names and ids of recovered packs, inference from "versions",
// write-back only on change, and the store's readers.
#include "backend/mine/modload/loadpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "core/json.h"
#include "pack_fixture.h"

namespace kx::mine::modload {
namespace {

using namespace testing;

// Checks how a pack folder becomes a record and how the store keeps the loaded packs. The helpers
// for names, ids and versions are tested first, then loadPackFromDir, which mends a record and
// writes it back, and last the store that Init fills and RefreshPack and AddPackFromDir change.
// Records are prepared with PersistMetaModel and read with DecodeFile, so the state on disk is
// seen apart from the returned pack. Inode gives a file's inode number, or 0 when stat fails; an
// unchanged number shows that the record was not replaced by a new file.
ino_t Inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LoadPack, RecoveredNames) {
  struct Case {
    std::string folder, want;
  };
  // The clone suffix is a dash and eight hex digits in either case. With it gone, underscores turn
  // into spaces and loose dots and blanks at the end are dropped: My_Pack_.-1A2B3C4D becomes My
  // Pack. The g in 1a2b3c4g is no hex digit, so that name stays whole. A name of underscores alone
  // leaves nothing, and RecoveredPack stands in.
  const Case cases[] = {
      {"My_Pack-1a2b3c4d", "My Pack"},
      {"My_Pack_.-1A2B3C4D", "My Pack"},
      {"-1a2b3c4d", "-1a2b3c4d"},
      {"pack-1a2b3c4g", "pack-1a2b3c4g"},
      {"___", "RecoveredPack"},
      {"__-1a2b3c4d", "-1a2b3c4d"},  // nothing before the suffix: the name stays whole
      {" Plain ", "Plain"},
      {"", "RecoveredPack"},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveredPackNameFromFolderName(c.folder), c.want) << c.folder;
  // The flag tells whether a suffix was cut. Seven digits are too few, so the second text comes
  // back whole with false.
  EXPECT_EQ(trimCloneSuffix("Pack-deadbeef"), std::make_pair(std::string("Pack"), true));
  EXPECT_EQ(trimCloneSuffix("Pack-deadbee"), std::make_pair(std::string("Pack-deadbee"), false));
}

TEST(LoadPack, RecoveredIDsMatchPythonsUUID5) {
  for (std::string dir : {"/home/u/.kestrova/modpacks/My_Pack-1a2b3c4d", "/tmp/Пак с пробелом"}) {
    // A version 5 UUID is a hash of a namespace and a name, so a folder gets the same id each time
    // it is recovered. Python's uuid module computes the expected value independently, which means
    // this test needs python3 on the machine.
    std::string want = RunTool("python3",
                               {"-c",
                                "import sys, uuid; "
                                "print(uuid.uuid5(uuid.NAMESPACE_OID, 'meta-recovery:' + sys.argv[1]))",
                                dir});
    ASSERT_FALSE(want.empty());
    // Drops the newline that print adds. The assertion above must come first, since pop_back on an
    // empty string is undefined.
    want.pop_back();
    EXPECT_EQ(recoveredPackIDForDir(dir), want) << dir;
    EXPECT_EQ(recoveredPackIDForDir(" " + dir + "/ "), want) << "the cleaned path counts";
  }
  EXPECT_NE(recoveredPackIDForDir(""), recoveredPackIDForDir(""));
}

TEST(LoadPack, AFolderWithoutARecordGetsAFreshOne) {
  TempDir tmp;
  const std::string dir = tmp / "My_Pack-1a2b3c4d";
  fs::create_directories(dir);
  // The path is passed with a trailing blank, and the Folder checked below is the trimmed one.
  auto p = loadPackFromDir(dir + " ");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Folder, dir);
  EXPECT_EQ(p->Modpack.Name, "My Pack");
  EXPECT_EQ(p->Modpack.PackVersion, "v1.0.0");
  EXPECT_EQ(p->Modpack.ManifestVersion, 1);
  // The 4 that opens the third group marks a random UUID. A folder that has no record gets a fresh
  // id, not the one derived from its path in the test above.
  EXPECT_TRUE(std::regex_match(p->PackID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << p->PackID;
  // The new record has to be on disk as well, or the next load would draw another random id for
  // the same pack.
  EXPECT_EQ(DecodeFile(dir + "/meta.vekta"), p->Modpack);
  EXPECT_TRUE(fs::is_directory(dir + "/_kxcache/imports"));
  EXPECT_EQ(loadPackFromDir(" ").error().message(), "empty pack dir");
}

TEST(LoadPack, InferenceFromVersions) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    InferredVersion want;
  };
  // Where a description can be read, it decides the version: NeoForge-21 gives 1.21.1 from jar,
  // ahead of inheritsFrom, and its loader comes from the folder's name. In the first row the plain
  // release 1.20.1 wins over the forge folder beside it, hence vanilla. If the description does
  // not decode, the head of the name still gives 1.19.2, but the loader stays unknown.
  const std::vector<Case> cases = {
      {"release and forge",
       {{"versions/1.20.1/1.20.1.json", "{}"}, {"versions/1.20.1-forge-47.2.0/x", ""}},
       {"1.20.1", "vanilla"}},
      {"fabric description",
       {{"versions/fabric-loader-0.15.0-1.20.1/fabric-loader-0.15.0-1.20.1.json",
         R"({"id":"fabric-loader-0.15.0-1.20.1","inheritsFrom":"1.20.1"})"}},
       {"1.20.1", "fabric"}},
      {"jar wins", {{"versions/NeoForge-21/NeoForge-21.json", R"({"id":"x","jar":"1.21.1","inheritsFrom":"1.0"})"}},
       {"1.21.1", "neoforge"}},
      {"undecodable description, then a suffixed release",
       {{"versions/1.19.2-forge-43/1.19.2-forge-43.json", "not json"}},
       {"1.19.2", ""}},
      {"a description without a release", {{"versions/quilt-x/quilt-x.json", R"({"id":"quilt-x"})"}}, {"", "quilt"}},
      {"nothing", {{"mods/a.jar", "x"}}, {"", ""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, p0, p1 and so on, because files left in a shared "versions"
    // would feed the next inference.
    const std::string dir = "p" + std::to_string(i++);
    fs::create_directories(tmp / dir);
    for (const auto& [rel, bytes] : c.files) tmp.Write(dir + "/" + rel, bytes);
    auto got = inferMinecraftAndLoaderFromInstanceDir(tmp / dir);
    EXPECT_EQ(got.minecraft, c.want.minecraft);
    EXPECT_EQ(got.loader, c.want.loader);
  }
}

TEST(LoadPack, WritesBackOnlyWhatChanged) {
  TempDir tmp;
  const std::string dir = tmp / "p";
  // This record holds what a load mends: a padded id, a loader version with a sha256 part after
  // the bar, and file paths in the old _imports and _worlds folders.
  model::Modpack rec = Record("Named", "  padded-id  ");
  rec.Modloader = {"fabric", "0.15.11 | sha256:abc", {}};
  rec.Files = {{.Type = "file", .Path = "_imports/a.zip", .OriginPath = "_worlds/W.zip"}};
  ASSERT_TRUE(PersistMetaModel(dir, "x", rec));
  auto first = loadPackFromDir(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->PackID, "padded-id");
  EXPECT_EQ(first->Modpack.Modloader.Version, "0.15.11");
  EXPECT_EQ(first->Modpack.Files[0].Path, "_kxcache/imports/a.zip");
  EXPECT_EQ(first->Modpack.Files[0].OriginPath, "_kxcache/worlds/W.zip");
  model::Modpack stored = DecodeFile(dir + "/meta.vekta");
  EXPECT_EQ(stored.Modloader.Version, "0.15.11");
  // The trimmed id reaches the disk here because the other repairs cause a write anyway. The pack
  // q below has nothing but a padded id.
  EXPECT_EQ(stored.PackID, "padded-id");

  const ino_t before = Inode(dir + "/meta.vekta");
  auto second = loadPackFromDir(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(Inode(dir + "/meta.vekta"), before) << "nothing changed, nothing written";

  // Blanks around the id alone are no reason to write.
  model::Modpack padded = Record("Padded", " id-2 ");
  ASSERT_TRUE(PersistMetaModel(tmp / "q", "x", padded));
  const ino_t q = Inode(tmp / "q/meta.vekta");
  auto loaded = loadPackFromDir(tmp / "q");
  ASSERT_TRUE(loaded);
  // The returned id is trimmed while the file keeps its blanks, so an id read straight from a
  // record has to be trimmed before it is compared.
  EXPECT_EQ(loaded->PackID, "id-2");
  EXPECT_EQ(Inode(tmp / "q/meta.vekta"), q);
  EXPECT_EQ(DecodeFile(tmp / "q/meta.vekta").PackID, " id-2 ");
}

TEST(LoadPack, RecoveryReport) {
  TempDir tmp;
  ASSERT_TRUE(writeMetaRecoveryReport(tmp.path() + " ", " m ", " b ", " N ", " id ", "boom"));
  const std::string text = Slurp(tmp / "meta.recovery.json");
  // The whole text is matched, so the order of the keys and the indent count too. Only the
  // timestamp is left open, ending in Z or in a numeric offset. The values were passed with blanks
  // and must come out trimmed.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"re(\{\n  "timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",\n  "packDir": ")re" +
                       tmp.path() +
                       R"(",\n  "metaPath": "m",\n  "backupPath": "b",\n  "recoveredName": "N",\n  "recoveredPackId": "id",\n  "error": "boom"\n\})")))
      << text;
}

// Gives each test its own root folder. The store itself is shared by the process, so a test calls
// Init before anything else; otherwise it could see the packs of an earlier one.
class Store : public ::testing::Test {
 protected:
  // Returns what loading printed, since skipped folders and failed migrations are reported on
  // stdout and not by a result.
  std::string Init() {
    ::testing::internal::CaptureStdout();
    // The qualified name is needed: a plain Init would find this member function, which takes no
    // argument.
    mine::modload::Init(tmp.path());
    return ::testing::internal::GetCapturedStdout();
  }
  TempDir tmp;
};

TEST_F(Store, InitLoadsEveryFolderAndTheFirstNameWinsADuplicateID) {
  // The folder names settle who keeps same-id: a-first is loaded before b-second, so Alpha stays
  // and Beta's folder is skipped with a printed line.
  model::Modpack a = Record("Alpha", "same-id");
  a.MinecraftVersion = "1.20.1";
  a.PackFingerprint = "ABCDEF";
  a.Modloader.Type = " fabric ";
  ASSERT_TRUE(PersistMetaModel(tmp / "modpacks/a-first", "x", a));
  ASSERT_TRUE(PersistMetaModel(tmp / "modpacks/b-second", "x", Record("Beta", "same-id")));
  model::Modpack c = Record("", "c-id");
  c.PackVersion = "2.0";
  c.ShortDescription = " ";
  c.Description = " long ";
  ASSERT_TRUE(PersistMetaModel(tmp / "modpacks/c-third", "x", c));
  // The file x lies both in the old _datapacks folder and at its new place, so it cannot be moved
  // without overwriting one. The conflict is printed, the other folders still load, and this one
  // adds no pack to the two counted below.
  fs::create_directories(tmp / "modpacks/_datapacks-blocked/_datapacks");
  tmp.Write("modpacks/_datapacks-blocked/_datapacks/x", "legacy");
  tmp.Write("modpacks/_datapacks-blocked/_kxcache/datapacks/x", "new");

  const std::string out = Init();
  EXPECT_EQ(out, "modload.Init: ensure kxcache: cannot migrate x: destination already exists\n"
                 "modload.Init: duplicate pack_id detected; skipping folder: " +
                     tmp / "modpacks/b-second" + " pack_id: same-id\n");
  // Kept until the end of the test, where a blank root must leave this same manager in place.
  auto m = PackManager();
  ASSERT_TRUE(m);
  auto all = AllPacks();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The packs stand in the order of their ids, not of their folders or shown names: c-id comes
  // before same-id, though c-third is the last folder.
  EXPECT_EQ((*all)[0].PackID, "c-id");
  EXPECT_EQ((*all)[0].Name, "c-third") << "a blank name shows the folder";
  EXPECT_EQ((*all)[0].Version, "2.0") << "no game version: the pack version";
  EXPECT_EQ((*all)[0].ShortDescription, "long");
  // Alpha has a game version, so 1.20.1 fills "version" and the pack's own v1.0.0 is given apart.
  // The loader stored as " fabric " is shown trimmed.
  EXPECT_EQ(json::Marshal((*all)[1]),
            R"({"name":"Alpha","version":"1.20.1","packVersion":"v1.0.0","modloader":"fabric","packId":"same-id","catEdit":false})");

  EXPECT_EQ(GetPack(" same-id ")->Folder, tmp / "modpacks/a-first");
  EXPECT_EQ(GetPack("nope").error().message(), "pack nope not found");
  EXPECT_EQ(GetPack(" ").error().message(), "empty packID");
  EXPECT_TRUE(HasPack("c-id"));
  EXPECT_FALSE(HasPack(""));
  // Fingerprints are compared trimmed and without regard to case, so " abcdef " finds the stored
  // ABCDEF.
  ASSERT_TRUE(FindPackByFingerprint(" abcdef "));
  EXPECT_EQ(FindPackByFingerprint(" abcdef ")->PackID, "same-id");
  EXPECT_FALSE(FindPackByFingerprint(" "));

  // A blank root leaves the store as it was.
  ::testing::internal::CaptureStdout();
  mine::modload::Init(" ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "modload.Init: config.Cfg.MinecraftDirectory is empty (call config.Init first)\n");
  EXPECT_EQ(PackManager(), m);
}

TEST_F(Store, RefreshAndAdd) {
  ASSERT_TRUE(PersistMetaModel(tmp / "modpacks/one", "x", Record("One", "one-id")));
  EXPECT_EQ(Init(), "");
  // The record changes on disk while the store still knows the pack as one-id. RefreshPack finds
  // the folder by that old id, reads it again and files the pack under new-id, after which one-id
  // must no longer answer.
  ASSERT_TRUE(PersistMetaModel(tmp / "modpacks/one", "x", Record("One renamed", "new-id")));
  auto r = RefreshPack("one-id");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PackID, "new-id");
  EXPECT_FALSE(HasPack("one-id"));
  EXPECT_EQ(GetPack("new-id")->Modpack.Name, "One renamed");

  // An id belongs to one folder, so a copy that carries new-id is refused. Adding modpacks/one/
  // once more is no clash: the trailing slash does not make it another folder.
  ASSERT_TRUE(PersistMetaModel(tmp / "elsewhere/copy", "x", Record("Copy", "new-id")));
  auto clash = AddPackFromDir(tmp / "elsewhere/copy");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "duplicate pack_id detected: new-id");
  auto same = AddPackFromDir(tmp / "modpacks/one/");
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_TRUE(PersistMetaModel(tmp / "modpacks/two", "x", Record("Two", "two-id")));
  ASSERT_TRUE(AddPackFromDir(tmp / "modpacks/two"));
  EXPECT_EQ(PackManager()->Packs().size(), 2u);

  // A refresh that lands on an id another folder holds.
  ASSERT_TRUE(PersistMetaModel(tmp / "modpacks/two", "x", Record("Two", "new-id")));
  auto dup = RefreshPack("two-id");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate pack_id detected during refresh: new-id");
  // The failed refresh still drops the old entry, as the record on disk no longer carries two-id.
  // The id new-id stays with modpacks/one, so after the error the caller cannot look this pack up
  // by its former id.
  EXPECT_FALSE(HasPack("two-id"));
}

}  // namespace
}  // namespace kx::mine::modload
