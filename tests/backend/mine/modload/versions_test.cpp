// The version readers: mod versions read from jars built by the JDK's own
// tool (with metadata files as real mods ship them) and guessed from file
// names, and the cleaning of loader versions.
#include "backend/mine/modload/versions.h"

#include <gtest/gtest.h>

#include "pack_fixture.h"

namespace kx::mine::modload {
namespace {

using namespace testing;

// Feeds tables of input to the version readers at three levels: whole jars packed into a temporary
// directory, single metadata texts, and bare file names or loader strings. Each row holds its
// input and the exact string wanted, where an empty string means that no version was found. Real
// loads a metadata fixture by name, and the jar test keeps those texts in locals because its rows
// share and alter them. Rows don't depend on one another, and the loops check with EXPECT, so one
// failing row doesn't stop the rest.
std::string Real(const std::string& name) { return Slurp(kx::testing::FixturesDir() + "/real/mods/" + name); }

TEST(ModVersionFromJar, ReadersInOrderOverRealMetadata) {
  TempDir tmp;
  const std::string fabricPlaceholder = Real("axolotlclient-1.16.5.fabric.mod.json");
  const std::string quiltPlaceholder = Real("timestamp-chat.quilt.mod.json");
  // Guards the replace below: without the token, find gives npos and replace throws
  // std::out_of_range instead of a readable failure.
  ASSERT_NE(fabricPlaceholder.find("${version}"), std::string::npos);
  // The same file as a build that expands only "$name" forms leaves it.
  std::string fabricBare = fabricPlaceholder;
  // The token "${version}" is 10 characters long, so exactly it is swapped for "$version"; only
  // the first occurrence changes.
  fabricBare.replace(fabricBare.find("${version}"), 10, "$version");
  const std::string sakura = Real("sakura-1.18.mods.toml");
  const std::string manifest = Real("potionenchant-1.20.1.MANIFEST.MF");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  };
  // 5 << 20 is 5,242,880 bytes, above the 4 MiB limit of 4,194,304. The JSON is valid and its
  // version comes first, so a result other than 9.9.9 can only come from the size.
  const std::string big = R"({"version":"9.9.9","pad":")" + std::string(5 << 20, 'x') + R"("})";
  // Rows with two entries pin the order of the readers, since the result tells which file won: a
  // Fabric placeholder beside a Quilt "7.0" gives "7.0". The Sakura text appears with and without
  // a manifest to show where its version comes from. A version of 65 characters gives an empty
  // string; it is not cut to 64.
  const std::vector<Case> cases = {
      {"fabric", {{"fabric.mod.json", R"({"schemaVersion":1,"id":"a","version":" 1.2.3 "})"}}, "1.2.3"},
      {"quilt", {{"quilt.mod.json", R"({"quilt_loader":{"id":"q","version":"4.5.6"}})"}}, "4.5.6"},
      {"fabric placeholder falls through to quilt",
       {{"fabric.mod.json", fabricPlaceholder}, {"quilt.mod.json", R"({"quilt_loader":{"version":"7.0"}})"}},
       "7.0"},
      {"quilt placeholder gives nothing", {{"quilt.mod.json", quiltPlaceholder}}, ""},
      {"fabric bare $version falls through",
       {{"fabric.mod.json", fabricBare}, {"mcmod.info", R"([{"version":"3.1"}])"}},
       "3.1"},
      {"mcmod.info Ant token gives nothing", {{"mcmod.info", R"([{"version":"@VERSION@"}])"}}, ""},
      {"mods.toml placeholder takes the manifest's version",
       {{"META-INF/mods.toml", sakura}, {"META-INF/MANIFEST.MF", manifest}},
       "1.20.1-forge-1.8.5"},
      {"mods.toml placeholder without a manifest version", {{"META-INF/mods.toml", sakura}}, ""},
      {"neoforge.mods.toml first",
       {{"META-INF/neoforge.mods.toml", Real("create19th.neoforge.mods.toml")},
        {"META-INF/mods.toml", Real("tutorialmod-1.21.mods.toml")}},
       "1.0.3a"},
      {"built mods.toml", {{"META-INF/mods.toml", Real("tutorialmod-1.21.mods.toml")}}, "0.0.1"},
      {"mcmod.info list", {{"mcmod.info", Real("defaultlanport-1.10.2.mcmod.info")}}, "1.0"},
      {"mcmod.info object", {{"mcmod.info", R"({"modListVersion":2,"modList":[{"version":"2.0b"}]})"}}, "2.0b"},
      {"a fabric.mod.json over 4 MiB is not read",
       {{"fabric.mod.json", big}, {"mcmod.info", R"([{"version":"from-mcmod"}])"}},
       "from-mcmod"},
      {"broken JSON passes on", {{"fabric.mod.json", "{"}, {"mcmod.info", R"([{"version":"1"}])"}}, "1"},
      {"version in a later table only",
       {{"META-INF/mods.toml", "[[mods]]\nmodId=\"x\"\n[[dependencies.x]]\nversion=\"5.5\"\n"}},
       ""},
      {"64 bytes kept", {{"fabric.mod.json", R"({"version":")" + std::string(64, '1') + R"("})"}},
       std::string(64, '1')},
      {"65 bytes rejected", {{"fabric.mod.json", R"({"version":")" + std::string(65, '1') + R"("})"}}, ""},
      {"nested name differs", {{"sub/fabric.mod.json", R"({"version":"1.0"})"}}, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each row its own archive, m0.jar, m1.jar and so on, so no row can read the
    // jar of an earlier one.
    const std::string jar = BuildJar(tmp, "jars/m" + std::to_string(i++) + ".jar", c.entries);
    EXPECT_EQ(ModVersionFromJarFile(jar), c.want);
  }
  // Text that is no archive and a path with nothing behind it both give an empty string, the same
  // result as a jar without a version.
  EXPECT_EQ(ModVersionFromJarFile(tmp.Write("not-a.jar", "plain text")), "");
  EXPECT_EQ(ModVersionFromJarFile(tmp / "missing.jar"), "");
}

TEST(ModVersionFromJar, MetadataTextReaders) {
  // Indentation, spaces around the equals sign and CRLF line ends must not reach the result.
  EXPECT_EQ(modsTomlVersion("[[mods]]\r\n  version = \"1.0\"\r\n"), "1.0");
  EXPECT_EQ(modsTomlVersion("version=\"1.0\"\n"), "") << "no [[mods]]";
  EXPECT_EQ(manifestImplementationVersion("Manifest-Version: 1.0\r\nImplementation-Version: 3.1 \r\n"), "3.1");
  EXPECT_EQ(manifestImplementationVersion("Manifest-Version: 1.0\n"), "");
  EXPECT_EQ(mcmodInfoVersion("[]"), "");
  EXPECT_EQ(sanitizeModVersion("  "), "");
  // A placeholder spoils the whole value even when real text stands before it; the "1." is not
  // kept.
  EXPECT_EQ(sanitizeModVersion("1.${x}"), "");
  // A value counts as a placeholder only when the token fills it once outer spaces are gone: "
  // $mod_version " does, while "v$1", "1.0@beta" and a lone "@" don't.
  struct {
    const char* in;
    bool placeholder;
  } tokens[] = {{"$version", true},     {" $mod_version ", true}, {"@PACK_VERSION@", true}, {"${file.jarVersion}", true},
                {"1.0.0", false},       {"v$1", false},           {"1.0@beta", false},      {"@", false},
                {"2.0-$", false}};
  for (const auto& c : tokens) EXPECT_EQ(IsBuildPlaceholder(c.in), c.placeholder) << c.in;
}

TEST(ModVersionFromFileName, Table) {
  struct Case {
    std::string file, game, want;
  };
  // The game version decides what a number means: examplemod-1.20.1.jar gives nothing for game
  // 1.20.1, but "1.20.1" when no game is named. Of several candidates the last wins, as in "mod
  // 1.0 2.0.jar". The final row holds a number of 72 characters, which is refused as a whole.
  const Case cases[] = {
      {"examplemod-1.20.1-2.3.4.jar", "1.20.1", "2.3.4"},
      {"examplemod-mc1.20-2.3.4.jar", "1.20.1", "2.3.4"},
      {"examplemod-v2.3.4+build.7.jar", "", "2.3.4+build.7"},
      {"examplemod-1.20.1.jar", "1.20.1", ""},
      {"examplemod-1.20.1.jar", "", "1.20.1"},
      {"sodium-fabric-0.5.3+mc1.20.1.jar.disabled", "1.20.1", "0.5.3+mc1.20.1"},
      {"jei_1.20.1_forge_15.2.0.27.jar", " 1.20.1 ", "15.2.0.27"},
      {"mod 1.0 2.0.jar", "", "2.0"},
      {"Forge-1.2.jar", "", "1.2"},
      {"noversion.jar", "1.20.1", ""},
      {".hidden", "", ""},
      {"mod-1.20.jar", "1.20.1", ""},  // a shorter form of the game version
      {"mod-1.20.1.5.jar", "1.20.1", ""},
      {"mod-" + std::string(70, '1') + ".1.jar", "", ""},
  };
  // The message carries the game as well, because the same file name appears in two rows with
  // different games.
  for (const auto& c : cases) EXPECT_EQ(modVersionFromFileName(c.file, c.game), c.want) << c.file << " / " << c.game;
}

TEST(NormalizeModloaderVersion, Table) {
  struct Case {
    std::string in, want;
  };
  // Here the first version wins, so "1.0,2.0" gives "1.0". Labels, checksums and links after it
  // are cut off, but a text that is itself a link gives nothing, even with 0.15.11 inside. Input
  // in which no version is found, such as "recommended latest" or JSON with a blank version, comes
  // back unchanged.
  const Case cases[] = {
      {R"({"version":"0.15.11","loader":"fabric"})", "0.15.11"},
      {R"({"version":" "})", R"({"version":" "})"},
      {"47.2.0 (recommended)", "47.2.0"},
      {"0.15.11|sha256:abcdef", "0.15.11"},
      {"0.15.11 | 9f86d081884c7d659a2feaa0c55ad015", "0.15.11"},
      {"fabric 0.15.11", "0.15.11"},
      {"https://maven.example/fabric-loader-0.15.11.jar", ""},
      {"0.15.11 SHA1=abc", "0.15.11"},
      {"47.1.3 url=https://x", "47.1.3"},
      {"20.4.190-beta [latest]", "20.4.190-beta"},
      {"1.0;x", "1.0"},
      {"1.0,2.0", "1.0"},
      {"  ", ""},
      {"recommended latest", "recommended latest"},
      {"47.2.0", "47.2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeModloaderVersion(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kx::mine::modload
