#include <gtest/gtest.h>

#include <filesystem>

#include "backend/mine/arguments.h"
#include "backend/mine/classpath.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "support/tempdir.h"

namespace kx::mine {
namespace {

using kx::testing::TempDir;

// Reads and parses the description stored under the given id. The checks are EXPECT rather than
// ASSERT because a gtest ASSERT returns without a value, which a function with a result can't do.
// A failed read or parse is therefore recorded, but the caller still gets whatever the struct
// holds and runs on, so later mismatches in the same case may only be a consequence of this first
// failure.
vmeta::VersionMeta realVersion(const std::string& id) {
  vmeta::VersionMeta m;
  std::string data = kx::testing::Slurp(kx::testing::FixturesDir() + "/real/mojang/versions/" + id + ".json");
  EXPECT_FALSE(data.empty()) << id;
  auto st = json::Unmarshal(data, m);
  EXPECT_TRUE(st) << id << ": " << (st ? "" : st.error().message());
  return m;
}

// Lists the regular files under a folder as paths relative to it, so the result can be compared
// without knowing the temporary root. Directories are left out, which means an empty subfolder
// goes unnoticed.
std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  // A missing folder counts as an empty one; the recursive iterator would throw on it. The 1.20.1
  // case expects no natives at all, so it passes whether or not extraction creates the folder.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  // Directory iteration order is unspecified, so the list is sorted here and the expected list is
  // sorted the same way.
  std::sort(out.begin(), out.end());
  return out;
}

// Mojang's own descriptions: the class path, the native archives unpacked
// on Linux x86-64, written out entry by entry.
TEST(LaunchRealVersions, ClasspathAndNatives) {
  // One version with its expected results. Paths are relative to the libraries folder in both
  // lists. A library may appear in both: text2speech 1.10.3 of 1.12.2 puts its plain jar on the
  // class path and has its natives-linux jar unpacked.
  struct Case {
    std::string id;
    std::vector<std::string> classpath;  // under "libraries", before the client jar
    std::vector<std::string> natives;    // archives unpacked, in order
  };
  // The versions cover different ways of shipping natives. In 1.20.1 the natives-linux jars are
  // ordinary class path entries and nothing is unpacked, while the older versions have separate
  // archives to unpack. The aarch_64 epoll jar in the 1.20.1 list is expected too, even for
  // x86-64. Class path entries must stay in this order, since the comparison is between whole
  // vectors.
  const std::vector<Case> cases = {
      {"1.20.1",
       {
         "com/github/oshi/oshi-core/6.2.2/oshi-core-6.2.2.jar",
         "com/google/code/gson/gson/2.10/gson-2.10.jar",
         "com/google/guava/failureaccess/1.0.1/failureaccess-1.0.1.jar",
         "com/google/guava/guava/31.1-jre/guava-31.1-jre.jar",
         "com/ibm/icu/icu4j/71.1/icu4j-71.1.jar",
         "com/mojang/authlib/4.0.43/authlib-4.0.43.jar",
         "com/mojang/blocklist/1.0.10/blocklist-1.0.10.jar",
         "com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar",
         "com/mojang/datafixerupper/6.0.8/datafixerupper-6.0.8.jar",
         "com/mojang/logging/1.1.1/logging-1.1.1.jar",
         "com/mojang/patchy/2.2.10/patchy-2.2.10.jar",
         "com/mojang/text2speech/1.17.9/text2speech-1.17.9.jar",
         "commons-codec/commons-codec/1.15/commons-codec-1.15.jar",
         "commons-io/commons-io/2.11.0/commons-io-2.11.0.jar",
         "commons-logging/commons-logging/1.2/commons-logging-1.2.jar",
         "io/netty/netty-buffer/4.1.82.Final/netty-buffer-4.1.82.Final.jar",
         "io/netty/netty-codec/4.1.82.Final/netty-codec-4.1.82.Final.jar",
         "io/netty/netty-common/4.1.82.Final/netty-common-4.1.82.Final.jar",
         "io/netty/netty-handler/4.1.82.Final/netty-handler-4.1.82.Final.jar",
         "io/netty/netty-resolver/4.1.82.Final/netty-resolver-4.1.82.Final.jar",
         "io/netty/netty-transport-classes-epoll/4.1.82.Final/netty-transport-classes-epoll-4.1.82.Final.jar",
         "io/netty/netty-transport-native-epoll/4.1.82.Final/netty-transport-native-epoll-4.1.82.Final-linux-aarch_64.jar",
         "io/netty/netty-transport-native-epoll/4.1.82.Final/netty-transport-native-epoll-4.1.82.Final-linux-x86_64.jar",
         "io/netty/netty-transport-native-unix-common/4.1.82.Final/netty-transport-native-unix-common-4.1.82.Final.jar",
         "io/netty/netty-transport/4.1.82.Final/netty-transport-4.1.82.Final.jar",
         "it/unimi/dsi/fastutil/8.5.9/fastutil-8.5.9.jar",
         "net/java/dev/jna/jna-platform/5.12.1/jna-platform-5.12.1.jar",
         "net/java/dev/jna/jna/5.12.1/jna-5.12.1.jar",
         "net/sf/jopt-simple/jopt-simple/5.0.4/jopt-simple-5.0.4.jar",
         "org/apache/commons/commons-compress/1.21/commons-compress-1.21.jar",
         "org/apache/commons/commons-lang3/3.12.0/commons-lang3-3.12.0.jar",
         "org/apache/httpcomponents/httpclient/4.5.13/httpclient-4.5.13.jar",
         "org/apache/httpcomponents/httpcore/4.4.15/httpcore-4.4.15.jar",
         "org/apache/logging/log4j/log4j-api/2.19.0/log4j-api-2.19.0.jar",
         "org/apache/logging/log4j/log4j-core/2.19.0/log4j-core-2.19.0.jar",
         "org/apache/logging/log4j/log4j-slf4j2-impl/2.19.0/log4j-slf4j2-impl-2.19.0.jar",
         "org/joml/joml/1.10.5/joml-1.10.5.jar",
         "org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1.jar",
         "org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar",
         "org/lwjgl/lwjgl-jemalloc/3.3.1/lwjgl-jemalloc-3.3.1.jar",
         "org/lwjgl/lwjgl-jemalloc/3.3.1/lwjgl-jemalloc-3.3.1-natives-linux.jar",
         "org/lwjgl/lwjgl-openal/3.3.1/lwjgl-openal-3.3.1.jar",
         "org/lwjgl/lwjgl-openal/3.3.1/lwjgl-openal-3.3.1-natives-linux.jar",
         "org/lwjgl/lwjgl-opengl/3.3.1/lwjgl-opengl-3.3.1.jar",
         "org/lwjgl/lwjgl-opengl/3.3.1/lwjgl-opengl-3.3.1-natives-linux.jar",
         "org/lwjgl/lwjgl-stb/3.3.1/lwjgl-stb-3.3.1.jar",
         "org/lwjgl/lwjgl-stb/3.3.1/lwjgl-stb-3.3.1-natives-linux.jar",
         "org/lwjgl/lwjgl-tinyfd/3.3.1/lwjgl-tinyfd-3.3.1.jar",
         "org/lwjgl/lwjgl-tinyfd/3.3.1/lwjgl-tinyfd-3.3.1-natives-linux.jar",
         "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
         "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
         "org/slf4j/slf4j-api/2.0.1/slf4j-api-2.0.1.jar",
       },
       {
       }},
      {"1.12.2",
       {
         "com/mojang/patchy/1.3.9/patchy-1.3.9.jar",
         "oshi-project/oshi-core/1.1/oshi-core-1.1.jar",
         "net/java/dev/jna/jna/4.4.0/jna-4.4.0.jar",
         "net/java/dev/jna/platform/3.4.0/platform-3.4.0.jar",
         "com/ibm/icu/icu4j-core-mojang/51.2/icu4j-core-mojang-51.2.jar",
         "net/sf/jopt-simple/jopt-simple/5.0.3/jopt-simple-5.0.3.jar",
         "com/paulscode/codecjorbis/20101023/codecjorbis-20101023.jar",
         "com/paulscode/codecwav/20101023/codecwav-20101023.jar",
         "com/paulscode/libraryjavasound/20101123/libraryjavasound-20101123.jar",
         "com/paulscode/librarylwjglopenal/20100824/librarylwjglopenal-20100824.jar",
         "com/paulscode/soundsystem/20120107/soundsystem-20120107.jar",
         "io/netty/netty-all/4.1.9.Final/netty-all-4.1.9.Final.jar",
         "com/google/guava/guava/21.0/guava-21.0.jar",
         "org/apache/commons/commons-lang3/3.5/commons-lang3-3.5.jar",
         "commons-io/commons-io/2.5/commons-io-2.5.jar",
         "commons-codec/commons-codec/1.10/commons-codec-1.10.jar",
         "net/java/jinput/jinput/2.0.5/jinput-2.0.5.jar",
         "net/java/jutils/jutils/1.0.0/jutils-1.0.0.jar",
         "com/google/code/gson/gson/2.8.0/gson-2.8.0.jar",
         "com/mojang/authlib/1.5.25/authlib-1.5.25.jar",
         "com/mojang/realms/1.10.22/realms-1.10.22.jar",
         "org/apache/commons/commons-compress/1.8.1/commons-compress-1.8.1.jar",
         "org/apache/httpcomponents/httpclient/4.3.3/httpclient-4.3.3.jar",
         "commons-logging/commons-logging/1.1.3/commons-logging-1.1.3.jar",
         "org/apache/httpcomponents/httpcore/4.3.2/httpcore-4.3.2.jar",
         "it/unimi/dsi/fastutil/7.1.0/fastutil-7.1.0.jar",
         "org/apache/logging/log4j/log4j-api/2.8.1/log4j-api-2.8.1.jar",
         "org/apache/logging/log4j/log4j-core/2.8.1/log4j-core-2.8.1.jar",
         "org/lwjgl/lwjgl/lwjgl/2.9.4-nightly-20150209/lwjgl-2.9.4-nightly-20150209.jar",
         "org/lwjgl/lwjgl/lwjgl_util/2.9.4-nightly-20150209/lwjgl_util-2.9.4-nightly-20150209.jar",
         "org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209.jar",
         "com/mojang/text2speech/1.10.3/text2speech-1.10.3.jar",
       },
       {
         "org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209-natives-linux.jar",
         "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar",
         "com/mojang/text2speech/1.10.3/text2speech-1.10.3-natives-linux.jar",
       }},
      {"1.7.10",
       {
         "com/mojang/netty/1.8.8/netty-1.8.8.jar",
         "com/mojang/realms/1.3.5/realms-1.3.5.jar",
         "org/apache/commons/commons-compress/1.8.1/commons-compress-1.8.1.jar",
         "org/apache/httpcomponents/httpclient/4.3.3/httpclient-4.3.3.jar",
         "commons-logging/commons-logging/1.1.3/commons-logging-1.1.3.jar",
         "org/apache/httpcomponents/httpcore/4.3.2/httpcore-4.3.2.jar",
         "java3d/vecmath/1.3.1/vecmath-1.3.1.jar",
         "net/sf/trove4j/trove4j/3.0.3/trove4j-3.0.3.jar",
         "com/ibm/icu/icu4j-core-mojang/51.2/icu4j-core-mojang-51.2.jar",
         "net/sf/jopt-simple/jopt-simple/4.5/jopt-simple-4.5.jar",
         "com/paulscode/codecjorbis/20101023/codecjorbis-20101023.jar",
         "com/paulscode/codecwav/20101023/codecwav-20101023.jar",
         "com/paulscode/libraryjavasound/20101123/libraryjavasound-20101123.jar",
         "com/paulscode/librarylwjglopenal/20100824/librarylwjglopenal-20100824.jar",
         "com/paulscode/soundsystem/20120107/soundsystem-20120107.jar",
         "io/netty/netty-all/4.0.10.Final/netty-all-4.0.10.Final.jar",
         "com/google/guava/guava/15.0/guava-15.0.jar",
         "org/apache/commons/commons-lang3/3.1/commons-lang3-3.1.jar",
         "commons-io/commons-io/2.4/commons-io-2.4.jar",
         "commons-codec/commons-codec/1.9/commons-codec-1.9.jar",
         "net/java/jinput/jinput/2.0.5/jinput-2.0.5.jar",
         "net/java/jutils/jutils/1.0.0/jutils-1.0.0.jar",
         "com/google/code/gson/gson/2.2.4/gson-2.2.4.jar",
         "com/mojang/authlib/1.5.21/authlib-1.5.21.jar",
         "org/apache/logging/log4j/log4j-api/2.0-beta9/log4j-api-2.0-beta9.jar",
         "org/apache/logging/log4j/log4j-core/2.0-beta9/log4j-core-2.0-beta9.jar",
         "org/lwjgl/lwjgl/lwjgl/2.9.1/lwjgl-2.9.1.jar",
         "org/lwjgl/lwjgl/lwjgl_util/2.9.1/lwjgl_util-2.9.1.jar",
         "tv/twitch/twitch/5.16/twitch-5.16.jar",
       },
       {
         "org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-linux.jar",
         "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar",
       }},
      {"b1.7.3",
       {
         "net/minecraft/launchwrapper/1.5/launchwrapper-1.5.jar",
         "net/sf/jopt-simple/jopt-simple/4.5/jopt-simple-4.5.jar",
         "org/ow2/asm/asm-all/4.1/asm-all-4.1.jar",
         "net/java/jinput/jinput/2.0.5/jinput-2.0.5.jar",
         "net/java/jutils/jutils/1.0.0/jutils-1.0.0.jar",
         "org/lwjgl/lwjgl/lwjgl/2.9.0/lwjgl-2.9.0.jar",
         "org/lwjgl/lwjgl/lwjgl_util/2.9.0/lwjgl_util-2.9.0.jar",
       },
       {
         "org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar",
         "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar",
         "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar",
       }},
  };
  // A failed ASSERT inside this loop leaves the whole test, so the versions after the failing one
  // are then not checked; the trace names the version that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new root for each version keeps the archives and unpacked files of one case out of the
    // next.
    TempDir root;
    auto meta = realVersion(c.id);
    // Called before any library or client jar has been written under the root, so the class path
    // has to come from the description alone, without requiring the files to exist.
    auto cp = buildClasspath(&meta, root.path(), root / ("versions/" + c.id), c.id);
    ASSERT_TRUE(cp) << cp.error().message();
    std::vector<std::string> want;
    for (const auto& rel : c.classpath) want.push_back(root / ("libraries/" + rel));
    // The version's own jar comes last, after all libraries: for 1.7.10 that is
    // versions/1.7.10/1.7.10.jar under the root.
    want.push_back(root / ("versions/" + c.id + "/" + c.id + ".jar"));
    EXPECT_EQ(strings::Split(*cp, ":"), want);

    // Each archive holds one file named after it; the natives folder ends
    // up with exactly those.
    std::vector<std::string> wantFiles;
    for (const auto& rel : c.natives) {
      // stem() drops only the last extension, so the dots of the version survive:
      // lwjgl-platform-2.9.1-natives-linux.jar gives lwjgl-platform-2.9.1-natives-linux.so.
      std::string so = std::filesystem::path(rel).stem().string() + ".so";
      std::filesystem::create_directories(std::filesystem::path(root / ("libraries/" + rel)).parent_path());
      // The .so entry holds the archive's own relative path as its content, which later proves
      // which archive a file came from. META-INF/x is the same empty file in every archive, so it
      // doesn't matter which copy ends up in the folder.
      install::metainstaller::testing::WriteZip(root, root / ("libraries/" + rel), {{so, rel}, {"META-INF/x", ""}});
      wantFiles.push_back(so);
      // The META-INF entry is expected in the natives folder as well, so the test pins that
      // extraction keeps it.
      wantFiles.push_back("META-INF/x");
    }
    std::sort(wantFiles.begin(), wantFiles.end());
    // Duplicates come from the shared META-INF/x and from b1.7.3, which names the jinput archive
    // twice. Its three archives push six names, of which three remain: META-INF/x and two .so
    // files. std::unique removes only neighbouring repeats, so the sort has to come first.
    wantFiles.erase(std::unique(wantFiles.begin(), wantFiles.end()), wantFiles.end());
    std::string nativesDir = root / ("versions/" + c.id + "/natives");
    // Needs the archives written above, as extraction reads them from the libraries folder under
    // the same root.
    auto st = extractNatives(&meta, root.path(), nativesDir);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(files(nativesDir), wantFiles);
    // The listing above compares names only; this pass compares contents, so each .so must have
    // come from the archive it is named after.
    for (const auto& rel : c.natives) {
      std::string so = std::filesystem::path(rel).stem().string() + ".so";
      EXPECT_EQ(kx::testing::Slurp(nativesDir + "/" + so), rel);
    }
  }
}

// Compares the three parts of the command line separately: JVM options, main class and game
// arguments. Order counts within both lists, since an option and its value are neighbouring
// entries.
TEST(LaunchRealVersions, Arguments) {
  // The first five fields down to the world name are not all expectations: host, port and world
  // are inputs, while the JVM list, main class and game list are the expected output.
  struct Case {
    std::string id;
    std::string host;
    std::int64_t port;
    std::string world;
    std::vector<std::string> jvm;
    std::string mainClass;
    std::vector<std::string> game;
  };
  // The folder is named V instead of the version id on purpose of the comparison: the expected
  // options must repeat the natives folder given in the input, not one derived from the root and
  // the id.
  const std::string N = "/g/versions/V/natives";
  // Shared by 1.20.1 and 1.12.2, which expect the same logging configuration. 1.7.10 expects
  // client-1.7.xml, and b1.7.3 expects no such option.
  const std::string log112 = "-Dlog4j.configurationFile=/g/assets/log_configs/client-1.12.xml";
  // With a world and no host, 1.20.1 ends in --quickPlaySingleplayer and "My World" as one
  // argument, space included. With a host, 1.12.2 ends in --server and --port, and its world is
  // dropped. With neither, nothing is appended. In b1.7.3 the name and token are positional, and
  // its assets folder is the virtual/legacy one.
  const std::vector<Case> cases = {
      {"1.20.1", "", 0, "My World",
       {"-Xmx2048M", "-Djava.library.path=" + N, "-Djna.tmpdir=" + N, "-Dorg.lwjgl.system.SharedLibraryExtractPath=" + N,
        "-Dio.netty.native.workdir=" + N, "-Dminecraft.launcher.brand=KestrovaLauncher",
        "-Dminecraft.launcher.version=dev", "-cp", "CP", log112},
       "net.minecraft.client.main.Main",
       {"--username", "Steve", "--version", "1.20.1", "--gameDir", "/g", "--assetsDir", "/g/assets", "--assetIndex", "5",
        "--uuid", "u1", "--accessToken", "0", "--clientId", "00000000-0000-0000-0000-000000000000", "--xuid", "0",
        "--userType", "legacy", "--versionType", "release", "--quickPlaySingleplayer", "My World"}},
      {"1.12.2", "mc.example.org", 25566, "ignored",
       {"-Xmx2048M", "-Djava.library.path=" + N, "-cp", "CP", "-Dminecraft.launcher.brand=Kestrova",
        "-Dminecraft.launcher.version=1", log112},
       "net.minecraft.client.main.Main",
       {"--username", "Steve", "--version", "1.12.2", "--gameDir", "/g", "--assetsDir", "/g/assets", "--assetIndex",
        "1.12", "--uuid", "u1", "--accessToken", "0", "--userType", "legacy", "--versionType", "release", "--server",
        "mc.example.org", "--port", "25566"}},
      {"1.7.10", "", 0, "",
       {"-Xmx2048M", "-Djava.library.path=" + N, "-cp", "CP", "-Dminecraft.launcher.brand=Kestrova",
        "-Dminecraft.launcher.version=1", "-Dlog4j.configurationFile=/g/assets/log_configs/client-1.7.xml"},
       "net.minecraft.client.main.Main",
       {"--username", "Steve", "--version", "1.7.10", "--gameDir", "/g", "--assetsDir", "/g/assets", "--assetIndex",
        "1.7.10", "--uuid", "u1", "--accessToken", "0", "--userProperties", "${user_properties}", "--userType",
        "legacy"}},
      {"b1.7.3", "", 0, "",
       {"-Xmx2048M", "-Djava.library.path=" + N, "-cp", "CP", "-Dminecraft.launcher.brand=Kestrova",
        "-Dminecraft.launcher.version=1"},
       "net.minecraft.launchwrapper.Launch",
       {"Steve", "0", "--gameDir", "/g", "--assetsDir", "/g/assets/virtual/legacy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto meta = realVersion(c.id);
    LaunchArgsInput in;
    // The input holds a pointer to the local description, which therefore has to outlive the
    // assembleLaunchArgs call. No memory size is set here, so the -Xmx2048M in each case is the
    // assembler's default.
    in.meta = &meta;
    in.versionRoot = "/g";
    in.versionID = c.id;
    in.nativesDir = N;
    // A short marker in place of a real class path, as the other test covers its contents; here it
    // only matters that it follows -cp unchanged.
    in.classpath = "CP";
    in.identity = {.Name = "Steve", .UUID = "u1", .AccessToken = "0", .UserType = "legacy"};
    in.host = c.host;
    in.port = c.port;
    in.worldName = c.world;
    auto args = assembleLaunchArgs(in);
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(args->jvm, c.jvm);
    EXPECT_EQ(args->mainClass, c.mainClass);
    EXPECT_EQ(args->game, c.game);
  }
}

}  // namespace
}  // namespace kx::mine
