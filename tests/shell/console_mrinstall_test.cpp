// "mrinstall" of the built executable, end to end in a private network
// namespace: Modrinth's API and CDN and the maker's API answer from loopback
// fakes under their real names behind a test CA.
#include <gtest/gtest.h>

#include "backend/addons/squeeze/squeeze.h"
#include "backend/mine/modload/meta.h"
#include "backend/model/modpack.h"
#include "game_hosts.h"
#include "hosted_fixture.h"
#include "core/strings.h"
#include "support/digest.h"

namespace kx::launcher::testing {
namespace {

const std::vector<std::string>& MrinstallHosts() {
  static const std::vector<std::string> names = {"api.kestrova.ru", "velkapi.net", "api.modrinth.com",
                                                 "cdn.modrinth.com", "mods.kestrova.ru"};
  return names;
}

class ConsoleMrinstall : public HostedConsoleTest {
 protected:
  ConsoleMrinstall() : HostedConsoleTest(MrinstallHosts()) {}

  void SetUp() override {
    HostedConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* base : {"velkapi.net", "api.kestrova.ru"}) {
      Host(base).Reply("POST", "/user/auth", 200,
                       R"({"status":true,"message":"ok","AccessToken":"acc","LauncherToken":"lt","RefreshToken":"rt"})");
      Host(base).Reply("GET", "/api/profile", 200, R"({"status":true,"user":{"login":"me","public_id":123}})");
    }
  }

  // A project with one Fabric 1.20.1 version whose file is a jar made by
  // the jar tool; returns the jar's bytes.
  std::string Project(const std::string& id, const std::string& slug, const std::string& title,
                      const std::string& deps) {
    const std::string stage = work.path() + "/" + id;
    work.Write(id + "/fabric.mod.json", R"({"id":")" + slug + "\"}");
    Shell("cd " + stage + " && jar --create --file ../" + id + ".jar fabric.mod.json");
    std::string jar = kx::testing::Slurp(work.path() + "/" + id + ".jar");
    const std::string path = "/data/" + id + "/versions/" + id + "v/" + slug + ".jar";
    Host("cdn.modrinth.com").Reply("GET", path, 200, jar);
    const std::string project = R"({"id":")" + id + R"(","slug":")" + slug + R"(","project_type":"mod","title":")" +
                                title + R"(","description":"d","body_url":null,"icon_url":null,)"
                                R"("client_side":"required","server_side":"optional","team":"","game_versions":["1.20.1"],)"
                                R"("loaders":["fabric"]})";
    Host("api.modrinth.com").Reply("GET", "/v2/project/" + id, 200, project);
    Host("api.modrinth.com").Reply("GET", "/v2/project/" + slug, 200, project);
    const std::string versions =
        R"([{"id":")" + id + R"(v","project_id":")" + id + R"(","name":"v","version_number":"1.0","version_type":"release",)"
        R"("featured":false,"date_published":"2024-01-01T00:00:00Z","game_versions":["1.20.1"],"loaders":["fabric"],)"
        R"("files":[{"id":"f","hashes":{"sha1":")" + kx::testing::Sha1Hex(jar) + R"(","sha512":"x"},"url":"https://cdn.modrinth.com)" +
        path + R"(","filename":")" + slug + R"(.jar","primary":true,"size":)" + std::to_string(jar.size()) +
        R"(,"file_type":null}],"dependencies":)" + deps + "}]";
    for (const std::string& key : {id, slug}) {
      Host("api.modrinth.com").Reply("GET", "/v2/project/" + key + "/version", 200, versions);
    }
    return jar;
  }

  kx::testing::TempDir work;
};

TEST_F(ConsoleMrinstall, InstallsTheModAndItsDependency) {
  const std::string packDir = GameRoot() + "/modpacks/p1";
  model::Modpack rec;
  rec.Name = "Pack";
  rec.PackID = "11111111-2222-3333-4444-555555555555";
  rec.PackVersion = "v1.0.0";
  rec.ManifestVersion = 1;
  rec.Author = "123";
  rec.MinecraftVersion = "1.20.1";
  rec.Modloader.Type = "fabric";
  ASSERT_TRUE(mine::modload::PersistMetaModel(packDir, "test", rec));
  const std::string lib = Project("LIBID", "fabric-api", "Fabric API", "[]");
  const std::string mod = Project("MODID", "sodium", "Sodium",
                                  R"([{"version_id":null,"project_id":"LIBID","file_name":null,"dependency_type":"required"}])");
  Host("api.modrinth.com").Reply("GET", "/v2/version/sodium", 404, R"({"error":"not_found"})");

  ConsoleRun signin = Run({"-console", "auth-velkauth", "me@example.com", "pw"}, "");
  ASSERT_EQ(signin.out, "ok\n") << signin.err;
  ConsoleRun r = Run({"-console", "mrinstall", rec.PackID, "sodium", "required"}, "", 120s);
  EXPECT_EQ(r.out, "ok\n") << r.err;

  model::Modpack stored;
  ASSERT_TRUE(squeeze::DecodeInto(packDir + "/meta.vekta", stored, squeeze::SystemOptions()));
  std::map<std::string, model::File> byPath;
  for (const auto& f : stored.Files) byPath[f.Path] = f;
  ASSERT_TRUE(byPath.contains("mods/sodium.jar")) << r.err;
  ASSERT_TRUE(byPath.contains("mods/fabric-api.jar")) << r.err;
  EXPECT_EQ(byPath["mods/sodium.jar"].SHA256, kx::testing::Sha256Hex(mod));
  EXPECT_EQ(byPath["mods/fabric-api.jar"].SHA256, kx::testing::Sha256Hex(lib));
  EXPECT_EQ(byPath["mods/sodium.jar"].ProjectID, "MODID");
  EXPECT_EQ(byPath["mods/sodium.jar"].Source, "modrinth");
  EXPECT_EQ(Host("api.modrinth.com").Hits("/v2/version/sodium"), 1);

  ConsoleRun usage = Run({"-console", "mrinstall", rec.PackID}, "");
  EXPECT_TRUE(usage.LoggedLine("error: usage: mrinstall <packID> <project_or_version_id> [required|all]")) << usage.err;
}


// Modrinth through MODRINTH_API_BASE_URL: a fake whose version lists filter
// by loaders and game versions as Modrinth's do.
TEST_F(ConsoleMrinstall, ChoosesTheReleaseSkipsForgeOnlyAndInstallsAUserPick) {
  extraEnv.push_back("MODRINTH_API_BASE_URL=https://api.modrinth.com/v2/");
  const std::string packDir = GameRoot() + "/modpacks/p2";
  model::Modpack rec;
  rec.Name = "Pack";
  rec.PackID = "22222222-2222-3333-4444-555555555555";
  rec.PackVersion = "v1.0.0";
  rec.ManifestVersion = 1;
  rec.Author = "123";
  rec.MinecraftVersion = "1.20.1";
  rec.Modloader.Type = "fabric";
  ASSERT_TRUE(mine::modload::PersistMetaModel(packDir, "test", rec));
  ConsoleRun signin = Run({"-console", "auth-velkauth", "me@example.com", "pw"}, "");
  ASSERT_EQ(signin.out, "ok\n") << signin.err;

  struct Ver {
    std::string id, project, type, date, loader, deps;
  };
  const std::vector<Ver> all = {
      {"relv", "MOD", "release", "2024-01-01T00:00:00Z", "fabric",
       R"([{"version_id":null,"project_id":"FORGEONLY","file_name":null,"dependency_type":"required"}])"},
      {"betav", "MOD", "beta", "2024-06-01T00:00:00Z", "fabric", "[]"},
      {"forgev", "FORGEONLY", "release", "2024-01-01T00:00:00Z", "forge", "[]"},
  };
  auto versionJSON = [&](const Ver& v) {
    const std::string path = "/data/" + v.project + "/versions/" + v.id + "/" + v.id + ".jar";
    const std::string bytes = "jar bytes of " + v.id;
    Host("cdn.modrinth.com").Reply("GET", path, 200, bytes);
    return R"({"id":")" + v.id + R"(","project_id":")" + v.project + R"(","name":")" + v.id +
           R"(","version_number":")" + v.id + R"(.0","version_type":")" + v.type +
           R"(","featured":false,"date_published":")" + v.date + R"(","game_versions":["1.20.1"],"loaders":[")" +
           v.loader + R"("],"files":[{"id":"f","hashes":{"sha1":")" + kx::testing::Sha1Hex(bytes) +
           R"(","sha512":"x"},"url":"https://cdn.modrinth.com)" + path + R"(","filename":")" + v.id +
           R"(.jar","primary":true,"size":)" + std::to_string(bytes.size()) + R"(,"file_type":null}],"dependencies":)" +
           v.deps + "}";
  };
  std::map<std::string, std::string> byID;
  for (const auto& v : all) byID[v.id] = versionJSON(v);
  auto& api = Host("api.modrinth.com");
  for (const std::string project : {"MOD", "FORGEONLY"}) {
    api.Reply("GET", "/v2/project/" + project, 200,
              R"({"id":")" + project + R"(","slug":")" + project + R"(","project_type":"mod","title":"Title )" +
                  project + R"(","description":"d","team":"","game_versions":["1.20.1"],"loaders":[]})");
    api.Handle("GET", "/v2/project/" + project + "/version", [&, project](const kx::testing::HttpRequest& r, auto& w) {
      const std::string loaders = r.Query("loaders"), games = r.Query("game_versions");
      std::vector<std::string> hits;
      for (const auto& v : all) {
        if (v.project != project) continue;
        if (!loaders.empty() && loaders.find("\"" + v.loader + "\"") == std::string::npos) continue;
        if (!games.empty() && games.find("\"1.20.1\"") == std::string::npos) continue;
        hits.push_back(byID[v.id]);
      }
      w.Write("[" + strings::Join(hits, ",") + "]");
    });
  }
  api.Handle("GET", "/v2/project/MOD/dependencies", [](const auto&, auto& w) { w.Write(R"({"projects":[],"versions":[]})"); });
  for (const auto& v : all) api.Reply("GET", "/v2/version/" + v.id, 200, byID[v.id]);
  api.Reply("GET", "/v2/version/MOD", 404, R"({"error":"not_found"})");

  ConsoleRun r = Run({"-console", "mrinstall", rec.PackID, "MOD", "required"}, "", 120s);
  EXPECT_NE(r.out.find(R"("skipped":[{"projectId":"FORGEONLY","title":"Title FORGEONLY","reason":"no file with matching modloader for this pack; install manually if the author provides one"}])"),
            std::string::npos)
      << r.out << r.err;
  ConsoleRun pick = Run({"-console", "mrinstall", rec.PackID, "forgev", "none"}, "", 120s);
  EXPECT_NE(pick.out.find(R"(installing user-selected file \"forgev.0\" (release) even though it does not match the pack)"),
            std::string::npos)
      << pick.out << pick.err;

  model::Modpack stored;
  ASSERT_TRUE(squeeze::DecodeInto(packDir + "/meta.vekta", stored, squeeze::SystemOptions()));
  std::set<std::string> paths;
  for (const auto& f : stored.Files) paths.insert(f.Path);
  EXPECT_TRUE(paths.contains("mods/relv.jar")) << r.err;
  EXPECT_FALSE(paths.contains("mods/betav.jar"));
  EXPECT_TRUE(paths.contains("mods/forgev.jar")) << pick.err;
}

}  // namespace
}  // namespace kx::launcher::testing
