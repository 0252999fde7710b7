#include "backend/mine/arguments.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace kx::mine {
namespace {

vmeta::VersionMeta parseMeta(std::string_view text) {
  vmeta::VersionMeta m;
  auto st = json::Unmarshal(text, m);
  EXPECT_TRUE(st) << text;
  return m;
}

TEST(LaunchArguments, Placeholders) {
  auto m = parseMeta(R"({"id":"v","type":"snapshot","assets":" legacy ","assetIndex":{"id":"","url":""}})");
  struct Case {
    LaunchIdentity id;
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {{}, "${auth_player_name}|${auth_uuid}|${auth_access_token}|${user_type}",
       "Player|00000000000000000000000000000000|0|legacy"},
      {{}, "${auth_session}", "0"},
      {{.UUID = "0a-1b", .AccessToken = "0"}, "${sessionid}", "0"},
      {{.UUID = "0a-1b-2c", .AccessToken = " tok "}, "${auth_session}", "token:tok:0a1b2c"},
      {{.Name = "Alex"}, "${version_name}/${version_type}/${assets_index_name}", "v/snapshot/legacy"},
      {{}, "x${user_properties}y ${unknown", "x${user_properties}y ${unknown"},
      {{}, "${classpath}${natives_directory}", "CPN"},
      {{}, "-D${launcher_name}=${launcher_version} ${resolution_width}x${resolution_height} [${quickPlayPath}]",
       "-DKestrovaLauncher=dev 854x480 []"},
      {{}, "${clientid} ${auth_xuid}", "00000000-0000-0000-0000-000000000000 0"},
      // One pass: a value that looks like a placeholder is not replaced again.
      {{.Name = "${version_name}"}, "${auth_player_name}", "${version_name}"},
  };
  for (const auto& c : cases) {
    auto r = placeholderReplacerValues(&m, "/g", "v", "N", "CP", c.id);
    EXPECT_EQ(r(c.in), c.out) << c.in;
  }
  auto pre = parseMeta(R"({"id":"old","assetIndex":{"id":"PRE-1.6","url":"u"}})");
  EXPECT_EQ(placeholderReplacerValues(&pre, "/g", "old", "", "", {})("${game_assets}"), "/g/assets/virtual/legacy");
  EXPECT_EQ(placeholderReplacerValues(&m, "/g", "v", "", "", {})("${game_assets}"), "/g/assets");
}

TEST(LaunchArguments, JVMAndGameLists) {
  auto id = [](std::string_view s) { return std::string(s); };
  struct Case {
    const char* what;
    const char* meta;
    std::vector<std::string> jvm, game;
  };
  const Case cases[] = {
      {"legacy", R"({"id":"v","minecraftArguments":"  --a  ${x}  "})",
       {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}", "-Dminecraft.launcher.brand=Kestrova",
        "-Dminecraft.launcher.version=1"},
       {"--a", "${x}"}},
      {"modern without class path or library path",
       R"({"id":"v","arguments":{"jvm":["-Da=1"," "],"game":[{"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],"value":["--width","${resolution_width}"]},"--g"]}})",
       {"-Djava.library.path=${natives_directory}", "-Da=1", "-cp", "${classpath}"},
       {"--g"}},
      {"modern with its own", R"({"id":"v","arguments":{"jvm":["--class-path","X","-Djava.library.path=L"],"game":[]}})",
       {"--class-path", "X", "-Djava.library.path=L"},
       {}},
      {"legacy forge tweak twice",
       R"({"id":"v","minecraftArguments":"--username ${p} --tweakClass cpw.mods.fml.common.launcher.FMLTweaker --fml.mcVersion=1.7.10 --launchTarget"})",
       {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}", "-Dminecraft.launcher.brand=Kestrova",
        "-Dminecraft.launcher.version=1"},
       {"--username", "${p}", "--tweakClass", "cpw.mods.fml.common.launcher.FMLTweaker", "--fml.mcVersion=1.7.10",
        "--launchTarget", "--tweakClass", "cpw.mods.fml.common.launcher.FMLTweaker", "--fml.mcVersion=1.7.10"}},
      {"forge extras after modern game args",
       R"({"id":"v","minecraftArguments":"--launchTarget forgeclient --other x","arguments":{"game":["--g"],"jvm":[]}})",
       {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}", "-Dminecraft.launcher.brand=Kestrova",
        "-Dminecraft.launcher.version=1"},
       {"--g", "--launchTarget", "forgeclient"}},
  };
  for (const auto& c : cases) {
    auto m = parseMeta(c.meta);
    EXPECT_EQ(buildJVMArgs(m, id), c.jvm) << c.what;
    EXPECT_EQ(buildGameArgs(&m, id), c.game) << c.what;
  }
  EXPECT_TRUE(buildGameArgs(nullptr, id).empty());
  EXPECT_TRUE(hasAnyPrefix({" -Xmx1G"}, "-Xmx "));
  EXPECT_FALSE(hasAnyPrefix({"-Xmx1G"}, " "));
}

TEST(LaunchArguments, Assembly) {
  struct Case {
    const char* what;
    const char* meta;
    std::vector<std::string> identityJVM;
    std::int64_t pack, setting;
    std::string host;
    std::int64_t port;
    std::string world;
    std::string wantFirstJVM;
    std::vector<std::string> wantGameTail;
    std::string err;
  };
  const Case cases[] = {
      {"pack 128 becomes 256", R"({"id":"1.12.2","mainClass":"M"})", {}, 128, 4096, "", 0, "", "-Xmx256M", {}, ""},
      {"setting when no pack", R"({"id":"1.12.2","mainClass":"M"})", {}, 0, 3000, "", 0, "", "-Xmx3000M", {}, ""},
      {"nothing: 2048", R"({"id":"1.12.2","mainClass":"M"})", {}, 0, 0, "", 0, "", "-Xmx2048M", {}, ""},
      {"own -Xmx kept", R"({"id":"1.12.2","mainClass":"M"})", {"-Xmx1G"}, 4096, 0, "", 0, "", "-Xmx1G", {}, ""},
      {"host without port on quick play", R"({"id":"1.20.4","mainClass":"M"})", {}, 0, 0, "h", 0, "", "-Xmx2048M",
       {}, ""},
      {"quick play multiplayer", R"({"id":"1.21","mainClass":"M"})", {}, 0, 0, " h ", 25565, "", "-Xmx2048M",
       {"--quickPlayMultiplayer", "h:25565"}, ""},
      {"existing quick play kept",
       R"({"id":"1.20.1","mainClass":"M","arguments":{"jvm":[],"game":["--quickPlaySingleplayer","${auth_player_name}"]}})",
       {}, 0, 0, "", 0, "World", "-Xmx2048M", {"--quickPlaySingleplayer", "Steve"}, ""},
      {"old: port alone", R"({"id":"1.8.9","mainClass":"M"})", {}, 0, 0, "", 25570, "W", "-Xmx2048M",
       {"--port", "25570"}, ""},
      {"blank main class with legacy session", R"({"id":"a1","minecraftArguments":"${AUTH_SESSION}"})", {}, 0, 0, "",
       0, "", "-Xmx2048M", {}, ""},
      {"blank main class", R"({"id":"x","mainClass":"  "})", {}, 0, 0, "", 0, "", "", {}, "mainClass is empty in meta for x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseMeta(c.meta);
    LaunchArgsInput in{.meta = &m, .versionRoot = "/g", .versionID = m.id, .nativesDir = "N", .classpath = "CP",
                       .identity = {.Name = "Steve", .JVMArgs = c.identityJVM}, .packMemoryMB = c.pack,
                       .defaultMemoryMB = c.setting, .host = c.host, .port = c.port, .worldName = c.world};
    auto a = assembleLaunchArgs(in);
    if (!c.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->jvm.front(), c.wantFirstJVM);
    std::vector<std::string> tail(a->game.end() - std::min(a->game.size(), c.wantGameTail.size()), a->game.end());
    EXPECT_EQ(tail, c.wantGameTail);
    auto all = a->all();
    EXPECT_EQ(all.size(), a->jvm.size() + 1 + a->game.size());
    EXPECT_EQ(all[a->jvm.size()], a->mainClass);
  }
}

}  // namespace
}  // namespace kx::mine
