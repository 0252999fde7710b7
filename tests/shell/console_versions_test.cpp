// The console's version commands, run through the built executable against
// loopback fakes of Mojang's hosts and Adoptium under their real names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "game_hosts.h"

namespace kx::launcher::testing {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;

class ConsoleVersions : public GameHostsTest {};

TEST_F(ConsoleVersions, AllVersionsBySelector) {
  struct Case {
    std::vector<std::string> args;
    std::string wantOut;
  };
  const Case cases[] = {
      {{"beta"}, "1.20.1\n1.19.4\n"},
      {{"release"}, "1.20.1\n1.19.4\n"},
      {{"TRUE"}, "1.20.1\n1.19.4\n"},  // only the exact word lists everything
      {{"true"}, "23w31a\n1.20.1\n1.19.4\nb1.7.3\nrd-132211\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{"-console", "allversions"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ConsoleRun r = Run(args, "");
    EXPECT_EQ(r.out, c.wantOut) << r.err;
    EXPECT_TRUE(r.LoggedStarting("error:").empty()) << r.err;
  }
  EXPECT_EQ(Hits(manifest), 4);
  EXPECT_TRUE(fs::is_regular_file(GameRoot() + "/cache/mojang/version_manifest.json"));

  // Without a selector the catalog is still fetched first.
  ConsoleRun bare = Run({"-console"}, "allversions\n");
  EXPECT_TRUE(bare.LoggedLine("error: usage: allversions <release|beta>")) << bare.err;
  EXPECT_EQ(bare.out, "> > ");
  EXPECT_EQ(Hits(manifest), 5);
}

// A version laid down earlier (its description in the vanilla root) is
// listed, completed and repaired by the console.
TEST_F(ConsoleVersions, ListCheckAndRepair) {
  const std::string versions = VanillaRoot() + "/versions";
  home.Write(".kestrova/vanilla/versions/1.20.1/1.20.1.json", versionJSON);
  fs::create_directories(versions + "/half-done");  // no description: not installed
  home.Write(".kestrova/vanilla/versions/stray.json", "{}");

  ConsoleRun first = Run({"-console"}, "myversions\ncheckversion 1.20.1\n");
  EXPECT_EQ(first.out, "> 1.20.1\n> Version is installed\n> ") << first.err;
  EXPECT_TRUE(first.LoggedStarting("error:").empty()) << first.err;

  struct File {
    std::string path;
    const Served* served;
  };
  const std::vector<File> files = {
      {versions + "/1.20.1/1.20.1.jar", &clientJar},
      {VanillaRoot() + "/assets/indexes/5.json", &assetIndex},
      {VanillaRoot() + "/assets/log_configs/client-1.12.xml", &logConfig},
      {LibraryPath(logging), &logging},
      {LibraryPath(lwjgl), &lwjgl},
      {LibraryPath(lwjglNatives), &lwjglNatives},
      {VanillaRoot() + "/assets/objects/" + objects[0].sha1.substr(0, 2) + "/" + objects[0].sha1, &objects[0]},
      {VanillaRoot() + "/assets/objects/" + objects[1].sha1.substr(0, 2) + "/" + objects[1].sha1, &objects[1]},
  };
  for (const auto& f : files) {
    EXPECT_EQ(Slurp(f.path), f.served->data) << f.path;
    EXPECT_EQ(Hits(*f.served), 1) << f.path;
  }
  EXPECT_EQ(Hits(osxOnly), 0) << "a library for another system is not fetched";
  const std::string java = GameRoot() + "/java/17/jdk-17.0.9+9-jre/bin/java";
  EXPECT_EQ(::access(java.c_str(), X_OK), 0) << java;
  EXPECT_EQ(Hits(javaArchive), 1);

  // A deleted library and a damaged one are fetched again; good files are not.
  fs::remove(LibraryPath(logging));
  home.Write(".kestrova/vanilla/libraries" + lwjgl.path, "damaged");
  ConsoleRun repair = Run({"-console", "checkversion", "1.20.1"}, "");
  EXPECT_EQ(repair.out, "Version is installed\n") << repair.err;
  EXPECT_EQ(Slurp(LibraryPath(logging)), logging.data);
  EXPECT_EQ(Slurp(LibraryPath(lwjgl)), lwjgl.data);
  EXPECT_EQ(Hits(logging), 2);
  EXPECT_EQ(Hits(lwjgl), 2);
  EXPECT_EQ(Hits(clientJar), 1);
  EXPECT_EQ(Hits(javaArchive), 1) << "the runtime in place is kept";

  // A description that cannot be read: the check's failure comes through
  // "error:" with its prefix, and the prompt goes on.
  home.Write(".kestrova/vanilla/versions/1.20.1/1.20.1.json", "{ not json");
  ConsoleRun broken = Run({"-console"}, "checkversion 1.20.1\nmyversions\n");
  auto errors = broken.LoggedStarting("error: check version: decode meta json: ");
  EXPECT_EQ(errors.size(), 1u) << broken.err;
  EXPECT_EQ(broken.out, "> > 1.20.1\n> ") << "no verdict is printed";
}

TEST_F(ConsoleVersions, CheckingWhatIsNotThere) {
  ConsoleRun r = Run({"-console"}, "checkversion 1.99.9\ncheckversion\nmyversions\n");
  EXPECT_EQ(r.out, "> Version is not installed\n> > > ") << r.err;
  EXPECT_TRUE(r.LoggedLine("error: usage: checkversion <version>")) << r.err;
  EXPECT_EQ(r.LoggedStarting("error:").size(), 1u) << r.err;
}

// installversion through the loader metadata, the way a player gets a
// version: the game's components from the maker's meta server, Mojang's
// description, the client jar, libraries, natives, asset index, logging
// configuration and the Java runtime; then the other commands see it.
TEST_F(ConsoleVersions, InstallVersionEndToEnd) {
  ConsoleRun install = Run({"-console"}, "installversion 1.20.1\nmyversions\n");
  EXPECT_EQ(install.out, "> > 1.20.1\n> ") << install.err;
  EXPECT_TRUE(install.LoggedStarting("error:").empty()) << install.err;
  EXPECT_TRUE(install.LoggedLine("API endpoint: https://api.kestrova.ru")) << install.err;

  const std::string versions = VanillaRoot() + "/versions";
  EXPECT_EQ(Hits(metaGame), 1);
  EXPECT_EQ(Hits(metaLwjgl), 1);
  EXPECT_GE(Hits(manifest), 1);
  EXPECT_GE(Hits(versionFile), 1);
  for (const auto* f : {&clientJar, &logConfig, &assetIndex, &logging, &lwjgl, &lwjglNatives, &javaArchive}) {
    EXPECT_EQ(Hits(*f), 1) << f->url();
  }
  EXPECT_EQ(Hits(osxOnly), 0);
  EXPECT_EQ(Hits(objects[0]) + Hits(objects[1]), 0) << "the console installs without asset objects";

  EXPECT_EQ(Slurp(versions + "/1.20.1/1.20.1.jar"), clientJar.data);
  EXPECT_EQ(Slurp(VanillaRoot() + "/assets/indexes/5.json"), assetIndex.data);
  EXPECT_EQ(Slurp(VanillaRoot() + "/assets/log_configs/client-1.12.xml"), logConfig.data);
  EXPECT_EQ(Slurp(LibraryPath(logging)), logging.data);
  EXPECT_EQ(Slurp(LibraryPath(lwjgl)), lwjgl.data);
  EXPECT_EQ(Slurp(LibraryPath(lwjglNatives)), lwjglNatives.data);
  EXPECT_EQ(Slurp(VanillaRoot() + "/natives/linux-x86_64/liblwjgl.so"), "ELF shared object of lwjgl");
  EXPECT_FALSE(fs::exists(VanillaRoot() + "/natives/linux-x86_64/libsigned.so"));
  EXPECT_TRUE(fs::is_regular_file(versions + "/1.20.1/.kestrova-install-complete"));
  json::Value written;
  ASSERT_TRUE(json::Unmarshal(Slurp(versions + "/1.20.1/1.20.1.json"), written));
  EXPECT_EQ(written["id"], "1.20.1");
  EXPECT_EQ(written["downloads"]["client"]["url"], clientJar.url());
  EXPECT_EQ(written["javaVersion"]["majorVersion"], 17);
  const std::string java = GameRoot() + "/java/17/jdk-17.0.9+9-jre/bin/java";
  ASSERT_EQ(::access(java.c_str(), X_OK), 0) << java;
  EXPECT_NE(Shell("'" + java + "' -version").find("version"), std::string::npos) << "the runtime runs";
  EXPECT_FALSE(fs::exists(GameRoot() + "/versions")) << "nothing beside the vanilla root";

  // The check finds the deleted library, fetches it again and completes
  // the version with its asset objects.
  fs::remove(LibraryPath(lwjgl));
  ConsoleRun check = Run({"-console", "checkversion", "1.20.1"}, "");
  EXPECT_EQ(check.out, "Version is installed\n") << check.err;
  EXPECT_TRUE(check.LoggedLine("Missing file: " + LibraryPath(lwjgl))) << check.err;
  EXPECT_EQ(Slurp(LibraryPath(lwjgl)), lwjgl.data);
  EXPECT_EQ(Hits(lwjgl), 2);
  EXPECT_EQ(Hits(logging), 1);
  EXPECT_EQ(Hits(objects[0]), 1);
  EXPECT_EQ(Hits(objects[1]), 1);

  // Installing again only verifies.
  ConsoleRun again = Run({"-console", "installversion", "1.20.1"}, "");
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.LoggedStarting("error:").empty()) << again.err;
  for (const auto* f : {&clientJar, &logging, &lwjglNatives, &javaArchive}) EXPECT_EQ(Hits(*f), 1) << f->url();
  EXPECT_EQ(Hits(lwjgl), 2);
}

TEST_F(ConsoleVersions, InstallVersionRefusals) {
  ConsoleRun r = Run({"-console"}, "installversion\ninstallversion 9.9.9\nmyversions\n");
  EXPECT_TRUE(r.LoggedLine("error: usage: installversion <version>")) << r.err;
  EXPECT_EQ(r.LoggedStarting("error: install version (prism meta): ").size(), 1u) << r.err;
  EXPECT_EQ(r.out, "> > > > ");
  EXPECT_FALSE(fs::exists(VanillaRoot() + "/versions/9.9.9/.kestrova-install-complete"));

  // Settings that cannot be loaded leave no game root to install into.
  fs::remove_all(home.path() + "/.local/share/kestrova-launcher");
  fs::create_directories(SettingsPath());
  ConsoleRun noRoot = Run({"-console", "installversion", "1.20.1"}, "");
  EXPECT_EQ(noRoot.LoggedStarting("config init: ").size(), 1u) << noRoot.err;
  EXPECT_TRUE(noRoot.LoggedLine("error: config.Cfg.MinecraftDirectory is empty (call config.Init first)"))
      << noRoot.err;
  EXPECT_EQ(Hits(metaGame), 0);
}

}  // namespace
}  // namespace kx::launcher::testing
