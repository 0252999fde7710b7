// The store's update operations on real pack folders: ownership, a change
// that fails, deletion and its refusals, concurrent changes of one pack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/store.h"
#include "core/files.h"
#include "identity_fixture.h"
#include "pack_fixture.h"

namespace kx::mine::modload {
namespace {

using namespace testing;

class StoreUpdate : public IdentityFixture {
 protected:
  // A pack folder under the root's "modpacks"; returns its folder.
  std::string MakePack(const std::string& folder, model::Modpack m) {
    const std::string dir = tmp / ("root/modpacks/" + folder);
    EXPECT_TRUE(PersistMetaModel(dir, "test", m));
    return dir;
  }
  void Load() {
    ::testing::internal::CaptureStdout();
    Init(tmp / "root");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  model::Modpack Stored(const std::string& id) { return GetPack(id).value_or(Pack{}).Modpack; }
};

TEST_F(StoreUpdate, OwnershipOfANumericAuthor) {
  struct Case {
    const char* name;
    const char* storedAuthor;
    std::int64_t current;  // 0: not signed in
    const char* error;     // "" for success
    const char* author;    // on the record afterwards
  } cases[] = {
      {"another owner", "123", 456,
       "pack is owned by public_id=123; current user public_id=456; make a copy to edit", "123"},
      {"the owner", "123", 123, "", "123"},
      {"unknown user keeps the author", "123", 0, "", "123"},
      {"text author replaced", "abc", 456, "", "456"},
      {"signed number replaced", "-5", 456, "", "456"},
      {"text author, unknown user", "abc", 0, "", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetIdentityCaches();
    velkapi::ClearProfileCache();
    if (c.current > 0) {
      SignedInAs(c.current);
    } else {
      SignIn("");
    }
    model::Modpack rec = Record("Pack", "p1");
    rec.Author = c.storedAuthor;
    const std::string dir = MakePack("p1", rec);
    Load();
    const std::string before = Slurp(dir + "/meta.vekta");
    model::Modpack next = Stored("p1");
    next.Name = "Renamed";
    next.Author = "mine";
    auto st = UpdatePack(next);
    if (*c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(Slurp(dir + "/meta.vekta"), before) << "a refused update writes nothing";
      EXPECT_EQ(Stored("p1").Name, "Pack");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Stored("p1").Author, c.author);
    EXPECT_EQ(Stored("p1").Name, "Renamed");
    auto onDisk = ReconcileMetaState(dir);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->Author, c.author);
    EXPECT_EQ(onDisk->Name, "Renamed");
  }
}

TEST_F(StoreUpdate, AFailingChangeLeavesFileAndStoreAlone) {
  const std::string dir = MakePack("p", Record("Pack", "p"));
  Load();
  const std::string before = Slurp(dir + "/meta.vekta");
  auto st = MutatePack("p", [](model::Modpack& m) -> Status {
    m.Name = "half-done";
    return Fail("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(Slurp(dir + "/meta.vekta"), before);
  EXPECT_EQ(Stored("p").Name, "Pack");

  EXPECT_EQ(MutatePack("p", nullptr).error().message(), "mutate is nil");
  EXPECT_EQ(MutatePack("nope", [](model::Modpack&) { return Ok(); }).error().message(), "pack nope not found");
  // The change function edits a copy: the stored record changes only by
  // the store's own write.
  ASSERT_TRUE(MutatePack(" p ", [](model::Modpack& m) {
    m.ShortDescription = "short";
    return Ok();
  }));
  EXPECT_EQ(Stored("p").ShortDescription, "short");
  EXPECT_EQ(ReconcileMetaState(dir)->ShortDescription, "short");
}

TEST_F(StoreUpdate, UnknownIdsRamAndMissingStore) {
  Load();
  model::Modpack mem = Record("Memory", " mem-id ");
  ASSERT_TRUE(UpdatePack(mem));
  auto p = GetPack("mem-id");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Folder, "");
  EXPECT_EQ(p->Modpack.PackID, "mem-id");
  EXPECT_EQ(Names(tmp / "root/modpacks"), std::vector<std::string>{}) << "a folder-less pack writes nothing";

  const std::string dir = MakePack("r", Record("R", "r"));
  Load();
  ASSERT_TRUE(SetPackRecommendedRam("r", 0));
  ASSERT_TRUE(SetPackRecommendedRam("r", 6144));
  EXPECT_EQ(ReconcileMetaState(dir)->RecommendedRam, 6144);
  EXPECT_EQ(SetPackRecommendedRam("r", -1).error().message(), "recommended ram must be >= 0");
  EXPECT_EQ(SetPackRecommendedRam("x", 1).error().message(), "pack x not found");
}

TEST_F(StoreUpdate, DeleteRefusesWhatIsNotAPackFolderInModpacks) {
  const std::string dir = MakePack("gone", Record("Gone", "gone"));
  tmp.Write("root/modpacks/gone/mods/a.jar", "jar");
  Load();
  // The "modpacks" folder itself and a folder elsewhere, each loaded as
  // a pack.
  auto self = AddPackFromDir(tmp / "root/modpacks");
  ASSERT_TRUE(self);
  const std::string outside = tmp / "outside";
  ASSERT_TRUE(PersistMetaModel(outside, "x", Record("Out", "out")));
  ASSERT_TRUE(AddPackFromDir(outside));

  for (const auto& [id, folder] :
       std::vector<std::pair<std::string, std::string>>{{"out", outside}, {self->PackID, self->Folder}}) {
    auto st = DeletePack(id);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message(), "refuse to delete path outside modpacks: " + folder);
    EXPECT_TRUE(HasPack(id));
  }
  EXPECT_TRUE(fs::exists(outside + "/meta.vekta"));
  EXPECT_TRUE(fs::exists(dir + "/mods/a.jar"));

  ASSERT_TRUE(DeletePack("gone"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(HasPack("gone"));
  EXPECT_EQ(DeletePack("gone").error().message(), "pack gone not found");
}

TEST_F(StoreUpdate, DeleteOpensUpReadOnlyEntriesAndTriesAgain) {
  // Permissions stop only an unprivileged user: the tree is made and
  // removed by "nobody" in a child process.
  const std::string root = tmp / "nobody-root";
  fs::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  std::string out = InFreshChild([&]() -> std::string {
    if (!BecomeNobody()) return "setuid failed";
    const std::string dir = root + "/modpacks/ro";
    if (!PersistMetaModel(dir, "x", Record("RO", "ro"))) return "persist failed";
    fs::create_directories(dir + "/config/locked");
    if (!WriteFile(dir + "/config/locked/a.txt", "x")) return "write failed";
    fs::permissions(dir + "/config/locked", fs::perms::owner_read | fs::perms::owner_exec);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return "the tree was removable at once";
    ::testing::internal::CaptureStdout();
    Init(root);
    ::testing::internal::GetCapturedStdout();
    auto st = DeletePack("ro");
    if (!st) return "delete: " + st.error().message();
    return std::string(fs::exists(dir) ? "still there" : "removed") + (HasPack("ro") ? " stored" : " dropped");
  });
  EXPECT_EQ(out, "removed dropped");
}

TEST_F(StoreUpdate, ConcurrentChangesOfOnePackLoseNothing) {
  const std::string dir = MakePack("c", Record("C", "c"));
  Load();
  constexpr int kEach = 40;
  auto bump = [&](bool ram) {
    for (int i = 0; i < kEach; ++i) {
      auto st = MutatePack("c", [&](model::Modpack& m) {
        if (ram) m.RecommendedRam += 1;
        else m.Files.push_back(model::File{.Type = "file", .Path = "f" + std::to_string(i)});
        return Ok();
      });
      ASSERT_TRUE(st) << st.error().message();
    }
  };
  std::thread a(bump, true), b(bump, false);
  a.join();
  b.join();
  EXPECT_EQ(Stored("c").RecommendedRam, kEach);
  EXPECT_EQ(Stored("c").Files.size(), size_t{kEach});
  auto disk = ReconcileMetaState(dir);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->RecommendedRam, kEach);
  EXPECT_EQ(disk->Files.size(), size_t{kEach});
}

}  // namespace
}  // namespace kx::mine::modload
