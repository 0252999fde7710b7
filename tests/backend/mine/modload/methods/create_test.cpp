// Loader lists, loader installs and pack creation against the published
// loader metadata and Mojang catalog served on loopback.
#include "backend/mine/modload/methods/create.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/addons/config/config.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "meta_world.h"

namespace kx::mine::modload::methods {
namespace {

using namespace kx::mine::modload::testing;

// The fixture joins a loopback catalog, a download manager and the global config. Config and
// failure memory outlive a single test, so both are put back afterwards.
class Create : public IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    // The installer remembers failing servers beyond one test. Clearing that before and after
    // keeps a failure here from steering another test's downloads.
    install::metainstaller::resetFailingBases();
    mgr = std::make_unique<downloader::Manager>(
        downloader::ManagerOptions{.threads = 4, .timings = downloader::testing::FastTimings()});
    // The copy has to be taken before the change below, since the teardown writes it back whole.
    savedConfig = config::Cfg();
    config::Global().Modify([&](config::Config& c) {
      c.MinecraftDirectory = Root();
      // Zero means that no memory default is set, so a created pack falls back to 2048, as checked
      // further down.
      c.MinecraftDefaultSettings.Memory = 0;
    });
  }
  void TearDown() override {
    config::Global().Modify([&](config::Config& c) { c = savedConfig; });
    mgr.reset();
    install::metainstaller::resetFailingBases();
    IdentityFixture::TearDown();
  }
  std::string Root() const { return tmp / "root"; }
  install::metainstaller::Client Installer() { return world.Client(*mgr, Root()); }
  // The output is captured and dropped, since these tests do not check what loading prints.
  void Load() {
    ::testing::internal::CaptureStdout();
    Init(Root());
    ::testing::internal::GetCapturedStdout();
  }

  // Pack "p" for game 1.20.1, loaded into the store; returns its folder.
  std::string LoadedPack() {
    const std::string dir = Root() + "/modpacks/p";
    model::Modpack rec = Record("P", "p");
    rec.MinecraftVersion = "1.20.1";
    // The record must be on disk before the load that follows, because that is how the store comes
    // to know the pack.
    EXPECT_TRUE(PersistMetaModel(dir, "test", rec));
    Load();
    return dir;
  }

  MetaWorld world;
  std::unique_ptr<downloader::Manager> mgr;
  config::Config savedConfig;
};

// The order of the entries is kept, so comparing the result also checks the order in which loaders
// are offered.
std::vector<std::string> Types(const std::vector<ModloaderEntry>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.Type);
  return out;
}

TEST_F(Create, LoaderLists) {
  auto c = Installer();
  const Context bg;
  // Forge and NeoForge are offered only for game versions they support, so 1.14 lists three types
  // here and 1.20.1 five. The padded version is trimmed first.
  EXPECT_EQ(Types(ListAvailableModloaders(bg, c, " 1.14 ").value()),
            (std::vector<std::string>{"vanilla", "fabric", "quilt"}));
  EXPECT_EQ(Types(ListAvailableModloaders(bg, c, "1.20.1").value()),
            (std::vector<std::string>{"vanilla", "fabric", "quilt", "forge", "neoforge"}));
  EXPECT_EQ(ListAvailableModloaders(bg, c, " ").error().message(), "minecraftVersion is required");

  auto quilt = ListAvailableModloaderVersions(bg, c, "1.20.1", " Quilt ");
  ASSERT_TRUE(quilt) << quilt.error().message();
  ASSERT_GT(quilt->size(), 2u);
  // The list runs from newest to oldest, so a beta can come first. It is then the latest version
  // but not the latest release.
  EXPECT_EQ((*quilt)[0].Version, "0.30.1-beta.3");
  EXPECT_EQ((*quilt)[0].Channel, "beta");
  EXPECT_TRUE((*quilt)[0].Latest);
  EXPECT_FALSE((*quilt)[0].LatestRelease);
  EXPECT_EQ((*quilt)[0].ReleaseTime, "2026-08-21T23:52:32+00:00");
  int latestRelease = 0;
  // The list's size stands for "no release found yet", so the loop keeps the first release it
  // meets and the check after it fails if there was none.
  size_t firstRelease = quilt->size();
  for (size_t i = 0; i < quilt->size(); ++i) {
    latestRelease += (*quilt)[i].LatestRelease;
    if ((*quilt)[i].Channel == "release" && firstRelease == quilt->size()) firstRelease = i;
    // The latest mark belongs to the first entry alone, whatever its channel.
    EXPECT_EQ((*quilt)[i].Latest, i == 0);
  }
  EXPECT_EQ(latestRelease, 1);
  ASSERT_LT(firstRelease, quilt->size());
  EXPECT_TRUE((*quilt)[firstRelease].LatestRelease);

  auto neo = ListAvailableModloaderVersions(bg, c, "1.21.1", " NeoForge ");
  ASSERT_TRUE(neo);
  EXPECT_FALSE(neo->empty());
  auto neofabric = ListAvailableModloaderVersions(bg, c, "1.20.1", "neofabric");
  ASSERT_TRUE(neofabric);
  EXPECT_EQ(neofabric->front().Version, "0.19.3") << "neofabric lists Fabric's versions";
  // The type "none" is valid and gives an empty list without an error, while an unknown type such
  // as "optifine" is refused.
  EXPECT_EQ(ListAvailableModloaderVersions(bg, c, "1.20.1", "none")->size(), 0u);
  EXPECT_EQ(ListAvailableModloaderVersions(bg, c, "1.20.1", "optifine").error().message(),
            "unsupported loaderType: \"optifine\"");
  EXPECT_EQ(ListAvailableModloaderVersions(bg, c, "1.20.1", " ").error().message(), "loaderType is required");
}

// The channel comes from words found anywhere in the text, in either letter case: "forced" counts
// as "rc" because it contains those letters. "Release Candidate" must be tested before "release",
// "pre" counts as beta, and a plain number is a release.
TEST(VersionChannel, Table) {
  struct Case {
    const char* version;
    const char* channel;
  } cases[] = {{"", "unknown"},           {"0.15.0-beta.1", "beta"}, {"1.20-pre3", "beta"},
               {"47.1.0-rc1", "rc"},      {"0.16.10", "release"},    {"24w14a-snapshot", "snapshot"},
               {"1.0-alpha", "alpha"},    {" Release Candidate 2", "rc"}, {"forced", "rc"}};
  for (const auto& c : cases) EXPECT_EQ(classifyVersionChannel(c.version), c.channel) << c.version;
}

TEST_F(Create, InstallModloaderThroughTheStore) {
  const std::string dir = LoadedPack();
  auto m = PackManager();
  auto c = Installer();

  // The type is trimmed and put in lower case. "neofabric" installs Fabric's loader, as the
  // version folder shows, but the record keeps the name that was asked for.
  auto st = m->InstallModloader("p", " NeoFabric ", "0.16.10", c);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(install::metainstaller::IsVersionInstalled(dir, "1.20.1-fabric-loader-0.16.10"));
  EXPECT_EQ(GetPack("p")->Modpack.Modloader.Type, "neofabric");
  EXPECT_EQ(GetPack("p")->Modpack.Modloader.Version, "0.16.10");
  // Reading the record from disk shows that the loader was stored there and not only in the
  // store's memory.
  EXPECT_EQ(ReconcileMetaState(dir)->Modloader.Type, "neofabric");

  // "none" is recorded as "vanilla" with an empty version, whatever version is passed, and the
  // plain game version gets installed.
  ASSERT_TRUE(m->InstallModloader("p", "none", "ignored", c));
  EXPECT_EQ(GetPack("p")->Modpack.Modloader, (model::Modloader{"vanilla", "", {}}));
  EXPECT_TRUE(install::metainstaller::IsVersionInstalled(dir, "1.20.1"));

  EXPECT_EQ(m->InstallModloader("p", "optifine", "1", c).error().message(),
            "unsupported modloader type: \"optifine\"");
  // A type with dots in it is not turned away at once like "optifine" but handed to the installer,
  // so the error carries the installer's prefix.
  auto dotted = m->InstallModloader("p", "org.example.loader", "1.0", c);
  ASSERT_FALSE(dotted);
  EXPECT_TRUE(dotted.error().message().starts_with("install modloader via metainstaller: ")) << dotted.error().message();
  EXPECT_NE(dotted.error().message().find("org.example.loader"), std::string::npos) << dotted.error().message();
  EXPECT_EQ(GetPack("p")->Modpack.Modloader.Type, "vanilla") << "a failed install records nothing";
}

TEST_F(Create, InstallModloaderOnAnotherAuthorsPackDownloadsNothing) {
  const std::string dir = Root() + "/modpacks/p";
  model::Modpack rec = Record("P", "p");
  rec.MinecraftVersion = "1.20.1";
  rec.Author = "123";
  ASSERT_TRUE(PersistMetaModel(dir, "test", rec));
  Load();
  // The user differs from the record's author 123, which makes the pack read-only for them.
  SignedInAs(456);
  auto st = PackManager()->InstallModloader("p", "fabric", "0.16.10", Installer());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pack is owned by public_id=123; current user public_id=456; make a copy to edit");
  // No request may reach the server, so ownership has to be checked before the install begins. The
  // text after << is evaluated only on failure, when there is a first request to name.
  EXPECT_TRUE(world.srv.Requests().empty()) << world.srv.Requests().front().path;
  EXPECT_FALSE(install::metainstaller::IsVersionInstalled(dir, "1.20.1-fabric-loader-0.16.10"));
  EXPECT_EQ(GetPack("p")->Modpack.Modloader.Type, "");
}

TEST_F(Create, InstallModloaderKeepsChangesStoredDuringTheInstall) {
  LoadedPack();
  auto c = Installer();
  // The rename lands while the loader downloads.
  world.srv.Handle("GET", "/maven/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar",
                   [](const auto&, auto& w) {
                     // Both changes are stored before the jar is answered, so they fall within the
                     // install and not before or after it.
                     EXPECT_TRUE(SetPackRecommendedRam("p", 3000));
                     EXPECT_TRUE(MutatePack("p", [](model::Modpack& m) {
                       m.Name = "Renamed meanwhile";
                       return Ok();
                     }));
                     // An empty archive is enough here, because the loader is installed but never
                     // started.
                     w.Write(MetaWorld::emptyZip());
                   });
  ASSERT_TRUE(PackManager()->InstallModloader("p", "fabric", "0.16.10", c));
  // The install may set only the loader on the record as it stands at the end. Writing back a copy
  // read at the start would undo the new name and the memory setting.
  const model::Modpack after = GetPack("p")->Modpack;
  EXPECT_EQ(after.Name, "Renamed meanwhile");
  EXPECT_EQ(after.RecommendedRam, 3000);
  EXPECT_EQ(after.Modloader.Type, "fabric");
}

TEST_F(Create, CreationReportsInOrderAndRegistersThePack) {
  SignedInAs(555);
  std::vector<std::string> reports;
  auto progress = [&](const std::string& status, const json::Value& f) {
    reports.push_back(status + " " + f["mode"].get<std::string>() + " " + std::to_string(f["percent"].get<int>()));
    // The first report, at 2 percent, is left out of the check. From the next one on, both id
    // fields must be equal, so a listener may use either.
    if (f["percent"].get<int>() > 2) {
      EXPECT_EQ(f["packId"], f["buildUuid"]);
    }
  };
  // Each padded field is expected back trimmed in the stored record.
  CreatePackRequest req{.Name = " Fresh Pack ", .ShortDescription = " s ", .MinecraftVersion = " 1.20.1 ",
                        .ModloaderType = "none"};
  auto r = CreatePackAndInstallWithProgress(Context::Background(), progress, req, Installer());
  ASSERT_TRUE(r) << r.error().message();
  // The percentages must rise to a single final "completed" at 100, with the mode naming the step
  // under way.
  EXPECT_EQ(reports, (std::vector<std::string>{"preparing create_pack 2", "preparing create_pack 8",
                                               "preparing meta 15", "installing prepare_pack_base 25",
                                               "installing options 85", "installing fingerprint 95",
                                               "completed create_pack 100"}));
  // The blank inside the name becomes an underscore, and the first eight characters of the id
  // follow.
  EXPECT_EQ(r->Dir, Root() + "/modpacks/Fresh_Pack-" + r->PackID.substr(0, 8));
  auto p = GetPack(r->PackID);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Modpack.Modloader, (model::Modloader{"vanilla", "", {}}));
  EXPECT_EQ(p->Modpack.Author, "555");
  EXPECT_EQ(p->Modpack.Name, "Fresh Pack");
  EXPECT_EQ(p->Modpack.ShortDescription, "s");
  EXPECT_EQ(p->Modpack.PackVersion, "v1.0.0");
  // With the configured memory at zero, the built-in 2048 is used.
  EXPECT_EQ(p->Modpack.RecommendedRam, 2048);
  EXPECT_FALSE(p->Modpack.PackFingerprint.empty());
  EXPECT_TRUE(fs::exists(r->Dir + "/options.txt"));
  for (const char* sub : {"mods", "resourcepacks", "shaderpacks", "saves"}) EXPECT_TRUE(fs::is_directory(r->Dir + "/" + sub));
}

// The folder and its record are made before the install and go with its
// failure: a record left there would come back as a pack at the next scan.
TEST_F(Create, AMissingLoaderVersionFailsAndLeavesNoFolder) {
  config::Global().Modify([](config::Config& c) { c.MinecraftDefaultSettings.Memory = 3072; });
  std::vector<std::string> reports;
  std::string failedID, failedMessage;
  auto progress = [&](const std::string& status, const json::Value& f) {
    reports.push_back(status + " " + std::to_string(f["percent"].get<int>()));
    if (status == "failed") {
      // The id is read with a default, so a report without one gives an empty string, which the
      // length check below then catches.
      failedID = f.value("packId", "");
      failedMessage = f["message"];
    }
  };
  auto r = CreatePackAndInstallWithProgress(
      Context::Background(), progress, CreatePackRequest{.MinecraftVersion = "1.20.1", .ModloaderType = "forge"},
      Installer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "modloaderVersion is required for forge");
  // The report at 15 percent belongs to the record step, so the version is found missing only
  // after the folder exists; that makes the removal below a real test.
  EXPECT_EQ(reports, (std::vector<std::string>{"preparing 2", "preparing 8", "preparing 15", "failed 100"}));
  EXPECT_EQ(failedMessage, "modloaderVersion is required for forge");
  // With an empty id the path below would name a folder that never existed, and the check for its
  // absence would pass for no reason.
  ASSERT_EQ(failedID.size(), 36u);
  const std::string dir = Root() + "/modpacks/MyModpack-" + failedID.substr(0, 8);
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
  // Only the new pack's folder is removed; the folder that holds all packs stays.
  EXPECT_TRUE(std::filesystem::exists(Root() + "/modpacks"));

  // The progress callback may be null. The game version is required first, so this fails before
  // any loader is considered.
  auto missing = CreatePackAndInstallWithProgress(Context::Background(), nullptr, CreatePackRequest{}, Installer());
  EXPECT_EQ(missing.error().message(), "minecraftVersion is required");
}

}  // namespace
}  // namespace kx::mine::modload::methods
