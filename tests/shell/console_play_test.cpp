// playvanilla, playpack and playpacksecure in the built executable: a
// version installed by hand under a private home (in the game root, or in a
// hand-made pack folder), a runtime in the game root's java folder that
// hands over to this machine's JDK, a game class that says what it was
// given and where it runs, and the maker's API bases faked on loopback for
// a maker-service account.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/addons/config/config.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/model/modpack.h"
#include "backend/velkapi/auth/session.h"
#include "hosted_fixture.h"
#include "core/files.h"
#include "core/json.h"
#include "support/env.h"

namespace kx::launcher::testing {
namespace {

using mine::install::metainstaller::testing::BuildJavaJar;
using mine::install::metainstaller::testing::PlaceJava;
using mine::install::metainstaller::testing::WriteZip;

constexpr std::string_view kVersion = "1.20.1";
constexpr std::string_view kPackID = "2c9d6f1e-3b4a-4c5d-8e7f-901a2b3c4d5e";

class ConsolePlay : public HostedConsoleTest {
 protected:
  ConsolePlay() : HostedConsoleTest({"api.kestrova.ru", "velkapi.net"}) {}

  // Version kVersion with its client jar and the game's library under
  // versionRoot, as an install leaves them.
  void installByHand(const std::string& versionRoot) {
    std::string jar = BuildJavaJar("console-game", "kx.Game", R"(package kx;
public class Game {
  public static void main(String[] a) {
    System.out.println("fake game says " + String.join(" ", a) + " cwd=" + System.getProperty("user.dir"));
  }
}
)",
                                   false);
    const std::string id(kVersion);
    std::filesystem::create_directories(versionRoot + "/libraries/kx/game/1");
    std::filesystem::copy_file(jar, versionRoot + "/libraries/kx/game/1/game-1.jar");
    std::filesystem::create_directories(versionRoot + "/versions/" + id);
    WriteZip(home, versionRoot + "/versions/" + id + "/" + id + ".jar", {{"client.txt", "x"}});
    ASSERT_TRUE(WriteFile(versionRoot + "/versions/" + id + "/" + id + ".json", R"({"id":"1.20.1","type":"release",
    "mainClass":"kx.Game","javaVersion":{"component":"java-runtime-gamma","majorVersion":17},
    "arguments":{"jvm":["-cp","${classpath}"],"game":["--username","${auth_player_name}","--version","${version_name}"]},
    "libraries":[{"name":"kx:game:1","downloads":{"artifact":{"path":"kx/game/1/game-1.jar","sha1":"","size":0,"url":""}}}]})"));
  }
};

TEST_F(ConsolePlay, PlayvanillaRunsTheInstalledVersion) {
  const std::string vanilla = GameRoot() + "/vanilla";
  installByHand(vanilla);
  PlaceJava(GameRoot(), 17);
  const std::string id(kVersion);

  ConsoleRun r = Run({"-console", "playvanilla", id, "empty", "Steve"}, "");
  EXPECT_TRUE(r.status.Success()) << r.status.String() << "\n" << r.err;
  EXPECT_TRUE(r.LoggedLine("[minecraft] fake game says --username Steve --version 1.20.1 cwd=" + vanilla)) << r.err;
  EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
  EXPECT_EQ(r.LoggedStarting("Starting Minecraft: ").size(), 1u) << r.err;
  EXPECT_TRUE(std::filesystem::exists(GameRoot() + "/java-17.log"));

  ConsoleRun usage = Run({"-console", "playvanilla", id, "empty"}, "");
  EXPECT_TRUE(usage.LoggedLine("error: usage: playvanilla <version> empty <nickname> [gameDir_or_vanillaDir_or_subdir]"))
      << usage.err;
}

// A plain pack made by hand in the game root's "modpacks": playpack runs
// its game inside the pack folder and ends, the saved game root still names
// the player's folder; playpacksecure with a stored maker-service session
// (its kind by default) resolves the player through the API and gets as
// far as the protected launch, which this system refuses before any
// process starts, and the prompt goes on.
TEST_F(ConsolePlay, PlaypackRunsInThePackFolderAndTheProtectedLaunchIsRefused) {
  const std::string folder = GameRoot() + "/modpacks/Hand Made";
  model::Modpack pack;
  pack.Name = "Hand Made";
  pack.PackID = kPackID;
  pack.MinecraftVersion = kVersion;
  pack.Modloader.Type = "vanilla";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(WriteFile(folder + "/meta.vekta", json::Marshal(pack)));
  installByHand(folder);
  // A pack under "modpacks" keeps its Java runtimes in the game root.
  PlaceJava(GameRoot(), 17);

  ConsoleRun r = Run({"-console", "playpack", std::string(kPackID), "empty", "Steve"}, "");
  EXPECT_TRUE(r.status.Success()) << r.status.String() << "\n" << r.err;
  EXPECT_TRUE(r.LoggedLine("[minecraft] fake game says --username Steve --version 1.20.1 cwd=" + folder)) << r.err;
  EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
  EXPECT_EQ(r.LoggedStarting("Starting Minecraft: ").size(), 1u) << r.err;
  EXPECT_TRUE(std::filesystem::exists(GameRoot() + "/java-17.log"));
  auto saved = ReadFile(SettingsPath());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(nlohmann::json::parse(*saved)["minecraft_directory"], GameRoot());
  EXPECT_FALSE(std::filesystem::exists(GameRoot() + "/versions")) << "the pack's version stays in its folder";

  // The session, where the console finds it without a secret store; both
  // of the maker's bases know its player, whichever the console picks.
  {
    kx::testing::EnvGuard qa;
    qa.Set("KESTROVA_QA", "1");
    auto prev = velkapi::auth::SetSessionStoreRoot(GameRoot());
    velkapi::auth::Session s;
    s.LauncherToken = "launcher-token";
    s.AccessToken = "game-token";
    ASSERT_TRUE(s.Save());
    velkapi::auth::SetSessionStoreRoot(prev);
  }
  for (const char* base : {"api.kestrova.ru", "velkapi.net"}) {
    Host(base).Reply("GET", "/api/profile", 200,
                     R"({"user":{"unofficial":{"id":7,"uuid":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","username":"Velk"}}})");
    Host(base).Reply("POST", "/mine/authserver/validate", 204, "");
  }
  ConsoleRun secure = Run({"-console"}, "playpacksecure " + std::string(kPackID) + "\nconfig-get language\n");
  EXPECT_TRUE(secure.LoggedLine("error: secure_boot is available only on Windows")) << secure.err;
  int profileAsked = 0;
  for (const char* base : {"api.kestrova.ru", "velkapi.net"}) profileAsked += Host(base).Hits("/api/profile");
  EXPECT_GE(profileAsked, 1) << "the player comes from the maker's API";
  EXPECT_EQ(secure.LoggedStarting("velkapi запуск: authlib-injector ").size(), 1u) << secure.err;
  EXPECT_TRUE(secure.LoggedStarting("Starting Minecraft: ").empty()) << secure.err;
  EXPECT_TRUE(secure.LoggedStarting("[minecraft]").empty()) << secure.err;
  EXPECT_EQ(secure.out, "> > ru_RU\n> ");
}

}  // namespace
}  // namespace kx::launcher::testing
