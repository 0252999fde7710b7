/*
 * Checks how a decoded version description becomes the list of files to download for Linux x86-64.
 * The small helpers are tested first: rule matching, turning Maven names into paths, library keys
 * and the choice of repository. PlanFiles then combines them, once on hand-written libraries that
 * hit the odd cases and once on the published version files, with the expected results written out
 * in a table. MergeVersions is tested separately; it joins a loader's description with that of the
 * game version it builds on.
 */
#include "backend/mine/install/vanilla/plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "backend/mine/versionutil/versionutil.h"
#include "support/tempdir.h"

namespace kx::mine::install::vanilla {
namespace {

using kx::testing::FixturesDir;
using kx::testing::Slurp;

// Leaves the OS part unset unless a name, arch or version is given, so rule("allow") is a rule
// without any condition. Mind the order: version comes last among the parameters here but second
// in RuleOS.
meta::Rule rule(std::string action, std::string os = "", std::string arch = "",
                std::map<std::string, bool> features = {}, std::string version = "") {
  meta::Rule r{std::move(action), std::nullopt, std::move(features)};
  if (!os.empty() || !arch.empty() || !version.empty()) r.os = meta::RuleOS{os, version, arch};
  return r;
}

// The one rule check of libraries and arguments, for every reader of version
// and loader files.
TEST(AllowedByRules, LastMatchingRuleForLinuxX8664Wins) {
  struct Case {
    std::string name;
    std::vector<meta::Rule> rules;
    bool want;
  };
  // Without rules a library is allowed; with rules it needs a match, and the last match decides.
  // For allow followed by disallow linux both match, so the answer is no; for allow followed by
  // disallow osx only the first matches, so it stays yes. An action other than allow still counts
  // as a match and forbids, as "deny" shows. Names of systems are trimmed and compared without
  // case, while actions ignore case but not blanks.
  const Case cases[] = {
      {"no rules", {}, true},
      {"only osx", {rule("allow", "osx")}, false},
      {"only linux", {rule("allow", "linux")}, true},
      {"linux in capitals", {rule("allow", " LINUX ")}, true},
      {"allow then disallow linux", {rule("allow"), rule("disallow", "linux")}, false},
      {"allow then disallow osx", {rule("allow"), rule("disallow", "osx")}, true},
      {"x86 never matches", {rule("allow", "linux", "x86")}, false},
      {"arch only x86", {rule("allow"), rule("disallow", "", "x86")}, true},
      {"required feature never matches", {rule("allow", "", "", {{"is_demo_user", true}})}, false},
      {"false feature matches", {rule("allow", "", "", {{"is_demo_user", false}})}, true},
      {"unknown action forbids", {rule("allow"), rule("deny")}, false},
      {"action case", {rule("ALLOW")}, true},
      {"action with a blank", {rule(" allow")}, false},
      {"allow then disallow windows", {rule("allow"), rule("disallow", "windows")}, true},
      {"linux x86_64 in capitals", {rule("allow", "Linux", "X86_64")}, true},
      {"an arch other than x86 matches", {rule("allow", "linux", "arm64")}, true},
      {"linux-arm64 is another name", {rule("allow", "linux-arm64")}, false},
      {"os version is not read", {rule("allow", "linux", "", {}, "^10\\.")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(meta::allowedByRules(c.rules), c.want) << c.name;
}

TEST(MavenPath, Table) {
  // The dots of the group become folders, and artifact and version follow as folders and again in
  // the file name. In "a.b:c:1:cls:extra@" the fifth part is ignored and the empty extension falls
  // back to jar, giving a/b/c/1/c-1-cls.jar. A name with fewer than three parts, or with an empty
  // one as in "a::1", has no path.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"org.lwjgl:lwjgl:3.3.1", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"},
      {"org.lwjgl:lwjgl:3.3.1:natives-linux", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar"},
      {" de.oceanlabs.mcp:mcp_config:1.20.1@zip ", "de/oceanlabs/mcp/mcp_config/1.20.1/mcp_config-1.20.1.zip"},
      {"a.b:c:1:cls:extra@", "a/b/c/1/c-1-cls.jar"},
      {"a:b", std::nullopt},
      {"a::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MavenPath(in), want) << in;
}

TEST(LibraryNames, ClassifierAndKey) {
  EXPECT_EQ(AddClassifier("org.lwjgl:lwjgl:3.3.1", "natives-linux"), "org.lwjgl:lwjgl:3.3.1:natives-linux");
  // A name that already has a classifier is returned unchanged, so adding one twice does no harm.
  EXPECT_EQ(AddClassifier("a:b:1:x", "natives-linux"), "a:b:1:x");
  EXPECT_EQ(AddClassifier("a:b:1@zip", "n"), "a:b:1@zip:n");
  // The key is group and artifact without version, classifier or extension. Two versions of one
  // library therefore share a key, which lets one be recognised as a replacement for the other.
  EXPECT_EQ(LibraryKey(" org.ow2.asm:asm:9.5 "), "org.ow2.asm:asm");
  EXPECT_EQ(LibraryKey("org.ow2.asm:asm:9.5:sources@jar"), "org.ow2.asm:asm");
  // Without both a group and an artifact there is no key, and callers have to handle such names
  // themselves.
  EXPECT_EQ(LibraryKey("asm"), std::nullopt);
  EXPECT_EQ(LibraryKey(":asm:1"), std::nullopt);
}

TEST(RepositoryBase, ByGroup) {
  // Some bases end in a slash and some do not; the results end in exactly one slash, so a Maven
  // path can be appended directly.
  Hosts h{"http://mojang/libs", "http://forge/", "http://central/maven2/", "http://assets"};
  // A library's own url beats the choice by group and is trimmed first. Otherwise the group
  // decides: Forge's groups go to the Forge host, Mojang's to the Mojang host, others such as
  // org.ow2.asm to Maven Central. The groups java3d and lzma are served from the Mojang host too,
  // and so is a name that cannot be split, like "garbage".
  const std::pair<meta::Library, std::string> cases[] = {
      {meta::Library{.name = "java3d:vecmath:1.3.1"}, "http://mojang/libs/"},
      {meta::Library{.name = "lzma:lzma:0.0.1"}, "http://mojang/libs/"},
      {meta::Library{.name = "garbage"}, "http://mojang/libs/"},
      {meta::Library{.name = "net.minecraftforge:forge:1"}, "http://forge/"},
      {meta::Library{.name = "cpw.mods:modlauncher:1"}, "http://forge/"},
      {meta::Library{.name = "com.mojang:brigadier:1"}, "http://mojang/libs/"},
      {meta::Library{.name = "net.minecraft:launchwrapper:1.5"}, "http://mojang/libs/"},
      {meta::Library{.name = "org.ow2.asm:asm:9"}, "http://central/maven2/"},
      {meta::Library{.name = "org.ow2.asm:asm:9", .url = " https://maven.fabricmc.net "}, "https://maven.fabricmc.net/"},
  };
  for (const auto& [lib, want] : cases) EXPECT_EQ(RepositoryBase(lib, h), want) << lib.name;
}

TEST(PlanFiles, NativesAndArtifactsOfHandWrittenLibraries) {
  // One library per odd case. The first fills ${arch} with 64 and so picks the 64-bit classifier;
  // the second has natives for Windows only and is planned as a normal jar. The third has Linux
  // natives but no downloads, so path and URL come from its name. The fourth has blank paths and
  // URLs next to real hashes. The fifth has a path that climbs out of the libraries folder, and
  // the sixth is for macOS only; neither of them appears in the plan.
  auto m = json::Parse<meta::VersionMeta>(R"({"id":"v","libraries":[
    {"name":"org.lwjgl:lwjgl-platform:2.9.4","natives":{"linux":"natives-linux-${arch}","osx":"natives-osx"},
     "downloads":{"classifiers":{"natives-linux-64":{"path":"n/l64.jar","sha1":"aa","size":3,"url":"http://l/n64"},
                                  "natives-linux-32":{"path":"n/l32.jar","sha1":"bb","size":3,"url":"http://l/n32"}}}},
    {"name":"org.example:plain:1.0","natives":{"windows":"natives-windows"}},
    {"name":"net.java.jinput:jinput-platform:2.0.5","natives":{"linux":"natives-linux"}},
    {"name":"com.mojang:text2speech:1.10.3","natives":{"linux":"natives-linux"},
     "downloads":{"artifact":{"path":"","sha1":"cc","size":1,"url":""},"classifiers":{"natives-linux":{"path":"","sha1":"dd","size":2,"url":""}}}},
    {"name":"org.example:escape:1.0","downloads":{"artifact":{"path":"../../evil.jar","sha1":"","size":0,"url":"http://e"}}},
    {"name":"ca.weblite:java-objc-bridge:1.0.0","rules":[{"action":"allow","os":{"name":"osx"}}]}
  ]})");
  ASSERT_TRUE(m) << m.error().message();
  Hosts h{"http://mojang/", "http://forge/", "http://central/maven2/", "http://assets"};
  auto items = PlanFiles(*m, "/r", false, "v", h);
  struct Want {
    FileKind kind;
    std::string path, url, hash;
  };
  // The order follows the library list, and within one library the jar comes before its natives,
  // as text2speech shows. Its missing paths and URLs are filled in from the name while the hashes
  // "cc" and "dd" are kept. Where the description gives no hash, as for plain and jinput, the hash
  // stays empty.
  const Want want[] = {
      {FileKind::Native, "/r/libraries/n/l64.jar", "http://l/n64", "aa"},
      {FileKind::Library, "/r/libraries/org/example/plain/1.0/plain-1.0.jar",
       "http://central/maven2/org/example/plain/1.0/plain-1.0.jar", ""},
      {FileKind::Native, "/r/libraries/net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar",
       "http://central/maven2/net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar", ""},
      {FileKind::Library, "/r/libraries/com/mojang/text2speech/1.10.3/text2speech-1.10.3.jar",
       "http://mojang/com/mojang/text2speech/1.10.3/text2speech-1.10.3.jar", "cc"},
      {FileKind::Native, "/r/libraries/com/mojang/text2speech/1.10.3/text2speech-1.10.3-natives-linux.jar",
       "http://mojang/com/mojang/text2speech/1.10.3/text2speech-1.10.3-natives-linux.jar", "dd"},
  };
  // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].kind, want[i].kind);
    EXPECT_EQ(items[i].Path, want[i].path);
    EXPECT_EQ(items[i].URL, want[i].url);
    EXPECT_EQ(items[i].Hash, want[i].hash);
    EXPECT_EQ(items[i].Version, "v");
  }
}

TEST(MergeVersions, ChildWinsAndListsJoin) {
  // The parent holds every field the child leaves out, and three libraries: one the child
  // replaces, one it does not mention, and "bad", whose name gives no key.
  auto parent = json::Parse<meta::VersionMeta>(R"({"id":"1.20.1","mainClass":"P","assets":"5",
    "assetIndex":{"id":"5","sha1":"s","size":10,"totalSize":100,"url":"http://i/5.json"},
    "downloads":{"client":{"sha1":"c","size":1,"url":"http://c"}},
    "arguments":{"game":["--p"],"jvm":["-Dp"]},"javaVersion":{"component":"x","majorVersion":17},
    "libraries":[{"name":"org.ow2.asm:asm:9.3"},{"name":"com.google:guava:31"},{"name":"bad"}]})");
  // The child names only the id of the asset index and an empty JVM list. Both look like overrides
  // but must not wipe out what the parent provides.
  auto child = json::Parse<meta::VersionMeta>(R"({"id":"1.20.1-forge","inheritsFrom":"1.20.1","mainClass":"C",
    "assetIndex":{"id":"5"},"arguments":{"game":["--c"],"jvm":[]},
    "libraries":[{"name":"org.ow2.asm:asm:9.5"},{"name":"net.minecraftforge:forge:47"}]})");
  ASSERT_TRUE(parent && child);
  auto m = MergeVersions(*parent, *child);
  EXPECT_EQ(m.id, "1.20.1-forge");
  EXPECT_EQ(m.mainClass, "C");
  EXPECT_EQ(m.assets, "5");
  // Merged field by field: the id is the same on both sides, and the hash, sizes and URL that the
  // child leaves blank or zero come from the parent. Taking the child's index whole would lose the
  // download URL.
  EXPECT_EQ(m.assetIndex, (meta::AssetIndex{"5", "s", 10, 100, "http://i/5.json"}));
  EXPECT_EQ(m.downloads.at("client").url, "http://c");
  EXPECT_EQ(m.javaVersion->majorVersion, 17);
  ASSERT_TRUE(m.arguments);
  EXPECT_EQ(m.arguments->game.size(), 2u);
  // Arguments are joined, not replaced, with the parent's in front: --p, then --c. The empty JVM
  // list of the child adds nothing, so the parent's single entry remains.
  EXPECT_EQ(m.arguments->game[0].value[0], "--p");
  EXPECT_EQ(m.arguments->game[1].value[0], "--c");
  EXPECT_EQ(m.arguments->jvm.size(), 1u);
  std::vector<std::string> names;
  for (auto& l : m.libraries) names.push_back(l.name);
  // The child's libraries come first, followed by those of the parent whose key the child does not
  // have. That drops asm 9.3 in favour of 9.5, keeps guava, and keeps "bad" because a name without
  // a key cannot be matched against anything.
  EXPECT_EQ(names, (std::vector<std::string>{"org.ow2.asm:asm:9.5", "net.minecraftforge:forge:47",
                                             "com.google:guava:31", "bad"}));
  EXPECT_EQ(ParentID(*child), "1.20.1");
  // A "jar" entry wins over inheritsFrom and is trimmed, so " b " gives "b" and not "a".
  EXPECT_EQ(ParentID(meta::VersionMeta{.inheritsFrom = "a", .jar = " b "}), "b");
}

// The plan of Mojang's published files on Linux x86-64, written out per
// version: the libraries the rules allow, the native jars, the asset index,
// the main class and the Java major (none when the file declares none).
struct RealCase {
  std::string id;
  // Counts the items planned as libraries; native jars are counted apart, even when they belong to
  // the same library.
  size_t libraries;
  // Compared as a whole list, so a missing, extra or reordered native jar fails. Empty for
  // versions whose plan has no item of the native kind, such as 1.20.1.
  std::vector<std::string> natives;
  // The two ends of the library list. Together with the count they pin its order and length
  // without spelling out up to 70 paths.
  std::string firstLibrary, lastLibrary;
  std::vector<std::string> absent;  // libraries the rules keep off Linux
  // File names and hashes of the single items. An empty logConfig means that the plan must contain
  // no log config at all.
  std::string assetIndex, indexSHA1, mainClass, logConfig;
  // Holds what the file itself declares. Unset for 1.6.4, where the decoded description must have
  // no javaVersion rather than one with a default number.
  std::optional<int> javaMajor;
  std::string clientSHA1;
};

TEST(PlanFilesRealData, LinuxX64PlanOfPublishedVersions) {
  // Paths are relative to the libraries folder. A library with natives can appear twice:
  // text2speech 1.11.3 of 1.16.5 is the last library and also the last native jar, under its
  // classifier. b1.7.3 and rd-132211 share the asset index "pre-1.6" and therefore its hash, but
  // have different client jars.
  const RealCase cases[] = {
      {"1.20.1", 52, {}, "com/github/oshi/oshi-core/6.2.2/oshi-core-6.2.2.jar",
       "org/slf4j/slf4j-api/2.0.1/slf4j-api-2.0.1.jar",
       {"ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar",
        "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-windows.jar",
        "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-macos-arm64.jar"},
       "5", "0c8375b5fa13127620776dbb498a4cbcc833f2f4", "net.minecraft.client.main.Main", "client-1.12.xml", 17,
       "0c3ec587af28e5a785c0b4a7b8a30f9a8f78f838"},
      {"1.12.2", 32,
       {"org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/lwjgl-platform-2.9.4-nightly-20150209-natives-linux.jar",
        "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar",
        "com/mojang/text2speech/1.10.3/text2speech-1.10.3-natives-linux.jar"},
       "com/mojang/patchy/1.3.9/patchy-1.3.9.jar", "com/mojang/text2speech/1.10.3/text2speech-1.10.3.jar",
       {"org/lwjgl/lwjgl/lwjgl/2.9.2-nightly-20140822/lwjgl-2.9.2-nightly-20140822.jar",
        "ca/weblite/java-objc-bridge/1.0.0/java-objc-bridge-1.0.0.jar"},
       "1.12", "a21e1ded1a24ea1548dd8db0cf30b6acb02655a9", "net.minecraft.client.main.Main", "client-1.12.xml", 8,
       "0f275bc1547d01fa5f56ba34bdc87d981ee12daf"},
      {"1.7.10", 29,
       {"org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-linux.jar",
        "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar"},
       "com/mojang/netty/1.8.8/netty-1.8.8.jar", "tv/twitch/twitch/5.16/twitch-5.16.jar",
       {},
       "1.7.10", "1863782e33ce7b584fc45b037325a1964e095d3e", "net.minecraft.client.main.Main", "client-1.7.xml", 8,
       "e80d9b3bf5085002218d4be59e668bac718abbc6"},
      {"b1.7.3", 7,
       {"org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar",
        "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar"},
       "net/minecraft/launchwrapper/1.5/launchwrapper-1.5.jar", "org/lwjgl/lwjgl/lwjgl_util/2.9.0/lwjgl_util-2.9.0.jar",
       {"org/lwjgl/lwjgl/lwjgl/2.9.1-nightly-20130708-debug3/lwjgl-2.9.1-nightly-20130708-debug3.jar"},
       "pre-1.6", "3d8e55480977e32acd9844e545177e69a52f594b", "net.minecraft.launchwrapper.Launch", "", 8,
       "43db9b498cb67058d2e12d394e6507722e71bb45"},
      {"24w14a", 55, {}, "com/github/oshi/oshi-core/6.4.10/oshi-core-6.4.10.jar",
       "org/slf4j/slf4j-api/2.0.9/slf4j-api-2.0.9.jar", {"ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar"},
       "16", "e8a9342bab4617b55ffca103a8870d4edda8afb9", "net.minecraft.client.main.Main", "client-1.12.xml", 21,
       "d563d2e57a0347e112be17c6bc1b437ad27b67fa"},
      {"1.16.5", 33,
       {"org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-linux.jar",
        "org/lwjgl/lwjgl-jemalloc/3.2.2/lwjgl-jemalloc-3.2.2-natives-linux.jar",
        "org/lwjgl/lwjgl-openal/3.2.2/lwjgl-openal-3.2.2-natives-linux.jar",
        "org/lwjgl/lwjgl-opengl/3.2.2/lwjgl-opengl-3.2.2-natives-linux.jar",
        "org/lwjgl/lwjgl-glfw/3.2.2/lwjgl-glfw-3.2.2-natives-linux.jar",
        "org/lwjgl/lwjgl-tinyfd/3.2.2/lwjgl-tinyfd-3.2.2-natives-linux.jar",
        "org/lwjgl/lwjgl-stb/3.2.2/lwjgl-stb-3.2.2-natives-linux.jar",
        "com/mojang/text2speech/1.11.3/text2speech-1.11.3-natives-linux.jar"},
       "com/mojang/patchy/1.3.9/patchy-1.3.9.jar", "com/mojang/text2speech/1.11.3/text2speech-1.11.3.jar",
       // The macOS build of LWJGL 3.2.1 beside Linux's 3.2.2.
       {"org/lwjgl/lwjgl/3.2.1/lwjgl-3.2.1.jar", "org/lwjgl/lwjgl-opengl/3.2.1/lwjgl-opengl-3.2.1.jar"},
       "1.16", "f3c4aa96e12951cd2781b3e1c0e8ab82bf719cf2", "net.minecraft.client.main.Main", "client-1.12.xml", 8,
       "37fd3c903861eeff3bc24b71eed48f828b5269c8"},
      {"1.21.1", 56, {}, "com/github/oshi/oshi-core/6.4.10/oshi-core-6.4.10.jar",
       "org/slf4j/slf4j-api/2.0.9/slf4j-api-2.0.9.jar",
       {"ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar",
        "org/lwjgl/lwjgl-freetype/3.3.3/lwjgl-freetype-3.3.3-natives-windows.jar"},
       "17", "e5cb391af96038a8af638bf7cc7f2be44bc4b843", "net.minecraft.client.main.Main", "client-1.12.xml", 21,
       "30c73b1c5da787909b2f73340419fdf13b9def88"},
      {"1.21.4", 70, {}, "com/fasterxml/jackson/core/jackson-annotations/2.13.4/jackson-annotations-2.13.4.jar",
       "org/slf4j/slf4j-api/2.0.16/slf4j-api-2.0.16.jar",
       {"com/mojang/jtracy/1.0.29/jtracy-1.0.29-natives-macos.jar",
        "com/mojang/jtracy/1.0.29/jtracy-1.0.29-natives-windows.jar"},
       "19", "39a8f50b6ea870e97afe9b4400d7429542d017b2", "net.minecraft.client.main.Main", "client-1.21.2.xml", 21,
       "a7e5a6024bfd3cd614625aa05629adf760020304"},
      {"1.6.4", 16,
       {"org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar",
        "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar"},
       "net/sf/jopt-simple/jopt-simple/4.5/jopt-simple-4.5.jar", "org/lwjgl/lwjgl/lwjgl_util/2.9.0/lwjgl_util-2.9.0.jar",
       {"org/lwjgl/lwjgl/lwjgl/2.9.1-nightly-20130708-debug3/lwjgl-2.9.1-nightly-20130708-debug3.jar"},
       "legacy", "770572e819335b6c0a053f8378ad88eda189fc14", "net.minecraft.client.main.Main", "", std::nullopt,
       "1703704407101cf72bd88e68579e3696ce733ecd"},
      {"rd-132211", 7,
       {"org/lwjgl/lwjgl/lwjgl-platform/2.9.0/lwjgl-platform-2.9.0-natives-linux.jar",
        "net/java/jinput/jinput-platform/2.0.5/jinput-platform-2.0.5-natives-linux.jar"},
       "net/minecraft/launchwrapper/1.6/launchwrapper-1.6.jar", "org/lwjgl/lwjgl/lwjgl_util/2.9.0/lwjgl_util-2.9.0.jar",
       {"org/lwjgl/lwjgl/lwjgl_util/2.9.1-nightly-20130708-debug3/lwjgl_util-2.9.1-nightly-20130708-debug3.jar"},
       "pre-1.6", "3d8e55480977e32acd9844e545177e69a52f594b", "com.mojang.rubydung.RubyDung", "", 8,
       "393e8d4b4d708587e2accd7c5221db65365e1075"},
  };
  // Every published file has its row.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FixturesDir() + "/real/mojang/versions"),
                          std::filesystem::directory_iterator()),
            std::ssize(cases));
  const std::string root = "/g";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto m = json::Parse<meta::VersionMeta>(Slurp(FixturesDir() + "/real/mojang/versions/" + c.id + ".json"));
    ASSERT_TRUE(m) << m.error().message();
    // Default Hosts are enough here because the description brings its own URLs, which the https
    // check below relies on.
    auto items = PlanFiles(*m, root, true, c.id, Hosts{});

    std::vector<std::string> libs, natives;
    // Each stays null until its kind turns up in the plan, so a null after the loop means that the
    // plan lacks that file.
    const FileCheck *client = nullptr, *index = nullptr, *log = nullptr;
    // Must loop by reference: the three pointers are set to addresses of f and read after the
    // loop, so they have to point into items itself and not at a copy.
    for (const auto& f : items) {
      switch (f.kind) {
        case FileKind::ClientJar: client = &f; break;
        case FileKind::AssetIndex: index = &f; break;
        case FileKind::LogConfig: log = &f; break;
        // Cuts off the root and the 11 characters of "/libraries/". With root "/g" that is 13
        // characters, so "/g/libraries/com/mojang/x.jar" becomes "com/mojang/x.jar", the form used
        // in the table.
        case FileKind::Library: libs.push_back(f.Path.substr(root.size() + 11)); break;
        case FileKind::Native: natives.push_back(f.Path.substr(root.size() + 11)); break;
      }
      // Every file of a Mojang description has a URL and a SHA-1.
      EXPECT_TRUE(f.URL.starts_with("https://")) << f.Path;
      // A SHA-1 written in hex has 40 digits, so this catches both a missing hash and a shortened
      // one.
      EXPECT_EQ(f.Hash.size(), 40u) << f.Path;
      EXPECT_EQ(f.HashType, "sha1");
    }
    EXPECT_EQ(libs.size(), c.libraries);
    EXPECT_EQ(libs.front(), c.firstLibrary);
    EXPECT_EQ(libs.back(), c.lastLibrary);
    // These jars are named in the published file but ruled out for Linux, for example LWJGL 3.2.1
    // in 1.16.5. The total count alone would not show that the wrong variant had been chosen.
    for (const auto& a : c.absent) EXPECT_EQ(std::count(libs.begin(), libs.end(), a), 0) << a;
    EXPECT_EQ(natives, c.natives);
    // Stops before the pointer is used, since the next two checks would otherwise read through
    // null.
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Path, root + "/versions/" + c.id + "/" + c.id + ".jar");
    EXPECT_EQ(client->Hash, c.clientSHA1);
    ASSERT_TRUE(index);
    // The index is stored under its own id, not the version's: 1.20.1 uses assets/indexes/5.json.
    // Versions with the same index id therefore share one file.
    EXPECT_EQ(index->Path, root + "/assets/indexes/" + c.assetIndex + ".json");
    EXPECT_EQ(index->Hash, c.indexSHA1);
    // Three rows take this branch: b1.7.3, 1.6.4 and rd-132211. For them an item of this kind
    // would be a mistake in the plan.
    if (c.logConfig.empty()) {
      EXPECT_EQ(log, nullptr);
    } else {
      ASSERT_TRUE(log);
      EXPECT_EQ(log->Path, root + "/assets/log_configs/" + c.logConfig);
    }
    EXPECT_EQ(m->mainClass, c.mainClass);
    if (c.javaMajor) {
      ASSERT_TRUE(m->javaVersion);
      EXPECT_EQ(m->javaVersion->majorVersion, *c.javaMajor);
    } else {
      EXPECT_FALSE(m->javaVersion);
    }
    // The major inferred from the id is what launch uses when a file
    // declares none: 8 for 1.6.4; for every other release it agrees with
    // what Mojang's own file declares.
    if (versionutil::LooksLikeReleaseID(c.id)) {
      // An unset javaMajor turns into the expected value 8, so the same line covers 1.6.4 and the
      // releases that declare a number, such as 1.20.1 with 17.
      EXPECT_EQ(versionutil::InferJavaMajor(c.id), c.javaMajor.value_or(8));
    }
  }
}

}  // namespace
}  // namespace kx::mine::install::vanilla
