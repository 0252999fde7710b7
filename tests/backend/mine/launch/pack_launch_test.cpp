// A local pack started by id: the store finds its folder, a read-only pack
// is put back to its record, its servers are written, the pack folder is
// the launch's game root (the settings' root never changes), and the
// loader version is installed there
// from loopback fakes of the loader-meta server (the published Fabric
// files for 1.20.1) before this machine's JVM runs the game.
#include "backend/mine/modload/pack_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "backend/mine/crashdiagnostics/service.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/lifecycle.h"
#include "backend/mine/modload/java_settings.h"
#include "backend/mine/modload/store.h"
#include "core/strings.h"
#include "installed_fixture.h"
#include "support/digest.h"
#include "support/node_peer.h"

namespace kx::mine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::string_view kPackID = "5b0e3a52-6c1d-4d7e-9f10-0a1b2c3d4e5f";
constexpr std::string_view kFabricID = "1.20.1-fabric-loader-0.16.10";

// Prints its class, its arguments and the folder it runs in; with a file
// "hold" in that folder it then keeps running until a file "go" appears
// there (five minutes at most), so two games can be seen running at once.
std::string where(const std::string& pkg, const std::string& cls) {
  return "package " + pkg + ";\npublic class " + cls + R"( {
  public static void main(String[] a) throws Exception {
    System.out.println("GAME )" + cls + R"( " + String.join(" ", a) + " cwd=" + System.getProperty("user.dir"));
    if (!new java.io.File("hold").exists()) return;
    long end = System.currentTimeMillis() + 300000;
    while (!new java.io.File("go").exists()) {
      if (System.currentTimeMillis() > end) System.exit(3);
      Thread.sleep(20);
    }
  }
}
)";
}

// "group:artifact:version" as a path in a Maven repository.
std::string mavenPath(const std::string& coord) {
  auto parts = strings::Split(coord, ":");
  return strings::Join(strings::Split(parts[0], "."), "/") + "/" + parts[1] + "/" + parts[2] + "/" + parts[1] + "-" + parts[2] +
         ".jar";
}

class PackLaunch : public InstalledVersionsFixture {
 protected:
  void SetUp() override {
    InstalledVersionsFixture::SetUp();
    std::string game = Slurp(mi::testing::BuildJavaJar("pack-game", "kx.PackGame", where("kx", "PackGame"), false));
    serve("1.20.1", "kx.PackGame", "5",
          Json::array({{{"name", "kx:game:1"}, {"downloads", {{"artifact", artifact("kx/game/1/game-1.jar", game)}}}}}),
          {{"arguments", {{"jvm", {"-cp", "${classpath}"}}, {"game", {"--username", "${auth_player_name}"}}}}}, 17);
    publishManifest();
    // The published loader files, their Maven host moved to loopback; the
    // loader's own jar carries the JDK-built main class under its name.
    std::string knot = Slurp(mi::testing::BuildJavaJar("knot", "net.fabricmc.loader.impl.launch.knot.KnotClient",
                                                       where("net.fabricmc.loader.impl.launch.knot", "KnotClient"),
                                                       false));
    std::string stub = Slurp(mi::testing::BuildJavaJar("stub", "kx.Stub", "package kx;\npublic class Stub {}\n", false));
    for (const std::string rel : {"net.fabricmc.fabric-loader/0.16.10.json", "net.fabricmc.intermediary/1.20.1.json"}) {
      Json j = Json::parse(Slurp(mi::testing::RealMetaDir() + "/" + rel));
      for (auto& lib : j["libraries"]) {
        std::string name = lib["name"];
        std::string url = lib["url"];
        lib["url"] = maven.url("/fabric") + std::string(strings::TrimPrefix(url, "https://maven.fabricmc.net"));
        maven.Serve("/fabric/" + mavenPath(name), strings::HasPrefix(name, "net.fabricmc:fabric-loader:") ? knot : stub);
      }
      meta.Put(rel, j.dump());
      std::string index = rel.substr(0, rel.find('/')) + "/index.json";
      meta.Put(index, Slurp(mi::testing::RealMetaDir() + "/" + index));
    }
    prevGameRoot = config::Cfg().MinecraftDirectory;
  }
  void TearDown() override {
    modload::Init(prevGameRoot.empty() ? tmp.path() : prevGameRoot);
    InstalledVersionsFixture::TearDown();
  }

  // A pack folder under the game root's "modpacks" with its record (the
  // Java runtimes of such a pack are the game folder's).
  std::string writePack(const model::Modpack& m) {
    std::string folder = R("modpacks/" + m.Name);
    fs::create_directories(folder);
    EXPECT_TRUE(WriteFile(folder + "/meta.vekta", kx::json::Marshal(m)));
    return folder;
  }
  static model::Modpack record(std::string name, std::string loader, std::string loaderVersion) {
    model::Modpack m;
    m.Name = std::move(name);
    m.PackID = kPackID;
    m.MinecraftVersion = "1.20.1";
    m.Modloader.Type = std::move(loader);
    m.Modloader.Version = std::move(loaderVersion);
    m.Author = "7";
    return m;
  }
  Status launch(const std::string& id = std::string(kPackID)) {
    modload::Init(root());
    return StartMinePackIDWithOptionsContext(Context::Background(), id, {.Mode = "empty", .Nickname = "Steve"},
                                             launchEnv());
  }

  std::string prevGameRoot;
};

TEST_F(PackLaunch, FabricIsInstalledInThePackFolderOnceAndRunsThere) {
  std::string folder = writePack(record("Fabric Pack", "neofabric", "0.16.10"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const int metaBefore = meta.Total();
    mi::testing::LogCapture logs;
    auto st = launch();
    ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
    EXPECT_EQ(logs.Count("[minecraft] GAME KnotClient --username Steve cwd=" + folder), 1) << logs.All();
    EXPECT_TRUE(fs::exists(folder + "/versions/" + std::string(kFabricID) + "/" + std::string(mi::kInstallMarker)));
    EXPECT_FALSE(fs::exists(R("versions/" + std::string(kFabricID))));
    EXPECT_EQ(config::Cfg().MinecraftDirectory, root());
    if (run == 0) {
      EXPECT_GT(meta.Total(), metaBefore);
    } else {
      EXPECT_EQ(meta.Total(), metaBefore) << "an installed loader asks no meta server";
    }
  }
}

TEST_F(PackLaunch, LoaderTypesWithoutALoaderLaunchThePlainVersion) {
  struct Case {
    std::string type, version;
  };
  const Case cases[] = {{"vanilla", "0.16.10"}, {"none", "0.16.10"}, {"other", "0.16.10"},
                        {"unknownloader", "0.16.10"}, {"fabric", "  "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.version);
    std::string folder = writePack(record("Plain " + c.type + std::to_string(c.version.size()), c.type, c.version));
    mi::testing::LogCapture logs;
    auto st = launch();
    ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
    EXPECT_EQ(logs.Count("[minecraft] GAME PackGame --username Steve cwd=" + folder), 1) << logs.All();
    EXPECT_EQ(meta.Hits("net.fabricmc.fabric-loader/0.16.10.json"), 0);
    fs::remove_all(folder);
  }
}

TEST_F(PackLaunch, ReadOnlyPackIsRepairedAndItsServersListed) {
  const std::string listed = "listed mod bytes";
  model::Modpack m = record("Shared", "vanilla", "");
  model::File f;
  f.Type = "mod";
  f.Path = "mods/listed.jar";
  f.SHA256 = kx::testing::Sha256Hex(listed);
  f.Size = static_cast<std::int64_t>(listed.size());
  f.URL = maven.Serve("/files/listed.jar", listed);
  f.Provision = "direct";
  m.Files.push_back(f);
  m.Multiplayer.Servers.push_back({"Lobby", "lobby.example", 25570, std::nullopt, false});
  std::string folder = writePack(m);
  fs::create_directories(folder + "/mods");
  ASSERT_TRUE(WriteFile(folder + "/mods/stray.jar", "not in the record"));

  mi::testing::LogCapture logs;
  auto st = launch();
  ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
  EXPECT_FALSE(fs::exists(folder + "/mods/stray.jar"));
  EXPECT_EQ(Slurp(folder + "/mods/listed.jar"), listed);
  EXPECT_EQ(maven.Hits("/files/listed.jar"), 1);

  auto dump = kx::testing::RunNodePeer("nbt_peer.js", {"dump", folder + "/servers.dat"});
  ASSERT_TRUE(dump) << dump.error().message();
  // Compounds print as lists of {name, type, value}.
  auto entry = [](const Json& compound, const std::string& name) {
    for (const auto& e : compound["value"])
      if (e["name"] == name) return e;
    return Json();
  };
  Json servers = entry(Json::parse(*dump), "servers")["value"]["value"];
  ASSERT_EQ(servers.size(), 1u) << *dump;
  const Json& first = servers[0];
  EXPECT_EQ(entry(first, "name")["value"], "Lobby") << *dump;
  EXPECT_EQ(entry(first, "ip")["value"], "lobby.example:25570") << *dump;
}

TEST_F(PackLaunch, FailuresLeaveTheGameRootAndInstallNothing) {
  struct Case {
    const char* what;
    std::string game, type, version;
    std::string want;
  };
  const Case cases[] = {
      {"no game version", " ", "fabric", "0.16.10", "pack minecraft_version is empty"},
      {"game version leaves the folder", "../../1.20.1", "fabric", "0.16.10", "pack minecraft_version"},
      {"loader uid names another path", "1.20.1", "net.fabricmc/../../x", "0.16.10", "pack modloader type"},
      {"loader version with a slash", "1.20.1", "fabric", "0.16.10/../../evil", "pack modloader version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model::Modpack m = record("Bad", c.type, c.version);
    m.MinecraftVersion = c.game;
    std::string folder = writePack(m);
    auto st = launch();
    ASSERT_FALSE(st);
    EXPECT_TRUE(strings::HasPrefix(st.error().message(), c.want)) << st.error().message();
    EXPECT_EQ(config::Cfg().MinecraftDirectory, root());
    EXPECT_EQ(meta.Total(), 0);
    EXPECT_FALSE(fs::exists(folder + "/versions"));
    fs::remove_all(folder);
  }
  auto st = launch("  ");
  EXPECT_EQ(st.error().message(), "empty packID");
  st = launch("00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(st);

  // The same refusal at the folder level.
  model::Modpack m = record("Direct", "fabric", "0.16.10");
  m.MinecraftVersion = "";
  auto direct = startModpackAtRootWithOptionsContext(Context::Background(), R("modpacks/none"),
                                                     {.Mode = "empty", .Nickname = "Steve", .Modpack = m}, launchEnv());
  EXPECT_EQ(direct.error().message(), "pack minecraft_version is empty");
  EXPECT_EQ(config::Cfg().MinecraftDirectory, root());
  EXPECT_EQ(startModpackAtRootWithOptionsContext(Context::Background(), " ", {}, launchEnv()).error().message(),
            "empty instanceRoot");
}

// The player's Java settings of the pack reach the JVM: each quoted option
// arrives as one property (the JVM lists its properties as asked), his
// "-Xmx" replaces the launch's memory option, and the runtime he chose runs
// the game instead of the version's own; settings that no longer pass the
// checks stop the launch before any game starts.
TEST_F(PackLaunch, ThePacksJavaSettingsReachTheJVM) {
  std::string folder = writePack(record("Java Pack", "vanilla", ""));
  auto saved =
      modload::WritePackJavaSettings(folder, {"-Xmx700m -XshowSettings:properties \"-Dkx.note=два слова\" -Dkx.other='x y'", "8"});
  ASSERT_TRUE(saved) << saved.error().message();

  mi::testing::LogCapture logs;
  auto st = launch();
  ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
  EXPECT_EQ(logs.Count("[minecraft] GAME PackGame --username Steve cwd=" + folder), 1) << logs.All();
  EXPECT_EQ(logs.Count("kx.note = два слова"), 1) << logs.All();
  EXPECT_EQ(logs.Count("kx.other = x y"), 1) << logs.All();
  const auto session = crashdiagnostics::LastService()->Session();
  EXPECT_TRUE(strings::HasPrefix(session.JavaPath, root() + "/java/8/")) << session.JavaPath;
  const auto& jvm = session.JVMArgs;
  EXPECT_EQ(std::count_if(jvm.begin(), jvm.end(), [](const std::string& a) { return strings::HasPrefix(a, "-Xmx"); }), 1)
      << strings::Join(jvm, " | ");
  EXPECT_NE(std::find(jvm.begin(), jvm.end(), "-Xmx700m"), jvm.end()) << strings::Join(jvm, " | ");

  // Without a runtime of its own the version's Java 17 runs it again.
  ASSERT_TRUE(modload::WritePackJavaSettings(folder, {"", ""}));
  st = launch();
  ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
  EXPECT_TRUE(strings::HasPrefix(crashdiagnostics::LastService()->Session().JavaPath, root() + "/java/17/"));

  ASSERT_TRUE(WriteFile(folder + "/_kxcache/java.json", R"({"args":"-jar /tmp/other.jar","runtime":""})"));
  const int games = logs.Count("[minecraft] GAME");
  st = launch();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("«-jar»"), std::string::npos) << st.error().message();
  EXPECT_EQ(logs.Count("[minecraft] GAME"), games) << "a game started";
}

// A pack and the player's game folder run at the same time: each game is
// installed into and runs in its own root, the crash diagnostics of each
// run name that root's logs, and the settings' root names the player's
// folder throughout.
TEST_F(PackLaunch, PackAndVersionRunAtOnceEachInItsOwnRoot) {
  const std::string folder = writePack(record("Side", "vanilla", ""));
  for (const auto& dir : {folder, root()}) ASSERT_TRUE(WriteFile(dir + "/hold", ""));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> running;  // pack ids of the started games
  SetProcessObserver([&](const ProcessStateEvent& ev) {
    if (ev.Phase != "running") return;
    std::lock_guard lk(mu);
    running.push_back(ev.PackID);
    cv.notify_all();
  });
  auto waitRunning = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::minutes(3), [&] { return running.size() >= n; });
  };
  auto release = [](const std::string& dir) { (void)WriteFile(dir + "/go", ""); };

  mi::testing::LogCapture logs;
  std::future<Status> pack, plain;
  // Whatever fails below, no game is left waiting for its "go".
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaseAll{[&] {
    release(folder);
    release(root());
    if (pack.valid()) pack.wait();
    if (plain.valid()) plain.wait();
    SetProcessObserver(nullptr);
  }};

  pack = std::async(std::launch::async, [&] { return launch(); });
  ASSERT_TRUE(waitRunning(1)) << logs.All();
  EXPECT_EQ(config::Cfg().MinecraftDirectory, root());
  // Started while the pack's game runs: it reads the settings' root.
  plain = std::async(std::launch::async, [&] {
    return StartVanillaWithOptions(Context::Background(), "1.20.1", {.Mode = "empty", .Nickname = "Alex"},
                                   launchEnv());
  });
  ASSERT_TRUE(waitRunning(2)) << logs.All();
  EXPECT_EQ(config::Cfg().MinecraftDirectory, root());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(running, (std::vector<std::string>{std::string(kPackID), ""}));
  }

  release(root());
  Status st = plain.get();
  ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
  EXPECT_EQ(crashdiagnostics::LastService()->Session().LogsDir, root() + "/logs");
  release(folder);
  st = pack.get();
  ASSERT_TRUE(st) << st.error().message() << "\n" << logs.All();
  EXPECT_EQ(crashdiagnostics::LastService()->Session().LogsDir, folder + "/logs");
  EXPECT_EQ(crashdiagnostics::LastService()->Session().InstanceRoot, folder);

  EXPECT_EQ(logs.Count("[minecraft] GAME PackGame --username Steve cwd=" + folder), 1) << logs.All();
  EXPECT_EQ(logs.Count("[minecraft] GAME PackGame --username Alex cwd=" + root()), 1) << logs.All();
  EXPECT_TRUE(fs::exists(folder + "/versions/1.20.1/1.20.1.json"));
  EXPECT_TRUE(fs::exists(root() + "/versions/1.20.1/1.20.1.json"));
  EXPECT_EQ(config::Cfg().MinecraftDirectory, root());
}

TEST(PackLoaderUID, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"forge", "net.minecraftforge"},
      {" NeoForge ", "net.neoforged"},
      {"neoforged", "net.neoforged"},
      {"fabric", "net.fabricmc.fabric-loader"},
      {"neofabric", "net.fabricmc.fabric-loader"},
      {"Quilt", "org.quiltmc.quilt-loader"},
      {"com.example.Loader", "com.example.loader"},
      {"", std::nullopt},
      {"vanilla", std::nullopt},
      {"none", std::nullopt},
      {"other", std::nullopt},
      {"liteloader", std::nullopt},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(packLoaderUID(type), want) << type;
}

}  // namespace
}  // namespace kx::mine
