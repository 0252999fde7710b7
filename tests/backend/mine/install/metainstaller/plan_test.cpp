// The download plan, repository paths and rules, mirrors, downloading
// through the manager, asset objects and native libraries.
#include "backend/mine/install/metainstaller/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backend/mine/install/metainstaller/meta_fixture.h"

namespace kx::mine::install::metainstaller {
namespace {

using kx::testing::Slurp;
using testing::FileHost;
using testing::LogCapture;
using kx::testing::Sha1Hex;

// A coordinate is group:artifact:version, then an optional classifier and an optional @extension.
// Dots in the group become folders, while the version keeps its dots, so forge 1.20.1-47.2.0 lies
// in net/minecraftforge/forge/1.20.1-47.2.0.
TEST(MetaMavenPath, CoordinatesBecomeRepositoryPaths) {
  struct Case {
    std::string coord, want;
  };
  // The extension defaults to jar. In the neoform case @zip follows the version directly and has
  // to be cut off before the version is used, or it would end up in the folder name as well as in
  // the file name. The last case shows that parts after the classifier are ignored.
  for (const auto& k : std::vector<Case>{
           {"net.minecraftforge:forge:1.20.1-47.2.0:installer",
            "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar"},
           {"net.fabricmc:fabric-loader:0.15.11", "net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar"},
           {"de.oceanlabs.mcp:mcp_config:1.20.1-20230612.114412:mappings@txt",
            "de/oceanlabs/mcp/mcp_config/1.20.1-20230612.114412/mcp_config-1.20.1-20230612.114412-mappings.txt"},
           {"net.neoforged:neoform:1.21.1-20240808.144430@zip",
            "net/neoforged/neoform/1.21.1-20240808.144430/neoform-1.21.1-20240808.144430.zip"},
           {"g.h:a:1:cls:ignored:too", "g/h/a/1/a-1-cls.jar"},
       }) {
    auto got = mavenPath(k.coord);
    ASSERT_TRUE(got) << k.coord;
    EXPECT_EQ(*got, k.want);
  }
  // Group, artifact and version are all required. In "g:a@zip" the extension does not stand in for
  // the missing version, and the message quotes the coordinate as it was given, with the @zip
  // still on it.
  for (std::string bad : {"g:a", "", "g:a@zip"}) {
    auto got = mavenPath(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "bad maven coord: " + bad);
  }
}

// Here the local path comes from a URL alone, so the same artifact gets the same place under the
// libraries folder whichever repository layout served it.
TEST(MetaArtifactPath, RepositoryPrefixesAreDroppedFromURLs) {
  struct Case {
    std::string url, want;
  };
  for (const auto& k : std::vector<Case>{
           {"https://maven.neoforged.net/releases/net/neoforged/x/1/x-1.jar", "net/neoforged/x/1/x-1.jar"},
           {"https://h/maven/releases/snapshots/a/b.jar", "a/b.jar"},
           {"https://repo1.maven.org/maven2/org/x/1/x-1.jar", "maven2/org/x/1/x-1.jar"},
           {"https://build.lwjgl.org/release/3.3.2/bin/x.jar", "release/3.3.2/bin/x.jar"},
           {"https://h//a/mixin-0.15.2%2Bmixin.0.8.7.jar", "a/mixin-0.15.2+mixin.0.8.7.jar"},
           {"https://h/releases", "releases"},
           {"https://h", ""},
           {"http://[::1", ""},
       }) {
    EXPECT_EQ(artifactPathFromURL(k.url), k.want) << k.url;
  }
  // Blanks and extra leading slashes go first, then both maven segments, which leaves x/y.
  EXPECT_EQ(trimMavenRepositoryPrefix("  //maven/maven/x/y "), "x/y");
  // A path that is not blank wins over the URL and comes back untouched, even with its leading
  // space. Just a blank one falls back to the path taken from the URL.
  EXPECT_EQ(artifactPathOrURLPath(" own/path.jar", "https://h/releases/x.jar"), " own/path.jar");
  EXPECT_EQ(artifactPathOrURLPath("  ", "https://h/releases/x.jar"), "x.jar");
}

// The expected lists are in the order of the attempts: the given URL, trimmed, comes first and a
// mirror follows it. Comparing whole vectors therefore checks the order and also that no further
// address is added.
TEST(MetaMirrors, NeoForgeAndForgeURLsGetTheirMirrors) {
  Hosts h;
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  // The two NeoForge layouts, with and without /releases, stand in for each other in both
  // directions. A Forge URL loses its maven or releases prefix and continues on Maven Central, so
  // /maven/net/x/1/x-1.jar becomes /maven2/net/x/1/x-1.jar. With no artifact path behind the host
  // there is nothing to mirror, and a host name that merely appears in the path of another server
  // does not count.
  for (const auto& k : std::vector<Case>{
           {" https://maven.neoforged.net/releases/net/neoforged/a/1/a-1.jar ",
            {"https://maven.neoforged.net/releases/net/neoforged/a/1/a-1.jar",
             "https://maven.neoforged.net/net/neoforged/a/1/a-1.jar"}},
           {"https://maven.neoforged.net/net/neoforged/a/1/a-1.jar",
            {"https://maven.neoforged.net/net/neoforged/a/1/a-1.jar",
             "https://maven.neoforged.net/releases/net/neoforged/a/1/a-1.jar"}},
           {"https://maven.minecraftforge.net/maven/net/x/1/x-1.jar",
            {"https://maven.minecraftforge.net/maven/net/x/1/x-1.jar", "https://repo1.maven.org/maven2/net/x/1/x-1.jar"}},
           {"https://maven.minecraftforge.net/releases/org/y/2/y-2.jar",
            {"https://maven.minecraftforge.net/releases/org/y/2/y-2.jar",
             "https://repo1.maven.org/maven2/org/y/2/y-2.jar"}},
           {"https://MAVEN.minecraftforge.NET/cpw/z.jar",
            {"https://MAVEN.minecraftforge.NET/cpw/z.jar"}},  // the host text itself is not in the URL
           {"https://maven.minecraftforge.net/", {"https://maven.minecraftforge.net/"}},
           {"https://mirror.example/maven.minecraftforge.net/a.jar", {"https://mirror.example/maven.minecraftforge.net/a.jar"}},
           {"https://libraries.minecraft.net/a/b/1/b-1.jar", {"https://libraries.minecraft.net/a/b/1/b-1.jar"}},
       }) {
    EXPECT_EQ(libraryDownloadURLs(k.url, h), k.want) << k.url;
  }
}

// The planning tests work on fixed absolute paths under /g that the fixture does not create, which
// lets them compare complete strings. The tests that download or unpack use the temporary folder
// of the base fixture instead.
class PlanTest : public testing::MetaFixture {
 protected:
  const std::string root = "/g";
  const std::string libs = "/g/libraries";
  // The defaults suit most tests. The game version names the folder and file of the main jar, and
  // the id takes that role when the game version is blank.
  Result<downloadPlan> plan(const mergedProfile& p, std::string mc = "1.20.1", std::string id = "1.20.1-x-1") {
    return planDownloads(root, libs, "/g/assets", "/g/versions", id, mc, p);
  }
};

// One profile with every kind of download is planned at once, because the order of the items and
// the split between items and class path only show when the kinds are mixed.
TEST_F(PlanTest, LibrariesMainJarMavenFilesAssetsAndLogging) {
  mergedProfile p;
  // The first two libraries have just a name and a repository, so their paths come from the
  // coordinate, and trailing slashes on the repository must not double up in the URL. The macOS
  // library is refused by its rule. The one with neither a repository nor downloads is passed over
  // without an error, unlike a library whose downloads lack a URL, which fails the plan.
  p.Libraries = {
      {.name = "net.fabricmc:fabric-loader:0.15.11", .url = "https://maven.fabricmc.net//"},
      {.name = "net.fabricmc:intermediary:1.20.1", .url = "https://maven.fabricmc.net"},
      {.name = "org.lwjgl:lwjgl:3.3.1",
       .downloads = LibraryDownloads{LibraryDownload{.path = "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", .sha1 = "aa",
                                                     .sha256 = "bb", .size = 7, .url = " https://l/x.jar "},
                                     {}}},
      {.name = "org.lwjgl:lwjgl-natives-macos:3.3.1",
       .downloads = LibraryDownloads{LibraryDownload{.url = "https://l/m.jar"}, {}},
       .rules = {{"allow", RuleOS{"osx", "", ""}, {}}}},
      {.name = "no.address:at-all:1"},
      {.name = "org.lwjgl:lwjgl:3.3.1",  // the same file again: planned and on the class path once
       .downloads = LibraryDownloads{LibraryDownload{.path = "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", .sha1 = "aa",
                                                     .size = 7, .url = "https://l/x.jar"},
                                     {}}},
  };
  // The coordinate of the main jar has no influence on where it goes: the target is
  // versions/1.20.1/1.20.1.jar, built from the game version.
  p.MainJar = MainJar{"com.mojang:minecraft:1.20.1:client",
                      {LibraryDownload{.sha1 = "cc", .size = 9, .url = " https://piston/c.jar "}}};
  // The first maven file brings a download without a path of its own, the second just a repository
  // to combine with its coordinate. Both have to land in the usual repository layout below the
  // libraries folder.
  p.MavenFiles = {{.Name = "net.minecraftforge:forge:1.20.1-47.3.0:installer",
                   .Downloads = LibraryDownloads{LibraryDownload{.sha1 = "ii",
                                                                 .url = "https://maven.minecraftforge.net/net/minecraftforge/"
                                                                        "forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar"},
                                                 {}}},
                  {.Name = "de.oceanlabs.mcp:mcp_config:1.20.1:mappings@txt", .URL = "https://maven.minecraftforge.net/"}};
  // The value 413067 comes back as the size of the planned item and the id names the file, 5.json
  // under indexes. The 0 after it does not reach the plan.
  p.AssetIndex = AssetIndex{"5", "s5", 413067, 0, "https://piston/5.json"};
  // The file id, client-1.12.xml, becomes the file name under log_configs. The JVM argument does
  // not show up in the plan's properties, which stay empty in this test.
  p.Logging = Logging{LoggingClient{"-Dlog4j=${path}", LoggingFile{"client-1.12.xml", "sl", 888, "https://piston/l.xml"},
                                    "log4j2-xml"}};
  p.MainClass = "net.fabricmc.loader.impl.launch.knot.KnotClient";

  auto got = plan(p);
  ASSERT_TRUE(got) << got.error().message();
  // Items follow a fixed order: libraries, main jar, maven files, asset index, logging file. The
  // lwjgl entry carries "bb" as its SHA-256 although the repeated library has none, so the first
  // entry for a path is the one that is kept. Blanks around the URLs are gone.
  std::vector<downloadItem> want = {
      {"https://maven.fabricmc.net/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar",
       libs + "/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar", "", "", 0},
      {"https://maven.fabricmc.net/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
       libs + "/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar", "", "", 0},
      {"https://l/x.jar", libs + "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "aa", "bb", 7},
      {"https://piston/c.jar", "/g/versions/1.20.1/1.20.1.jar", "cc", "", 9},
      {"https://maven.minecraftforge.net/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar",
       libs + "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar", "ii", "", 0},
      {"https://maven.minecraftforge.net/de/oceanlabs/mcp/mcp_config/1.20.1/mcp_config-1.20.1-mappings.txt",
       libs + "/de/oceanlabs/mcp/mcp_config/1.20.1/mcp_config-1.20.1-mappings.txt", "", "", 0},
      {"https://piston/5.json", "/g/assets/indexes/5.json", "s5", "", 413067},
      {"https://piston/l.xml", "/g/assets/log_configs/client-1.12.xml", "sl", "", 888},
  };
  EXPECT_EQ(got->Items, want);
  // The class path holds the libraries in profile order and then the main jar. Maven files are
  // downloaded for the installer and must stay off it, as must the asset index and the logging
  // file.
  EXPECT_EQ(got->Classpath, (std::vector<std::string>{
                                libs + "/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar",
                                libs + "/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
                                libs + "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "/g/versions/1.20.1/1.20.1.jar"}));
  EXPECT_EQ(got->MainJarPath, "/g/versions/1.20.1/1.20.1.jar");
  EXPECT_TRUE(got->JVMProps.empty());
}

// Loader files carry their own rules: an os arch must be this host's, and a
// features map does not stop a rule from matching.
TEST_F(PlanTest, LoaderLibraryRulesAreReadForThisHost) {
  // The expectations assume a Linux x86_64 host. Once a library has rules, it is refused unless
  // one matches, and the last matching rule decides: an allow followed by a matching disallow is
  // refused, while a disallow for macOS leaves the earlier allow in force. OS and arch are
  // compared without regard to case but as whole names, so x86 does not match x86_64.
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    bool planned;
  } cases[] = {
      {"no rules", {}, true},
      {"allowed on arm64 only", {{"allow", RuleOS{"linux", "", "arm64"}, {}}}, false},
      {"allowed on x86_64", {{"allow", RuleOS{"Linux", "", "X86_64"}, {}}}, true},
      {"allowed on x86 only", {{"allow", RuleOS{"", "", "x86"}, {}}}, false},
      {"allowed for a feature", {{"allow", std::nullopt, {{"is_demo_user", true}}}}, true},
      {"refused for a feature after an allow",
       {{"allow", std::nullopt, {}}, {"disallow", std::nullopt, {{"has_custom_resolution", true}}}},
       false},
      {"allowed, then refused on macOS", {{"allow", std::nullopt, {}}, {"disallow", RuleOS{"osx", "", ""}, {}}}, true},
      {"allowed on Windows only", {{"allow", RuleOS{"windows", "", ""}, {}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mergedProfile p;
    // The library has a repository URL and the profile plans nothing else, so the number of items
    // is 1 when the rules let it through and 0 when they do not.
    p.Libraries = {{.name = "org.example:lib:1", .rules = c.rules, .url = "https://maven.example/"}};
    p.MainClass = "x.Main";
    auto got = plan(p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Items.size(), c.planned ? 1u : 0u);
  }
}

// The properties are tied to the wrapper's main class. The same main class is planned twice, first
// with nothing to point at and then with an installer and a main jar.
TEST_F(PlanTest, ForgeWrapperPropertiesFollowWhatThePlanHas) {
  mergedProfile p;
  p.MainClass = "io.github.zekerzhayard.ForgeWrapper.installer.Main";
  // With no maven files and no main jar, the installer and minecraft properties are left out
  // altogether and are not set to empty values. The libraries folder is known in any case.
  auto bare = plan(p);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->MainJarPath, "");
  EXPECT_EQ(bare->JVMProps, (std::map<std::string, std::string>{{"forgewrapper.librariesDir", libs}}));

  // The installer property has to name the file where the plan puts it, so the releases prefix of
  // the URL may not appear in it.
  p.MavenFiles = {{.Name = "net.neoforged:neoforge:21.1.77:installer",
                   .Downloads = LibraryDownloads{
                       LibraryDownload{.url = "https://maven.neoforged.net/releases/net/neoforged/neoforge/21.1.77/"
                                              "neoforge-21.1.77-installer.jar"},
                       {}}}};
  p.MainJar = MainJar{"m", {LibraryDownload{}}};  // no URL: still planned, dropped at download time
  // The blank game version makes the plan fall back to the id, which then names both the folder
  // and the jar.
  auto full = plan(p, " ", "1.21.1-neoforged-21.1.77");
  ASSERT_TRUE(full) << full.error().message();
  const std::string jar = "/g/versions/1.21.1-neoforged-21.1.77/1.21.1-neoforged-21.1.77.jar";
  EXPECT_EQ(full->MainJarPath, jar);
  // The lookup ignores surrounding blanks and normalises the path before comparing, so "/./" and
  // "//" still find the planned item.
  EXPECT_TRUE(hasDownloadPath(full->Items, " /g/versions/./1.21.1-neoforged-21.1.77//1.21.1-neoforged-21.1.77.jar "));
  EXPECT_EQ(full->JVMProps,
            (std::map<std::string, std::string>{
                {"forgewrapper.installer", libs + "/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar"},
                {"forgewrapper.librariesDir", libs},
                {"forgewrapper.minecraft", jar}}));
}

// Each case changes one thing and expects the exact message, which also shows which check comes
// first when several could fail.
TEST_F(PlanTest, PlanningFailures) {
  struct Case {
    std::string name;
    mergedProfile p;
    std::string mc;
    std::string want;
  };
  // Wraps a single library in an otherwise empty profile, so that nothing else can be the cause of
  // the failure.
  auto lib = [](Library l) {
    mergedProfile p;
    p.Libraries = {std::move(l)};
    return p;
  };
  mergedProfile mainJar;
  mainJar.MainJar = MainJar{"m", {LibraryDownload{.url = "https://x/c.jar"}}};
  mergedProfile badIndex;
  badIndex.AssetIndex = AssetIndex{.id = "../../../etc/x", .url = "https://x"};
  mergedProfile badMaven;
  badMaven.MavenFiles = {{.Name = "only:two", .URL = "https://r/"}};
  // An artifact with a path but no URL is an error that names the library. With neither path, URL
  // nor name, deriving the path fails first, before the missing URL is noticed. Paths and the
  // asset index id are joined below their base folder and may not climb out of it; the index
  // message ends in x.json because the suffix is added before the join. A game version must be a
  // single folder name, so a/b is refused although it would stay under versions.
  std::vector<Case> cases = {
      {"no URL", lib({.name = "g:a:1", .downloads = LibraryDownloads{LibraryDownload{.path = "g/a/1/a-1.jar"}, {}}}), "1.20.1",
       "no URL for g:a:1"},
      {"no name to derive from", lib({.name = "", .downloads = LibraryDownloads{LibraryDownload{}, {}}}), "1.20.1",
       "cannot derive artifact path: empty name"},
      {"bad coordinate", lib({.name = "g:a", .url = "https://r/"}), "1.20.1", "bad maven coord: g:a"},
      {"artifact path leaves the libraries",
       lib({.name = "g:a:1", .downloads = LibraryDownloads{LibraryDownload{.path = "../../etc/passwd", .url = "https://x"}, {}}}),
       "1.20.1", "safejoin: path escapes base: \"../../etc/passwd\""},
      {"asset index id leaves its folder", badIndex, "1.20.1", "safejoin: path escapes base: \"../../../etc/x.json\""},
      {"maven file coordinate", badMaven, "1.20.1", "bad maven coord: only:two"},
      {"game version leaves versions", mainJar, "../../home", "invalid version name \"../../home\""},
      {"game version with a separator", mainJar, "a/b", "invalid version name \"a/b\""},
  };
  // The id keeps its default here, as it is just the game version that varies between the main jar
  // cases.
  for (const auto& k : cases) {
    auto got = plan(k.p, k.mc);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().message(), k.want) << k.name;
  }
}

TEST_F(PlanTest, InstallerJarIsFoundWhereThePlanPutsIt) {
  // Two entries carry the installer classifier, and the expected result is the earlier one. The
  // entry without a classifier is passed over although it stands first.
  std::vector<MavenFile> files = {
      {.Name = "a:b:1"},
      {.Name = "net.minecraftforge:forge:1.20.1-47.3.0:installer", .URL = "https://maven.minecraftforge.net/"},
      {.Name = "x:y:2:installer", .URL = "https://r/"},
  };
  EXPECT_EQ(findInstallerJarPath(libs, files),
            libs + "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar");
  // A download path in the profile takes precedence over the one derived from the coordinate. The
  // lookup has to follow the same choice as the plan, or the processors would search for the jar
  // in the wrong place.
  files[1].Downloads = LibraryDownloads{LibraryDownload{.path = "custom/inst.jar", .url = "https://x"}, {}};
  EXPECT_EQ(findInstallerJarPath(libs, files), libs + "/custom/inst.jar");
  // Having no installer is not an error: the result is an empty path, which the caller must check
  // for.
  EXPECT_EQ(findInstallerJarPath(libs, {{.Name = "a:b:1"}}), "");
}

// Three local servers take the place of the public repositories, so that each request can be
// counted and each fallback forced.
TEST_F(PlanTest, DownloadsUseMirrorsSkipValidFilesAndPreferSha256) {
  FileHost neo, forge, central;
  Options o = TestOptions();
  // The two Maven hosts are given as host and port, to be recognised in a URL, whereas Central is
  // a base URL to which the artifact path is appended.
  o.hosts.neoForgeMaven = neo.hostPort();
  o.hosts.forgeMaven = forge.hostPort();
  o.hosts.mavenCentral = central.url("/maven2/");
  const std::string a = "neoforge artifact", b = "forge artifact", c = "plain file";
  neo.Serve("/net/neoforged/a/1/a-1.jar", a);
  central.Serve("/maven2/net/x/1/x-1.jar", b);
  std::string cURL = central.Serve("/plain/c.bin", c);
  // Of the five items, the last two have a blank URL or a blank target and are dropped without
  // failing the batch. The third has no digest and no size.
  std::vector<downloadItem> items = {
      {neo.url("/releases/net/neoforged/a/1/a-1.jar"), R("libraries/net/neoforged/a/1/a-1.jar"), Sha1Hex(a), "", 0},
      {forge.url("/maven/net/x/1/x-1.jar"), R("libraries/net/x/1/x-1.jar"), Sha1Hex(b), "", 0},
      {cURL, R("other/c.bin"), "", "", 0},
      {"  ", R("dropped/blank-url"), "", "", 0},
      {"https://x/y", "  ", "", "", 0},
  };
  ASSERT_TRUE(downloadAll(Context(), items, o));
  EXPECT_EQ(Slurp(R("libraries/net/neoforged/a/1/a-1.jar")), a);
  EXPECT_EQ(Slurp(R("libraries/net/x/1/x-1.jar")), b);
  EXPECT_EQ(Slurp(R("other/c.bin")), c);
  EXPECT_FALSE(std::filesystem::exists(R("dropped/blank-url")));
  // One hit on each original address shows that it was tried first and was given up after a single
  // failure.
  EXPECT_EQ(neo.Hits("/releases/net/neoforged/a/1/a-1.jar"), 1);
  EXPECT_EQ(forge.Hits("/maven/net/x/1/x-1.jar"), 1);

  // The manager knows a task by its target path. With no SHA-256 in the item, the SHA-1 is the
  // digest handed over.
  auto snap = mgr->TaskSnapshot(R("libraries/net/x/1/x-1.jar"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Task.HashType, "sha1");
  ASSERT_TRUE(snap->Task.Context);
  EXPECT_EQ(snap->Task.Context->Kind, "minecraft");
  EXPECT_EQ(snap->Task.Context->Title, "Minecraft install (meta)");

  // The same items again: every file is valid, nothing is queued.
  ASSERT_TRUE(downloadAll(Context(), items, o));
  // The mirror's count is still 1 from the first pass, so the second pass did not fetch the file
  // again.
  EXPECT_EQ(neo.Hits("/net/neoforged/a/1/a-1.jar"), 1);
  // The counts are read back from the log files. Planned includes the two dropped items, hence 5 =
  // 3 queued + 2 dropped in the first pass and 5 = 3 valid + 2 dropped in the second. The plain
  // file counts as valid by being there, since it has no digest to check.
  std::string trace;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) trace += Slurp(e.path());
  EXPECT_NE(trace.find("metainstaller downloadAll planned=5 skipped_valid=0 enqueue=3"), std::string::npos) << trace;
  EXPECT_NE(trace.find("metainstaller downloadAll planned=5 skipped_valid=3 enqueue=0"), std::string::npos) << trace;

  // With both digests the SHA-256 decides: a wrong one fails the download
  // even though the SHA-1 would match.
  std::string d = "checked by sha256";
  std::string dURL = central.Serve("/plain/d.bin", d);
  // Sixty-four letters a have the length of a SHA-256 in hex, so the value is well formed and
  // fails just by not matching the content.
  auto st = downloadAll(Context(), {{dURL, R("other/d.bin"), Sha1Hex(d), std::string(64, 'a'), 0}}, o);
  ASSERT_FALSE(st);
  auto dsnap = mgr->TaskSnapshot(R("other/d.bin"));
  ASSERT_TRUE(dsnap);
  EXPECT_EQ(dsnap->Task.HashType, "sha256");
  EXPECT_EQ(dsnap->Task.Hash, std::string(64, 'a'));
}

TEST_F(PlanTest, AssetObjectsComeFromTheIndexOrItsLocalCopy) {
  FileHost mojang;
  Options o = TestOptions();
  // The object host is never contacted, because planning reads the index and builds addresses
  // without fetching any object.
  o.hosts.assetObjects = "https://objects.test/";
  // The first two characters of a hash name its folder. The hash "z" is too short for that, so the
  // object is left out and two of the three remain.
  const std::string index =
      R"({"objects":{"icons/a.png":{"hash":"abcdef0123","size":11},"b.ogg":{"hash":"ff00","size":2},"tiny":{"hash":"z","size":1}}})";
  std::string url = mojang.Serve("/indexes/5.json", index);
  const std::string assets = tmp / "assets";
  AssetIndex ai{"5", "", 0, 0, " " + url + " "};
  http::Client client;

  auto got = planAssetObjectDownloads(Context(), client, assets, ai, o.hosts);
  ASSERT_TRUE(got) << got.error().message();
  // Sorting by path makes the comparison independent of the order in which the plan lists the
  // objects.
  std::sort(got->begin(), got->end(), [](auto& x, auto& y) { return x.Path < y.Path; });
  // Hash abcdef0123 is stored at objects/ab/abcdef0123 and fetched from /ab/abcdef0123. The hash
  // itself goes into the SHA-1 field and the size comes from the index.
  EXPECT_EQ(*got, (std::vector<downloadItem>{
                      {"https://objects.test/ab/abcdef0123", assets + "/objects/ab/abcdef0123", "abcdef0123", "", 11},
                      {"https://objects.test/ff/ff00", assets + "/objects/ff/ff00", "ff00", "", 2}}));

  // Nothing to plan without an index URL.
  EXPECT_TRUE(planAssetObjectDownloads(Context(), client, assets, std::nullopt, o.hosts)->empty());
  EXPECT_TRUE(planAssetObjectDownloads(Context(), client, assets, AssetIndex{.id = "5", .url = " "}, o.hosts)->empty());

  // The server fails: without a local copy the fetch error is returned ...
  mojang.srv.Reply("GET", "/indexes/5.json", 500, "oops");
  auto failed = planAssetObjectDownloads(Context(), client, assets, ai, o.hosts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "asset index http 500");
  // ... and with an empty one as well.
  std::filesystem::create_directories(assets + "/indexes");
  ASSERT_TRUE(WriteFile(assets + "/indexes/5.json", ""));
  ASSERT_FALSE(planAssetObjectDownloads(Context(), client, assets, ai, o.hosts));

  // A non-empty local copy is used, with a warning.
  ASSERT_TRUE(WriteFile(assets + "/indexes/5.json", R"({"objects":{"x":{"hash":"1234","size":4}}})"));
  LogCapture logs;
  auto local = planAssetObjectDownloads(Context(), client, assets, ai, o.hosts);
  ASSERT_TRUE(local) << local.error().message();
  // The single object shows that the local file was read: its hash 1234 leads to 12/1234, and the
  // two objects served earlier are gone.
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].Path, assets + "/objects/12/1234");
  EXPECT_EQ(logs.Count("metainstaller: asset index fetch failed (asset index http 500), using local " + assets +
                       "/indexes/5.json"),
            1)
      << logs.All();

  // Hashes leaving the objects folder are refused.
  mojang.srv.Reply("GET", "/indexes/5.json", 200, R"({"objects":{"x":{"hash":"../../../../evil","size":1}}})");
  // The fetch succeeds this time, so the local copy plays no part. A hash that leads out of the
  // folder fails the whole plan, whereas one that is too short just drops its object.
  auto evil = planAssetObjectDownloads(Context(), client, assets, ai, o.hosts);
  ASSERT_FALSE(evil);
  EXPECT_NE(evil.error().message().find("safejoin"), std::string::npos);
}

// Natives end up directly in the target folder under their bare file names, whatever folders they
// had in the jar.
TEST_F(PlanTest, NativesAreCopiedOutOfNestedEntriesSkippingMetaInf) {
  const std::string libsDir = tmp / "libs";
  std::filesystem::create_directories(libsDir);
  const std::string nativesJar = libsDir + "/lwjgl-3.3.1-natives-linux.jar";
  // The copy under META-INF shares its file name with the real library, so its text would turn up
  // in liblwjgl.so if that folder were not skipped. Suffixes are matched exactly, which rules out
  // .so.sha1 and the upper-case .SO. Libraries for Windows and macOS are taken as well, since the
  // platform folders are not filtered.
  testing::WriteZip(tmp, nativesJar,
                    {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                     {"META-INF/versions/liblwjgl.so", "signed copy"},
                     {"linux/x64/org/lwjgl/liblwjgl.so", "lwjgl native"},
                     {"linux/x64/org/lwjgl/opengl/liblwjgl_opengl.so", "gl native"},
                     {"windows/lwjgl.dll", "dll"},
                     {"macos/liblwjgl.dylib", "dylib"},
                     {"linux/x64/org/lwjgl/liblwjgl.so.sha1", "not a library"},
                     {"README.SO", "case matters"}});
  const std::string plainJar = libsDir + "/plain.jar";
  // Nothing in this file name says natives, so the jar is passed over although it does contain a
  // .so file.
  testing::WriteZip(tmp, plainJar, {{"libplain.so", "not from a natives jar"}});
  const std::string notZip = tmp.Write("libs/broken-natives.jar", "not a zip");
  const std::string natives = tmp / "natives/linux-x86_64";
  std::filesystem::create_directories(natives);
  // A link standing where a library goes is not followed.
  const std::string outside = tmp.Write("outside.txt", "untouched");
  // The jar has an entry windows/lwjgl.dll that maps to this name. Writing through the link would
  // replace the text of outside.txt with "dll".
  ASSERT_EQ(::symlink(outside.c_str(), (natives + "/lwjgl.dll").c_str()), 0);

  // The umask belongs to the whole process, so it is fixed just for this call and restored right
  // after it. With 022 the mode checked at the end does not depend on the environment of the test
  // run.
  mode_t savedMask = ::umask(022);
  // The broken jar stands before the good one and the missing jar after it. The call reports
  // nothing back, so the files on disk are the evidence that one bad jar does not stop the others.
  extractNativesBestEffort({plainJar, notZip, nativesJar, tmp / "missing-natives.jar"}, natives);
  ::umask(savedMask);
  EXPECT_EQ(Slurp(natives + "/liblwjgl.so"), "lwjgl native");
  EXPECT_EQ(Slurp(natives + "/liblwjgl_opengl.so"), "gl native");
  EXPECT_EQ(Slurp(natives + "/liblwjgl.dylib"), "dylib");
  EXPECT_EQ(Slurp(outside), "untouched");
  EXPECT_FALSE(std::filesystem::exists(natives + "/libplain.so"));
  EXPECT_FALSE(std::filesystem::exists(natives + "/liblwjgl.so.sha1"));
  EXPECT_FALSE(std::filesystem::exists(natives + "/README.SO"));
  // The complete listing catches files that no single check names. It is sorted because directory
  // iteration has no defined order, and lwjgl.dll is in it because the name was already taken by
  // the link.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(natives)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"liblwjgl.dylib", "liblwjgl.so", "liblwjgl_opengl.so", "lwjgl.dll"}));
  struct stat st{};
  ASSERT_EQ(::stat((natives + "/liblwjgl.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace kx::mine::install::metainstaller
