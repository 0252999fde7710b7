// playvanilla in the built executable: a version installed by hand under a
// private home, a runtime in the game root's java folder that hands over to
// this machine's JDK, and a game class that says what it was given.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "console_fixture.h"
#include "core/files.h"

namespace kx::launcher::testing {
namespace {

using mine::install::metainstaller::testing::BuildJavaJar;
using mine::install::metainstaller::testing::PlaceJava;
using mine::install::metainstaller::testing::WriteZip;

class ConsolePlay : public ConsoleBinaryTest {};

TEST_F(ConsolePlay, PlayvanillaRunsTheInstalledVersion) {
  const std::string root = home.path() + "/.kestrova";
  const std::string vanilla = root + "/vanilla";
  const std::string id = "1.20.1";
  std::string jar = BuildJavaJar("console-game", "kx.Game", R"(package kx;
public class Game {
  public static void main(String[] a) {
    System.out.println("fake game says " + String.join(" ", a));
  }
}
)",
                                 false);
  std::filesystem::create_directories(vanilla + "/libraries/kx/game/1");
  std::filesystem::copy_file(jar, vanilla + "/libraries/kx/game/1/game-1.jar");
  std::filesystem::create_directories(vanilla + "/versions/" + id);
  WriteZip(home, vanilla + "/versions/" + id + "/" + id + ".jar", {{"client.txt", "x"}});
  ASSERT_TRUE(WriteFile(vanilla + "/versions/" + id + "/" + id + ".json", R"({"id":"1.20.1","type":"release",
    "mainClass":"kx.Game","javaVersion":{"component":"java-runtime-gamma","majorVersion":17},
    "arguments":{"jvm":["-cp","${classpath}"],"game":["--username","${auth_player_name}","--version","${version_name}"]},
    "libraries":[{"name":"kx:game:1","downloads":{"artifact":{"path":"kx/game/1/game-1.jar","sha1":"","size":0,"url":""}}}]})"));
  PlaceJava(root, 17);

  ConsoleRun r = Run({"-console", "playvanilla", id, "empty", "Steve"}, "");
  EXPECT_TRUE(r.status.Success()) << r.status.String() << "\n" << r.err;
  EXPECT_TRUE(r.LoggedLine("[minecraft] fake game says --username Steve --version 1.20.1")) << r.err;
  EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
  EXPECT_EQ(r.LoggedStarting("Starting Minecraft: ").size(), 1u) << r.err;
  EXPECT_TRUE(std::filesystem::exists(root + "/java-17.log"));

  ConsoleRun usage = Run({"-console", "playvanilla", id, "empty"}, "");
  EXPECT_TRUE(usage.LoggedLine("error: usage: playvanilla <version> empty <nickname> [gameDir_or_vanillaDir_or_subdir]"))
      << usage.err;
}

}  // namespace
}  // namespace kx::launcher::testing
