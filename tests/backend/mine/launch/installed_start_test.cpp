// Versions that are not on disk yet: the launch installs them from loopback
// fakes of the loader-meta server, Mojang's hosts and a Maven repository,
// then starts them on this machine's JVM. One modern version and one from
// before 1.6 (no main class, the "pre-1.6" asset index, LWJGL 2 natives).
#include <gtest/gtest.h>

#include "installed_fixture.h"

namespace kx::mine {
namespace {

using namespace testing;

class InstalledStart : public InstalledVersionsFixture {};

TEST_F(InstalledStart, ModernAndPre16VersionsInstallAndStart) {
  std::string modern = Slurp(mi::testing::BuildJavaJar("modern-game", "kx.Game", printer("kx", "Game"), false));
  serve("1.20.1", "kx.Game", "5",
        Json::array({{{"name", "kx:game:1"}, {"downloads", {{"artifact", artifact("kx/game/1/game-1.jar", modern)}}}}}),
        {{"arguments", {{"jvm", {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}},
                        {"game", {"--username", "${auth_player_name}"}}}}},
        17);
  std::string old = Slurp(mi::testing::BuildJavaJar("old-game", "net.minecraft.client.Minecraft",
                                                    printer("net.minecraft.client", "Minecraft"), false));
  std::string nativesPath = tmp / "lwjgl-natives.jar";
  // The entry need not be a real library: the printer only asks whether the file exists and never
  // loads it.
  mi::testing::WriteZip(tmp, nativesPath, {{"liblwjgl64.so", "native"}, {"META-INF/MANIFEST.MF", "x"}});
  std::string natives = Slurp(nativesPath);
  // The main class is empty and no JVM options are given, so the launch has to find
  // net.minecraft.client.Minecraft and set java.library.path by itself. The expected line "GAME
  // Minecraft ... natives=true" proves both.
  serve("c0.30", "", "pre-1.6",
        Json::array({{{"name", "net.minecraft:old-game:1"},
                      {"downloads", {{"artifact", artifact("net/minecraft/old-game/1/old-game-1.jar", old)}}}},
                     {{"name", "org.lwjgl.lwjgl:lwjgl-platform:2.9.0"},
                      {"natives", {{"linux", "natives-linux"}}},
                      {"downloads",
                       {{"classifiers",
                         {{"natives-linux",
                           artifact("org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar",
                                    natives)}}}}}}}),
        {{"minecraftArguments", "${auth_player_name} ${auth_session}"}}, 8);
  publishManifest();

  struct Case {
    std::string id, want;
  };
  // The modern version brings no natives jar, so its folder lacks liblwjgl64.so and it reports
  // false. For the old one "${auth_player_name} ${auth_session}" becomes "Steve 0", as the "empty"
  // mode has no session to pass.
  const Case cases[] = {{"1.20.1", "GAME Game --username Steve natives=false"},
                        {"c0.30", "GAME Minecraft Steve 0 natives=true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    mi::testing::LogCapture logs;
    auto st = StartVanillaWithOptions(Context::Background(), c.id, {.Mode = "empty", .Nickname = "Steve"}, launchEnv());
    ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
    // The exact count also fails if the game was started twice or its output was logged twice.
    EXPECT_EQ(logs.Count("[minecraft] " + c.want), 1) << logs.All();
    // The description must be left on disk under the version's own name, which shows that the
    // version was installed and not just run.
    EXPECT_TRUE(std::filesystem::exists(R("versions/" + c.id + "/" + c.id + ".json")));
  }
  // The unpacked natives are expected to stay after the game has ended.
  EXPECT_TRUE(std::filesystem::exists(R("versions/c0.30/natives/liblwjgl64.so")));
}

}  // namespace
}  // namespace kx::mine
