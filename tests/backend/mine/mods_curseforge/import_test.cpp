// Local modpack archives through the importer's Run with the CurseForge
// side the process installs: a CurseForge zip and a .mrpack, both written
// by Python's zipfile, into new packs whose files come from loopback fakes
// of the proxy and of Modrinth's CDN.
#include <gtest/gtest.h>

#include "backend/addons/config/config.h"
#include "backend/addons/downloader/manager.h"
#include "backend/mine/importer/importer_fixture.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/methods/meta_world.h"
#include "backend/mine/modload/mods/curseforge_fake.h"
#include "backend/mine/modload/mods/curseforge_install_fake.h"
#include "backend/mine/modload/mods/local_archives.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "backend/mine/modload/store.h"
#include "platform/http/url.h"

namespace kx::mine::modload::importer {
namespace {

using namespace testing;
using kx::testing::Sha1Hex;
using kx::testing::Sha256Hex;
using kx::testing::Slurp;

// Sends archives through the importer and then checks the files on disk, the stored pack and the
// progress reports. SetUp saves the process-wide config and importer, points both at the temporary
// root and the fakes, and only then calls Init; TearDown puts them back. Import runs one archive
// and keeps that run's reports, whose last entry tells how it ended. The fake proxy knows just the
// projects a test adds, so a file is made unobtainable by leaving it out or altering its record.
// The last test skips the importer and calls the lookup of modpacks by name, with a catalog fake
// of its own.
class LocalArchives : public modload::testing::IdentityFixture {
 protected:
  // The base fixture comes first, and the config is copied before it is modified, or TearDown
  // would restore the test's own values.
  void SetUp() override {
    IdentityFixture::SetUp();
    install::metainstaller::resetFailingBases();
    savedConfig = config::Cfg();
    config::Global().Modify([&](config::Config& c) {
      c.MinecraftDirectory = Root();
      c.MinecraftDefaultSettings.Memory = 0;
    });
    env.Set("MODRINTH_API_BASE_URL", mr.base());
    // The setter hands back the importer it replaces. That one is kept for TearDown, since the
    // setting outlives the fixture.
    savedImporter = SetCurseForgeImporter(CatalogCurseForgeImporter());
    ::testing::internal::CaptureStdout();
    // Runs while stdout is captured, so whatever Init prints stays out of the test's output.
    Init(Root());
    (void)::testing::internal::GetCapturedStdout();
  }
  // Undoes SetUp in reverse order, with the base fixture last. The config is put back as a whole,
  // which also reverts changes made to it during the test.
  void TearDown() override {
    SetCurseForgeImporter(savedImporter);
    config::Global().Modify([&](config::Config& c) { c = savedConfig; });
    install::metainstaller::resetFailingBases();
    IdentityFixture::TearDown();
  }
  std::string Root() const { return tmp / "root"; }

  // Clears the reports first, so reports.back() belongs to this run and not to an earlier import
  // in the same test. The game version and the vanilla loader are fixed, and the archives in this
  // file name the same game version, 1.20.1.
  Result<RunResult> Import(const std::string& source) {
    auto installer = world.Client(dl, Root());
    reports.clear();
    return importer::Run(Context::Background(),
               [this](const std::string& s, const json::Value& f) { reports.push_back({s, f}); },
               Request{.sourcePath = source, .minecraftVersion = "1.20.1", .modloaderType = "vanilla"},
               RunDeps{installer, dl});
  }
  // Builds an archive with one required file, 100/1000, and one optional file, 999/9990. A test
  // decides what happens to each by adding it to the proxy or not.
  std::string CurseForgeZip(const std::string& name) {
    return Zip(tmp, name, {{"manifest.json", R"({"manifestType":"minecraftModpack","name":"CF Pack",
                               "minecraft":{"version":"1.20.1"},"overrides":"overrides","files":[
                               {"projectID":100,"fileID":1000,"required":true},
                               {"projectID":999,"fileID":9990,"required":false}]})"},
                           {"overrides/config/cf.txt", "from the pack"}});
  }

  modload::testing::MetaWorld world;
  mods::testing::FakeModrinth mr;
  mods::testing::FakeInstallProxy proxy;
  // Reads the proxy's address and root while it is constructed, so it has to stay below the proxy
  // in this list.
  mods::testing::CurseForgeOptionsScope scope{{.builtinOrigin = proxy.srv.url(), .proxyRoot = proxy.proxyRoot(),
                                               .siteOrigin = "https://site.test", .transport = nullptr,
                                               .clock = nullptr}};
  downloader::Manager dl{{.threads = 4, .queueCapacity = 100, .timings = mods::testing::QuickRetries(),
                          .clock = nullptr, .transport = std::make_shared<mods::testing::LoopbackOnly>()}};
  config::Config savedConfig;
  std::shared_ptr<CurseForgeImporter> savedImporter;
  // Stage names with their fields, in the order Run reported them; the last is "completed" or
  // "failed".
  std::vector<std::pair<std::string, json::Value>> reports;
};

TEST_F(LocalArchives, CurseForgeZipImportsWithItsFilesAndWarnings) {
  SignedInAs(555);
  // Project 999 is not added, so the optional file can't be had and has to end as a warning.
  proxy.Add(100, 1000, "Alpha", "mod", "alpha.jar", "alpha bytes");
  const std::string zip = CurseForgeZip("cf.zip");
  auto r = Import(zip);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Slurp(r->dir + "/mods/alpha.jar"), "alpha bytes");
  // The "overrides/" prefix is dropped: overrides/config/cf.txt lands at config/cf.txt in the
  // pack.
  EXPECT_EQ(Slurp(r->dir + "/config/cf.txt"), "from the pack");
  // The archive itself is kept in the pack, byte for byte.
  EXPECT_EQ(Slurp(r->dir + "/_kxcache/modpacks/cf.zip"), Slurp(zip));
  auto stored = GetPack(r->packID);
  ASSERT_TRUE(stored);
  const auto& m = stored->Modpack;
  ASSERT_EQ(m.Artifacts.size(), 1u);
  // The id and name come from the archive's file name, not from the manifest: cf.zip gives "cf"
  // although the pack is called "CF Pack". The path is relative to the pack's directory. The whole
  // record is compared, so a change in any field shows up here.
  EXPECT_EQ(m.Artifacts[0], (model::Artifact{.ID = "artifact-cfpack-cf", .Type = "modpack_archive", .Source = "local",
                                             .Name = "cf", .Description = "", .Path = "_kxcache/modpacks/cf.zip",
                                             .SHA256 = Sha256Hex(Slurp(zip)),
                                             .Size = static_cast<std::int64_t>(Slurp(zip).size()), .URL = "",
                                             .Required = true}));
  // Searches by path instead of position, so other entries in the list and their order don't
  // matter. The hash must be that of the bytes served.
  bool alpha = false;
  for (const auto& f : m.Files) {
    alpha = alpha || (f.Path == "mods/alpha.jar" && f.Source == "curseforge" && f.ProjectID == "100" &&
                      f.SHA256 == Sha256Hex("alpha bytes"));
  }
  EXPECT_TRUE(alpha);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, "completed");
  const json::Value& warnings = reports.back().second["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << reports.back().second.dump();
  // Only the start is compared, which names the project and file; the cause follows it.
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with("curseforge file 999/9990 skipped: ")) << warnings.dump();
  // A depth of 0 shows that the import closed every downloader session it opened.
  EXPECT_EQ(dl.SessionDepth(), 0);
}

// A required file the proxy cannot give, or gives other than it said, ends
// the import with its cause, and the half-made pack goes with it: it never
// stands as a pack without that file, or with the file empty.
TEST_F(LocalArchives, ARequiredCurseForgeFileThatCannotBeHadFailsTheImport) {
  SignedInAs(555);
  // This file can be fetched in every case below, so a failure has to come from the second file of
  // the manifest.
  proxy.Add(100, 1000, "Alpha", "mod", "alpha.jar", "alpha bytes");
  // Declared length and hashes, but the bytes served are none.
  proxy.Add(200, 2000, "Empty", "mod", "empty.jar", "").SelectedFile.FileLength = 4096;
  // No length and no hash to check against, and an empty body.
  proxy.Add(300, 3000, "Bare", "mod", "bare.jar", "").SelectedFile.Hashes.clear();
  // Shorter than declared, with no hash.
  auto& cut = proxy.Add(400, 4000, "Cut", "mod", "cut.jar", "cut");
  // Three bytes are served against ten declared. With the hashes cleared, the length alone has to
  // catch it.
  cut.SelectedFile.FileLength = 10;
  cut.SelectedFile.Hashes.clear();
  // Known to the proxy, but its bytes are not there: 404 from every route.
  auto& gone = proxy.Add(500, 5000, "Gone", "mod", "gone.jar", "gone").SelectedFile;
  // The name and link are changed after Add has registered the file, so the proxy still describes
  // it but serves nothing under moved.jar.
  gone.FileName = "moved.jar";
  gone.DownloadURL = proxy.origin() + "/cdn/5000/moved.jar";
  // Each cause is a part of the final message. The Russian ones say how many bytes came in place
  // of how many, as in 3 instead of 10, or that the file received was empty.
  struct Case {
    const char* what;
    std::int64_t project, file;
    const char* cause;
  } cases[] = {
      {"unknown to the proxy", 999, 9990, "project not found"},
      {"an empty 200 for a declared length", 200, 2000, "empty.jar: получено 0 байт вместо 4096"},
      {"an empty 200 with nothing declared", 300, 3000, "bare.jar: получен пустой файл"},
      {"a shorter body than declared", 400, 4000, "cut.jar: получено 3 байт вместо 10"},
      {"a 404 for the file", 500, 5000, "http 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(c.project) + "/" + std::to_string(c.file);
    // Every row writes its own archive, named after the project, with the good file first and the
    // failing one second, both required.
    const std::string zip = Zip(tmp, std::to_string(c.project) + ".zip", {{"manifest.json",
        R"({"manifestType":"minecraftModpack","name":"CF Pack","minecraft":{"version":"1.20.1"},"files":[{"projectID":100,"fileID":1000,"required":true},
            {"projectID":)" + std::to_string(c.project) + R"(,"fileID":)" + std::to_string(c.file) + R"(,"required":true}]})"}});
    // Counted afresh for each row, so the comparison after the import concerns this import alone.
    auto before = AllPacks();
    ASSERT_TRUE(before);
    auto r = Import(zip);
    ASSERT_FALSE(r) << "the import reported success without the file";
    // The message has two layers: first the project and file, such as 400/4000, as not received,
    // then the cause checked next.
    EXPECT_NE(r.error().message().find("файл CurseForge " + id + " не получен: "), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(c.cause), std::string::npos) << r.error().message();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, "failed");
    auto after = AllPacks();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size()) << "the failed import left its pack";
  }
  EXPECT_EQ(dl.SessionDepth(), 0);
}

TEST_F(LocalArchives, WithoutSessionTheCurseForgeZipFailsAndTheMrpackInstalls) {
  const std::string zip = CurseForgeZip("nosession.zip");
  auto cf = Import(zip);
  ASSERT_FALSE(cf);
  // The importer puts its own Russian prefix before the cause; the direct call further down
  // returns the same cause bare.
  EXPECT_EQ(cf.error().message(), "установка CurseForge-сборки: launcher session is missing");
  // The session is checked before the proxy is asked anything.
  EXPECT_EQ(proxy.srv.Requests().size(), 0u);

  const std::string jar = "a jar's bytes";
  mr.Project("PRJ", "Some Mod");
  auto& v = mr.Version("PRJ", "VER", "a.jar", jar);
  // The link, SHA-1 and size all describe the bytes the fake serves, so the download passes its
  // checks. The extra braces around the file entry make "files" an array of one object; without
  // them it would be a plain object.
  json::Value index = {{"formatVersion", 1},
                       {"name", "Remote Pack"},
                       {"dependencies", {{"minecraft", "1.20.1"}}},
                       {"files",
                        {{{"path", "mods/a.jar"},
                          {"hashes", {{"sha1", Sha1Hex(jar)}}},
                          {"downloads", {v.Files[0].URL}},
                          {"fileSize", jar.size()}}}}};
  auto archive = Zip(tmp, "Local.mrpack", {{"modrinth.index.json", index.dump()}});
  auto mrpack = Import(archive);
  ASSERT_TRUE(mrpack) << mrpack.error().message();
  EXPECT_EQ(Slurp(mrpack->dir + "/mods/a.jar"), jar);
  auto stored = GetPack(mrpack->packID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Modpack.Artifacts.size(), 1u);
  // Again the archive's file name counts, "Local", and not the "Remote Pack" of its index.
  EXPECT_EQ(stored->Modpack.Artifacts[0].ID, "artifact-mrpack-Local");

  // Into an existing pack the CurseForge archive is refused before its copy.
  auto refused = mods::InstallLocalManifestArchive(dl, Context::Background(), mrpack->packID, zip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "launcher session is missing");
  EXPECT_FALSE(fs::exists(mrpack->dir + "/_kxcache/modpacks/nosession.zip"));
  EXPECT_EQ(dl.SessionDepth(), 0);
}

TEST_F(LocalArchives, FindModpackMetaByNameMatchesTitles) {
  SignIn("T");
  mods::testing::FakeCurseForgeProxy cf;
  // Takes the place of the fixture's options for this test. The fake is declared before it, so it
  // outlives the options that point at it.
  mods::testing::CurseForgeOptionsScope cfScope{{.builtinOrigin = cf.origin(), .proxyRoot = "",
                                                 .siteOrigin = "https://site.test", .transport = nullptr,
                                                 .clock = nullptr}};
  cf.Answer("classes", 200, R"({"items":[{"id":4471,"type":"modpack","slug":"modpacks","name":"Modpacks"}]})");
  // The fake gives the same four results whatever the query, so each hit below is decided by
  // comparing titles and not by the search.
  cf.Answer("search", 200, R"({"items":[
      {"project_id":1,"title":"All the Mods 9 - To the Sky","summary":"sky"},
      {"project_id":2,"title":"  all   THE mods 9 ","summary":"exact"},
      {"project_id":3,"title":"Better MC [FORGE]","summary":"better"},
      {"project_id":4,"title":"Vault Hunters","summary":"vault"}],"total":4})");
  // The spaces around the text are there to be trimmed; the table expects it without them.
  cf.Answer("project/2/description", 200, R"({"mod_id":2,"description":"  <p>ATM</p> "})");
  cf.Answer("project/1/description", 500, "boom");
  cf.Answer("project/3/description", 404, "{}");
  cf.Answer("project/4/description", 200, R"({"mod_id":4,"description":"vault text"})");
  // In the second row project 2 wins because its title is followed by " - " in the name. Project
  // 1's title merely runs on from that name with " the Sky", which is no separator. "All the Mods"
  // fails for the same reason: " 9" follows it.
  struct Case {
    std::string name;
    std::int64_t hit;  // 0: none
    std::string description;
  } cases[] = {
      {"All The  Mods 9", 2, "<p>ATM</p>"},       // exact, in any case and spacing
      {"all the mods 9 - to", 2, "<p>ATM</p>"},   // the name is a title, a separator and more
      {"All the Mods", 0, ""},                    // followed by no separator anywhere
      {"Better MC", 3, ""},                       // a title with an edition; its description fails
      {"Vault Hunters (Fabric)", 4, "vault text"},  // the name with a loader in parentheses
      {"Vault", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = mods::FindModpackMetaByName(Context::Background(), c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // Finding nothing is a success with an empty hit, so the id is read only when there is one,
    // and 0 stands for none.
    EXPECT_EQ(r->hit ? r->hit->ProjectID : 0, c.hit) << c.name;
    EXPECT_EQ(r->description, c.description) << c.name;
  }
  // Project 2 would also fit this name, as a title followed by a separator, but the exact title of
  // project 1 goes first.
  auto sky = mods::FindModpackMetaByName(Context::Background(), "All the Mods 9 - To the Sky");
  ASSERT_TRUE(sky && sky->hit);
  EXPECT_EQ(sky->hit->ProjectID, 1);
  EXPECT_EQ(sky->description, "") << "a failed description request still gives the hit";
  auto empty = mods::FindModpackMetaByName(Context::Background(), "  ");
  // A blank name is an error, unlike a name that matches nothing.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty modpack name");
  // The first recorded search belongs to the first table row. Its name went out as written,
  // capitals and double space included, so case and spacing are evened out only for the
  // comparison.
  auto q = http::ParseQuery(cf.Queries("search").front()).value_or(http::Values{});
  EXPECT_EQ(q.Get("classId"), "4471");
  EXPECT_EQ(q.Get("q"), "All The  Mods 9");
  EXPECT_EQ(q.Get("page_size"), "10");
}

}  // namespace
}  // namespace kx::mine::modload::importer
