// Cloning a pack on real folders, as the signed-in user of a loopback API.
#include "backend/mine/modload/methods/clone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/pack_fixture.h"
#include "core/files.h"

namespace kx::mine::modload::methods {
namespace {

using namespace kx::mine::modload::testing;

// A requested name wins once trimmed. Otherwise the source's name gets " copy" unless it ends that
// way already, so " Beta copy " becomes "Beta copy". A blank source name falls back to the last
// part of the folder path, even with a trailing slash.
TEST(CloneName, Table) {
  struct Case {
    const char* requested;
    const char* source;
    const char* folder;
    const char* want;
  } cases[] = {
      {"", "Alpha", "/m/a", "Alpha copy"},
      {"", " Beta copy ", "/m/b", "Beta copy"},
      {"", "Abc", "/m/c", "Abc copy"},
      {"", " ", "/m/Folder-1/", "Folder-1 copy"},
      {" New ", "Alpha", "/m/a", "New"},
      {"", "x copy", "/m/x", "x copy"},
  };
  for (const auto& c : cases) {
    model::Modpack m;
    m.Name = c.source;
    EXPECT_EQ(cloneName(c.requested, m, c.folder), c.want) << c.source;
  }
}

// The tests share one order of steps: sign in where needed, write the source pack to disk, then
// load the store so that it knows the pack.
class Clone : public IdentityFixture {
 protected:
  std::string Root() const { return tmp / "root"; }
  // The record fills fields a clone must drop, such as icon, descriptions, servers and the
  // published flag, next to fields it must keep, such as game version, memory, loader and owner.
  // That way a wrong choice in either direction shows.
  std::string MakeSource() {
    model::Modpack m = Record("Alpha", "src-id");
    m.Author = "777";
    m.Published = true;
    m.Icon = "logo.webp";
    m.Description = "long text";
    m.ShortDescription = "short";
    m.MinecraftVersion = "1.20.1";
    m.RecommendedRam = 4096;
    m.Modloader = {"fabric", "0.16.10", {}};
    m.Owner = model::Owner{.Kind = "organization", .Key = "acme"};
    m.Multiplayer.Name = "srv";
    m.Multiplayer.Servers = {model::MultiplayerServer{.Name = "s", .IP = "1.2.3.4", .Port = 25565}};
    // This is no real digest, so a recomputed fingerprint can be told from a copied one.
    m.PackFingerprint = "abc";
    const std::string dir = Root() + "/modpacks/alpha";
    EXPECT_TRUE(PersistMetaModel(dir, "test", m));
    tmp.Write("root/modpacks/alpha/logo.webp", "icon");
    tmp.Write("root/modpacks/alpha/mods/a.jar", "jar bytes");
    return dir;
  }
  // Loading comes after the source is written, and it must print nothing: the captured output has
  // to be empty.
  void Load() {
    ::testing::internal::CaptureStdout();
    Init(Root());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  std::vector<std::string> ModpackFolders() { return Names(Root() + "/modpacks"); }
};

TEST_F(Clone, CopiesEverythingClearsTheSourcesFieldsAndEntersTheStore) {
  SignedInAs(4242);
  const std::string src = MakeSource();
  Load();
  // The progress messages below are worked out from this count, so the test stops here if it is
  // wrong.
  ASSERT_EQ(countFilesRecursive(src).value_or(-1), 4) << "record, last-good copy, icon, one mod";
  std::vector<std::string> reports;
  CloneRequest req{.SourcePackID = " src-id ", .NewShortDescription = "  ",
                   .Progress = [&](const std::string& stage, int pct, const std::string& msg) {
                     reports.push_back(stage + " " + std::to_string(pct) + " " + msg);
                   }};
  auto copy = ClonePackWithOptions(req);
  ASSERT_TRUE(copy) << copy.error().message();
  // Copying covers 5 to 80 percent, rounded down: after one of four files 5 + 75 * 1/4 = 23.75
  // gives 23, then 42, 61 and 80.
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "prepare 2 Подготовка копии", "copy 5 Копирование файлов...",
                         "copy 23 Копирование файлов (1/4)...", "copy 42 Копирование файлов (2/4)...",
                         "copy 61 Копирование файлов (3/4)...", "copy 80 Копирование файлов (4/4)...",
                         "meta 82 Настройка сборки...", "fingerprint 90 Пересчёт fingerprint...",
                         "refresh 96 Завершение...", "done 100 Готово"}));

  EXPECT_NE(copy->PackID, "src-id");
  // The folder is named after the new name's slug and the first eight characters of the new id, so
  // clones with equal names do not collide.
  EXPECT_EQ(copy->Folder, Root() + "/modpacks/Alpha_copy-" + copy->PackID.substr(0, 8));
  const model::Modpack& m = copy->Modpack;
  EXPECT_EQ(m.PackID, copy->PackID);
  EXPECT_EQ(m.Name, "Alpha copy");
  // The copy belongs to the signed-in user, not to the source's author 777; otherwise that user
  // could not edit it.
  EXPECT_EQ(m.Author, "4242");
  EXPECT_EQ(m.ShortDescription, "");
  EXPECT_EQ(m.Description, "");
  EXPECT_EQ(m.Icon, "");
  EXPECT_FALSE(m.Published);
  EXPECT_EQ(m.Multiplayer, model::Multiplayer{});
  EXPECT_EQ(m.MinecraftVersion, "1.20.1");
  EXPECT_EQ(m.RecommendedRam, 4096);
  EXPECT_EQ(m.Modloader.Type, "fabric");
  EXPECT_EQ(m.PackVersion, "v1.0.0");
  ASSERT_TRUE(m.Owner);
  EXPECT_EQ(m.Owner->Key, "acme");
  EXPECT_TRUE(std::regex_match(m.PackFingerprint, std::regex("[0-9a-f]{64}"))) << m.PackFingerprint;
  EXPECT_NE(m.PackFingerprint, "abc");
  // The list holds the mod alone: the record and its last-good copy are no pack content.
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Path, "mods/a.jar");

  EXPECT_EQ(Slurp(copy->Folder + "/mods/a.jar"), "jar bytes");
  // The icon counts among the four copied files, yet it must not remain in the clone, whose icon
  // field is empty.
  EXPECT_FALSE(fs::exists(copy->Folder + "/logo.webp"));
  EXPECT_EQ(GetPack(copy->PackID)->Folder, copy->Folder);
  EXPECT_EQ(GetPack("src-id")->Modpack.Name, "Alpha") << "the source is only read";
  EXPECT_TRUE(fs::exists(src + "/logo.webp"));

  // A new name whose slug is empty.
  ASSERT_EQ(PackFolderSlug("***"), "");
  // The name "***" leaves nothing for a folder name, so the fixed word "modpack" takes the slug's
  // place before the id.
  auto second = ClonePackWithOptions(CloneRequest{.SourcePackID = "src-id", .NewName = "***"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(baseName(second->Folder), "modpack-" + second->PackID.substr(0, 8));
}

TEST_F(Clone, WithoutAPublicIDNothingIsWritten) {
  MakeSource();
  Load();
  // No user is signed in here. The identity is needed for the author field, and it is settled
  // before the new folder is made, so a failure leaves only "alpha".
  auto r = ClonePackWithOptions(CloneRequest{.SourcePackID = "src-id"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot determine current public_id: empty launcher token");
  EXPECT_EQ(ModpackFolders(), std::vector<std::string>{"alpha"});
  // Still without a user, an unknown id gives "not found": the source is looked up before the
  // identity.
  EXPECT_EQ(ClonePackWithOptions(CloneRequest{.SourcePackID = "nope"}).error().message(), "pack nope not found");
}

TEST_F(Clone, AFailureMidCopyLeavesNoFolder) {
  SignedInAs(7);
  const std::string src = MakeSource();
  Load();
  struct Case {
    const char* name;
    // Each case plants one obstacle in the source. Reading a FIFO without a writer would hang, and
    // following the ".." link from "mods" leads back to the pack folder and would never end.
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a FIFO among the files",
       [&] { ASSERT_EQ(::mkfifo((src + "/mods/b.fifo").c_str(), 0644), 0); },
       "copy " + src + "/mods/b.fifo: not a regular file"},
      {"a link back to an ancestor",
       [&] { fs::create_directory_symlink("..", src + "/mods/loop"); },
       "refuse to copy " + src + "/mods/loop: a link leads back into a folder being copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The obstacle of the previous case has to go, or its error could come first. Removing a
    // missing name does nothing, and removing a link leaves its target alone.
    fs::remove(src + "/mods/b.fifo");
    fs::remove(src + "/mods/loop");
    c.plant();
    auto r = ClonePackWithOptions(CloneRequest{.SourcePackID = "src-id"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The copy had already begun, so an unchanged listing shows that the partial folder was
    // removed again.
    EXPECT_EQ(ModpackFolders(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(PackManager()->Packs().size(), 1u);
  }
}

TEST_F(Clone, LinksAreFollowed) {
  SignedInAs(7);
  const std::string src = MakeSource();
  // The linked folder lies outside the pack and outside the root, so only following the link can
  // bring its contents in.
  tmp.Write("shared/config/x.toml", "shared config");
  fs::create_directory_symlink(tmp / "shared/config", src + "/config");
  Load();
  auto r = ClonePackWithOptions(CloneRequest{.SourcePackID = "src-id", .NewName = "Linked"});
  ASSERT_TRUE(r) << r.error().message();
  // The clone gets a real folder, so later edits in it do not reach the shared one.
  EXPECT_FALSE(fs::is_symlink(r->Folder + "/config"));
  EXPECT_EQ(Slurp(r->Folder + "/config/x.toml"), "shared config");
}

}  // namespace
}  // namespace kx::mine::modload::methods
