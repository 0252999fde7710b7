// Whole imports into a game root of the test's own: packs created against
// the loader metadata served on loopback, filled from folders, zips and a
// .mrpack whose files come from a loopback Modrinth CDN.
#include <gtest/gtest.h>

#include "backend/addons/config/config.h"
#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/methods/meta_world.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "backend/mine/modload/store.h"
#include "importer_fixture.h"

namespace kx::mine::modload::importer {
namespace {

using namespace testing;
using kx::testing::Sha1Hex;
using kx::testing::Slurp;

struct Report {
  std::string status;
  int percent;
  std::string message;
  json::Value fields;
};

class Importing : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    install::metainstaller::resetFailingBases();
    savedConfig = config::Cfg();
    config::Global().Modify([&](config::Config& c) {
      c.MinecraftDirectory = Root();
      c.MinecraftDefaultSettings.Memory = 0;
    });
    SignedInAs(555);
    env.Set("MODRINTH_API_BASE_URL", mr.base());
    ::testing::internal::CaptureStdout();
    Init(Root());
    (void)::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    config::Global().Modify([&](config::Config& c) { c = savedConfig; });
    install::metainstaller::resetFailingBases();
    IdentityFixture::TearDown();
  }
  std::string Root() const { return tmp / "root"; }

  Result<RunResult> Import(Request req) {
    req.clientTempId = " tmp-1 ";
    auto installer = world.Client(dl, Root());
    return importer::Run(Context::Background(), [this](const std::string& s, const json::Value& f) {
      reports.push_back({s, f["percent"].get<int>(), f.value("message", ""), f});
    }, req, RunDeps{installer, dl});
  }
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.status + " " + std::to_string(r.percent));
    return out;
  }
  std::vector<std::string> PackFolders() const {
    std::vector<std::string> out;
    if (fs::exists(Root() + "/modpacks")) {
      for (const auto& e : fs::directory_iterator(Root() + "/modpacks")) out.push_back(e.path().filename());
    }
    return out;
  }

  modload::testing::MetaWorld world;
  mods::testing::FakeModrinth mr;
  downloader::Manager dl{{.threads = 4, .queueCapacity = 100, .timings = mods::testing::QuickRetries(),
                          .clock = nullptr, .transport = std::make_shared<mods::testing::LoopbackOnly>()}};
  config::Config savedConfig;
  std::vector<Report> reports;
};

TEST_F(Importing, PlainFolderReportsCopiesAndSkips) {
  modload::testing::LogLines logs;
  const std::string src = Folder(tmp, "src", {{"mods/a.jar", "mod a"},
                                              {"mods/hs_err_pid42.log", "jvm crash"},
                                              {"config/pack.png", "kept"},
                                              {"pack.png", "top-level icon"},
                                              {"meta.vekta", "another pack's record"},
                                              {"meta.vekta.lastgood.bak", "its backup"},
                                              {"_kxcache/tmp/x", "cache"},
                                              {"logs/latest.log", "log"},
                                              {"options.txt", "lang:de_de"}});
  auto r = Import({.sourcePath = src, .name = " Imported ", .iconDataUrl = "data:image/png;base64,AAAA",
                   .minecraftVersion = "1.20.1", .modloaderType = "NONE"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"preparing 1", "preparing 1", "preparing 4", "preparing 9",
                                                  "installing 15", "installing 51", "installing 57", "installing 60",
                                                  "installing 62", "installing 95", "completed 100"}));
  EXPECT_EQ(reports[7].message, "Основа сборки готова");
  EXPECT_EQ(reports[8].message, "Копирование файлов сборки");
  EXPECT_EQ(reports.back().message, "Импорт завершён");
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& f = reports[i].fields;
    EXPECT_EQ(f["kind"], "import") << i;
    EXPECT_EQ(f["tempId"], "tmp-1") << i;
    if (i > 0) {
      EXPECT_EQ(f["name"], "Imported") << i;
      EXPECT_EQ(f["version"], "1.20.1") << i;
      EXPECT_EQ(f["modloader"], "none") << i;
    }
  }
  EXPECT_FALSE(reports[0].fields.contains("name"));
  EXPECT_EQ(reports.back().fields["packId"], r->packID);
  EXPECT_EQ(reports.back().fields["mode"], "import_pack");
  EXPECT_EQ(logs.Count("[importer] pack " + r->packID + ": set icon failed"), 1);

  EXPECT_EQ(Slurp(r->dir + "/mods/a.jar"), "mod a");
  EXPECT_EQ(Slurp(r->dir + "/config/pack.png"), "kept");
  EXPECT_EQ(Slurp(r->dir + "/options.txt"), "lang:de_de");
  for (const char* gone : {"mods/hs_err_pid42.log", "pack.png", "_kxcache/tmp/x", "logs/latest.log"}) {
    EXPECT_FALSE(fs::exists(r->dir + "/" + gone)) << gone;
  }
  // The store keeps a backup of its own under that name.
  if (fs::exists(r->dir + "/meta.vekta.lastgood.bak")) {
    EXPECT_NE(Slurp(r->dir + "/meta.vekta.lastgood.bak"), "its backup");
  }
  auto stored = GetPack(r->packID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Modpack.PackID, r->packID) << "the source's record did not replace the new one";
  EXPECT_EQ(stored->Modpack.Name, "Imported");
  auto fp = SyncModsAndComputeFingerprint(Context::Background(), r->dir);
  ASSERT_TRUE(fp);
  EXPECT_EQ(stored->Modpack.PackFingerprint, *fp);
}

TEST_F(Importing, NothingToCopyDeletesThePack) {
  auto zip = Zip(tmp, "inst.zip", {{"mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"}]})"},
                                   {".minecraft/logs/latest.log", "log"},
                                   {".minecraft/crash-reports/c.txt", "crash"}});
  auto preview = Detect(zip);
  ASSERT_TRUE(preview) << preview.error().message();
  auto r = Import({.sourcePath = zip});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "в источнике не нашлось файлов сборки");
  int failed = 0;
  std::string failedID;
  for (const auto& rep : reports) {
    if (rep.status != "failed") continue;
    ++failed;
    failedID = rep.fields.value("packId", "");
    EXPECT_EQ(rep.message, "в источнике не нашлось файлов сборки");
    EXPECT_EQ(rep.percent, 100);
  }
  EXPECT_EQ(failed, 1);
  ASSERT_FALSE(failedID.empty());
  EXPECT_FALSE(HasPack(failedID));
  EXPECT_TRUE(PackFolders().empty()) << PackFolders().front();
}

TEST_F(Importing, RefusalsBeforeAnyPackExists) {
  struct Case {
    Request req;
    std::string error;
  } cases[] = {
      {{.sourcePath = Folder(tmp, "noversion", {{"mods/a.jar", "x"}})},
       "не удалось определить версию Minecraft — выберите её вручную"},
      {{.sourcePath = Zip(tmp, "cf.zip", {{"manifest.json", R"({"manifestType":"minecraftModpack","minecraft":{"version":"1.20.1"}})"}}),
        .modloaderType = "vanilla"},
       "импорт CurseForge-сборок пока не поддерживается"},
      {{.sourcePath = Folder(tmp, "opts", {{"options.txt", "x"}}), .minecraftVersion = "1.20.1", .modloaderType = "optifine"},
       "подбор версии optifine для Minecraft 1.20.1: unsupported loaderType: \"optifine\""},
  };
  for (const auto& c : cases) {
    reports.clear();
    auto r = Import(c.req);
    ASSERT_FALSE(r) << c.req.sourcePath;
    EXPECT_EQ(r.error().message(), c.error);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, "failed");
    EXPECT_FALSE(reports.back().fields.contains("packId"));
  }
  EXPECT_TRUE(PackFolders().empty());
}

TEST(LoaderVersionChoice, RecommendedThenLatestReleaseThenFirst) {
  using V = methods::ModloaderVersionInfo;
  EXPECT_EQ(pickLoaderVersion({{.Version = "3"}, {.Version = "2", .LatestRelease = true}, {.Version = "1", .Recommended = true}}), "1");
  EXPECT_EQ(pickLoaderVersion({{.Version = "3"}, {.Version = "2", .LatestRelease = true}}), "2");
  EXPECT_EQ(pickLoaderVersion({V{.Version = "3"}, V{.Version = "2"}}), "3");
  EXPECT_EQ(pickLoaderVersion({}), "");
}

TEST(SkippedNames, Table) {
  struct Case {
    const char* rel;
    bool skip;
  } cases[] = {{"logs/latest.log", true},        {"Crash-Reports/x", true},    {"versions/1.20/x.jar", true},
               {"mods/a.jar", false},            {"pack.png", true},           {"config/pack.png", false},
               {"mods/hs_err_pid42.log", true},  {"hs_err_x.txt", false},      {"instance.cfg", true},
               {"sub/instance.cfg", false},      {"meta.vekta", true},         {"meta.vekta.broken-20240101", true},
               {"meta-updated-1.vekta", true},   {"_kxcache/imports/a", true}, {"config/meta.vekta", false},
               {".DS_Store", true}};
  for (const auto& c : cases) EXPECT_EQ(shouldSkipImportRel(c.rel), c.skip) << c.rel;
}

TEST_F(Importing, MrpackEndToEnd) {
  const std::string jar = "a jar's bytes";
  mr.Project("PRJ", "Some Mod");
  auto& v = mr.Version("PRJ", "VER", "a.jar", jar);
  json::Value index = {{"formatVersion", 1},
                       {"name", "Remote Pack"},
                       {"dependencies", {{"minecraft", "1.20.1"}}},
                       {"files",
                        {{{"path", "mods/a.jar"},
                          {"hashes", {{"sha1", Sha1Hex(jar)}}},
                          {"downloads", {v.Files[0].URL}},
                          {"fileSize", jar.size()}}}}};
  auto archive = Zip(tmp, "Remote.mrpack", {{"modrinth.index.json", index.dump()}, {"overrides/config/c.txt", "cfg"}});
  auto r = Import({.sourcePath = archive});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(reports[8].message, "Скачивание модов сборки (Modrinth)");
  EXPECT_EQ(Slurp(r->dir + "/mods/a.jar"), jar);
  EXPECT_EQ(Slurp(r->dir + "/config/c.txt"), "cfg");
  auto stored = GetPack(r->packID);
  ASSERT_TRUE(stored);
  const auto& m = stored->Modpack;
  EXPECT_EQ(m.Name, "Remote Pack");
  ASSERT_EQ(m.Artifacts.size(), 1u);
  EXPECT_EQ(m.Artifacts[0].ID, "artifact-mrpack-Remote");
  EXPECT_EQ(m.Artifacts[0].Size, static_cast<std::int64_t>(Slurp(archive).size()));
  EXPECT_TRUE(fs::exists(r->dir + "/" + m.Artifacts[0].Path));
  bool recorded = false;
  for (const auto& f : m.Files) recorded = recorded || (f.Path == "mods/a.jar" && f.ArtifactID == "artifact-mrpack-Remote");
  EXPECT_TRUE(recorded);
  auto fp = SyncModsAndComputeFingerprint(Context::Background(), r->dir);
  ASSERT_TRUE(fp);
  EXPECT_EQ(m.PackFingerprint, *fp);
}

}  // namespace
}  // namespace kx::mine::modload::importer
