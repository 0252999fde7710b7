// Published builds installed in this process, with the fakes selected as
// endpoints: the install's events, its refusals and the world archives.
#include <gtest/gtest.h>

#include "published_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Takes published builds through the full install and checks the event sequence, the files placed,
// the stored record and the requests that reached the fakes. Failure cases edit the record between
// Build and Publish, or put a pack of the user's own in the way. PublishedWorld skips the install
// and calls extractSyncedWorldArchives on a hand-made folder, so that repeated runs over the same
// saves can be compared. The last tests cover the loader names, the download addresses and the
// progress throttle without installing anything.
TEST_F(Published, FabricBuildInstallsThenAnswersAlreadySynced) {
  const model::Modpack rec = Build();
  Publish(rec);
  auto r = Install();
  ASSERT_TRUE(r) << r.error().message();
  const std::string dir = (*r)["dir"];
  EXPECT_EQ((*r)["packId"], kUUID);
  // The folder name is the pack name with its space turned into an underscore, followed by the
  // first eight characters of the UUID.
  EXPECT_EQ(dir, root + "/modpacks/Shared_Pack-3f0c5a52");
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"waiting published_meta", "preparing meta", "installing download",
                                                  "installing install", "installing unpack", "installing unpack",
                                                  "installing overrides", "installing reconcile",
                                                  "completed published_install"}));
  auto ev = Events();
  // The indexes follow the sequence above: 2 is the download, 3 the loader install, 5 the second
  // unpack event and 8 the completion. A new stage in between shifts them.
  EXPECT_EQ(ev[3]["message"], "Установка Fabric 0.16.10");
  EXPECT_EQ(ev[5]["currentFile"], "mods/b.jar");
  EXPECT_EQ(ev[5]["percent"], 0);
  EXPECT_EQ(ev[2]["phase"], "download");
  EXPECT_FALSE(ev[0].contains("packId"));
  EXPECT_EQ(ev[8]["packId"], kUUID);
  EXPECT_GE(api.Hits("/broken/meta.vekta"), 1);
  EXPECT_EQ(api.Hits(std::string("/api/modpacks/") + kUUID + "/meta.vekta"), 1) << "the failed fetch falls back";

  EXPECT_EQ(Slurp(dir + "/mods/a.jar"), "mod a bytes");
  EXPECT_EQ(Slurp(dir + "/mods/b.jar"), "mod b bytes");
  EXPECT_EQ(Slurp(dir + "/config/pack.cfg"), "v1");
  EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "first");
  EXPECT_TRUE(fs::exists(dir + "/options.txt"));
  EXPECT_TRUE(mine::install::metainstaller::IsVersionInstalled(dir, "1.20.1-fabric-loader-0.16.10"));
  auto stored = mine::modload::GetPack(kUUID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Modpack.Author, "200");
  auto fp = mine::modload::SyncModsAndComputeFingerprint(Context::Background(), dir);
  ASSERT_TRUE(fp) << fp.error().message();
  // The fingerprint is computed afresh from the installed folder, so it matches only if the
  // installed content equals what Build wrote to the author's folder.
  EXPECT_EQ(*fp, rec.PackFingerprint);

  // Again: already installed, no file asked for, no download task made.
  ClearEvents();
  // Taken before the second install, so the checks below measure only what that install adds,
  // whatever the first one needed.
  const int fileHits = api.Hits("/modpacks/files/" + shaA + "/a.jar");
  const size_t tasks = mgr->Snapshots().size();
  auto again = Install();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["packId"], kUUID);
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"waiting published_meta", "preparing meta", "completed already_synced"}));
  EXPECT_EQ(api.Hits("/modpacks/files/" + shaA + "/a.jar"), fileHits);
  EXPECT_EQ(mgr->Snapshots().size(), tasks);
  EXPECT_EQ(mgr->SessionDepth(), 0);
}

TEST_F(Published, OverrideArchiveWithoutSourceFailsAtTheEnd) {
  model::Modpack rec = Build();
  // No URL and no artifact id, so nothing can supply this archive. Clearing the worlds as well
  // keeps it the single unresolved file that the message counts.
  rec.Overrides = {{.ID = "lost", .SHA256 = Sha256Hex("x"), .Size = 40}};
  rec.Worlds.clear();
  Publish(rec);
  auto r = Install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "published pack still has 1 unresolved files after server download planning");
  auto seq = Sequence();
  ASSERT_FALSE(seq.empty());
  EXPECT_EQ(seq.back(), "failed published_install");
  EXPECT_EQ(seq[seq.size() - 2], "installing reconcile") << "every stage ran before the final check";
  EXPECT_FALSE(Events().back().contains("packId"));
  EXPECT_TRUE(fs::exists(root + "/modpacks/Shared_Pack-3f0c5a52/mods/a.jar")) << "what was placed stays";
}

// The local pack has the same UUID as the published one but the user as author, where the
// published record says "200". That difference must stop the install before anything is written or
// downloaded.
TEST_F(Published, TheUsersOwnPackIsNotReplacedByAnotherAuthor) {
  model::Modpack rec = Build();
  Publish(rec);
  model::Modpack mine = Record("Mine", kUUID);
  mine.Author = std::to_string(kMe);
  const std::string dir = root + "/modpacks/mine";
  // The local variable mine does not hide the namespace here: a name in front of :: is looked up
  // among namespaces and types only.
  ASSERT_TRUE(mine::modload::PersistMetaModel(dir, "test", mine));
  WriteText(dir + "/mods/own.jar", "my mod");
  Load();
  auto r = Install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("owner_confirmation_required: ")) << r.error().message();
  EXPECT_EQ(Slurp(dir + "/mods/own.jar"), "my mod");
  EXPECT_EQ(mine::modload::GetPack(kUUID)->Modpack.Author, std::to_string(kMe));
  // No request for a.jar means the refusal came before the download stage.
  EXPECT_EQ(api.Hits("/modpacks/files/" + shaA + "/a.jar"), 0);

  // The same rule when the folder is not in the store.
  mine::modload::Init(tmp / "elsewhere");
  EnsureRemotePackRequest req{.BuildUUID = kUUID};
  auto e = ensureLocalPack("", rec, req);
  // The store no longer knows the pack, so the owner has to be found from the record in the
  // folder, and the refused call must leave that record as it was.
  ASSERT_FALSE(e) << e->Pack.Folder << " created=" << e->Created;
  EXPECT_TRUE(e.error().message().starts_with("owner_confirmation_required: "));
  EXPECT_EQ(DecodeFile(dir + "/meta.vekta").Author, std::to_string(kMe));
  // The same call with only this flag changed succeeds. Created stays false because the existing
  // folder is taken over, and its record now names the published author.
  req.AllowOverwriteOwn = true;
  auto ok = ensureLocalPack("", rec, req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->Created);
  EXPECT_EQ(DecodeFile(dir + "/meta.vekta").Author, "200");
}

TEST_F(Published, TheInstallDownloadsAsManyAtOnceAsTheSettingSays) {
  config::Global().Modify([](config::Config& c) { c.DownloadThreads = 2; });
  // Each library download is held until a third runs beside it (which
  // the setting forbids) or for half a second: how many run at once shows.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int now = 0, most = 0, served = 0;
  };
  // Shared with the handler, which lives in the fixture's server and so outlasts this test's body.
  auto g = std::make_shared<Gate>();
  world.srv.HandlePrefix("GET", "/maven/", [g](const auto&, auto& w) {
    {
      std::unique_lock lk(g->mu);
      // Counts the request in and keeps the peak: two overlapping downloads take now to 1, then 2,
      // and most stays at 2 unless a third enters.
      g->most = std::max(g->most, ++g->now);
      g->cv.notify_all();
      // The wait releases the mutex, so other requests can enter and be counted. At a limit of two
      // the predicate never holds and each wait runs its full 500 ms; a third request would end
      // the waits early.
      g->cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return g->now > 2; });
    }
    w.Write(mine::modload::testing::MetaWorld::emptyZip());
    std::lock_guard lk(g->mu);
    --g->now;
    ++g->served;
  });
  const model::Modpack rec = Build();
  Publish(rec);
  auto r = Install();
  ASSERT_TRUE(r) << r.error().message();
  std::lock_guard lk(g->mu);
  // Without more than two downloads in total, a peak of 2 would say nothing about the limit.
  EXPECT_GT(g->served, 2);
  EXPECT_EQ(g->most, 2);
}

// A pack folder whose record lists the world archive "worlds/My World.zip".
class PublishedWorld : public Published {
 protected:
  void SetUp() override {
    Published::SetUp();
    rec = Record("W", "w");
    // The format has spaces around it and must still be read as zip. With no name given, the
    // world's folder is called after the archive, "My World".
    rec.Worlds = {{.Path = rel, .Download = {.Format = " zip "}}};
  }
  // The archive in the pack folder: a world whose level.dat holds level.
  void Archive(const std::string& level) {
    // WorldZip leaves the archive in tmp under a name made from level; this copies it to the path
    // the record lists.
    WorldZip(level);
    WriteText(dir + "/" + rel, Slurp(tmp / ("world-" + level + ".zip")));
  }
  // Once the archive changes, the world in "saves" is replaced by it.
  void ExpectAChangedArchiveReplacesTheWorld() {
    Archive("second");
    ASSERT_TRUE(extractSyncedWorldArchives(dir, rec));
    EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "second");
    EXPECT_FALSE(fs::exists(dir + "/saves/My World/region/r.0.0.mca"));
  }
  const std::string dir = tmp / "game/modpacks/w";
  const std::string rel = "worlds/My World.zip";
  model::Modpack rec;
};

// Running over an unchanged archive must not unpack it again, or the region file written between
// the two calls would be lost.
TEST_F(PublishedWorld, SecondFinishKeepsThePlayersWorld) {
  Archive("first");
  ASSERT_TRUE(extractSyncedWorldArchives(dir, rec));
  EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "first");
  WriteText(dir + "/saves/My World/region/r.0.0.mca", "played");
  ASSERT_TRUE(extractSyncedWorldArchives(dir, rec));
  EXPECT_EQ(Slurp(dir + "/saves/My World/region/r.0.0.mca"), "played");
  ExpectAChangedArchiveReplacesTheWorld();
}

// Here the world is in saves before the first run, so there is no earlier extraction to compare
// with. It is kept on that run and on the next one with the same archive.
TEST_F(PublishedWorld, FirstFinishKeepsAWorldAlreadyInSaves) {
  Archive("first");
  WriteText(dir + "/saves/My World/level.dat", "mine");
  WriteText(dir + "/saves/My World/region/r.0.0.mca", "played");
  ASSERT_TRUE(extractSyncedWorldArchives(dir, rec));
  EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "mine");
  EXPECT_EQ(Slurp(dir + "/saves/My World/region/r.0.0.mca"), "played");
  ASSERT_TRUE(extractSyncedWorldArchives(dir, rec));
  EXPECT_EQ(Slurp(dir + "/saves/My World/level.dat"), "mine");
  // The marker written now makes a later archive change count.
  ExpectAChangedArchiveReplacesTheWorld();
}

TEST(PublishedHelpers, Table) {
  // "NeoForged" is shown as "NeoForge" and the version is trimmed. Without a loader the message
  // names Minecraft, and without a version it ends there.
  model::Modpack neo;
  neo.Modloader = {"NeoForged", " 21.1.1 ", {}};
  EXPECT_EQ(installLoaderMessage(neo), "Установка NeoForge 21.1.1");
  model::Modpack vanilla;
  vanilla.MinecraftVersion = "1.21";
  EXPECT_EQ(installLoaderMessage(vanilla), "Установка Minecraft 1.21");
  EXPECT_EQ(installLoaderMessage(model::Modpack{}), "Установка Minecraft");
  // Three outcomes are told apart: a uid, success with no value for an empty or vanilla type, and
  // an error. A dotted name passes through unchanged. The expected error text names "liteloader",
  // so another "!" row would need its own message.
  struct Case {
    const char* type;
    const char* uid;  // "" none, "!" refused
  } cases[] = {{"", ""}, {"Vanilla", ""}, {"NeoForge", "net.neoforged"}, {"neofabric", "net.fabricmc.fabric-loader"},
               {"quilt", "org.quiltmc.quilt-loader"}, {"forge", "net.minecraftforge"},
               {"com.example.loader", "com.example.loader"}, {"liteloader", "!"}};
  for (const auto& c : cases) {
    auto r = remoteLoaderUID(c.type);
    if (std::string(c.uid) == "!") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "unsupported remote modloader type: \"liteloader\"");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->value_or(""), c.uid) << c.type;
    }
  }
}

TEST_F(Published, SourcesAndThrottle) {
  // The hash is trimmed, and the empty last argument makes the file name come from the path, with
  // its space escaped as %20. A blank hash is no error but gives no address.
  auto url = buildPublishedDownloadSource("mods/my mod.jar", " abc ", "");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->value_or(""), api.url() + "/modpacks/files/abc/my%20mod.jar");
  EXPECT_FALSE(buildPublishedDownloadSource("a", " ", "a")->has_value());
  // A blank UUID is refused before any progress is reported; the callback fails the test if it is
  // ever called.
  EXPECT_EQ(InstallPublishedBuildWithProgress(env, Context::Background(), "  ", 0,
                                              [](const std::string&, const kx::json::Value&) { ADD_FAILURE(); })
                .error()
                .message(),
            "modpackUUID is required");
  // The first call passes at once, then one passes per 300 ms. The refusal at 299 ms must not
  // restart the interval, or the call 1 ms later, at exactly 300, would be refused too.
  progressThrottle t(std::chrono::milliseconds(300), clock);
  EXPECT_TRUE(t.ready());
  EXPECT_FALSE(t.ready());
  clock.Advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(t.ready());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.ready());
}

}  // namespace
}  // namespace kx::server::filesync
