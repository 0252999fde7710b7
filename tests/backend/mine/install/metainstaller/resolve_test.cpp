// Component resolution, the merge, version ids and the installed check,
// against hand-made meta files and the published ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/install/metainstaller/meta_fixture.h"
#include "backend/mine/install/metainstaller/plan.h"

namespace kx::mine::install::metainstaller {
namespace {

using testing::MetaServer;

// Flattens components to "UID@Version" strings and keeps their order, so comparing the result with
// a list checks which components were chosen, at which version, and in what sequence.
std::vector<std::string> idsOf(const std::vector<ComponentVersion>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.UID + "@" + c.Version);
  return out;
}

// Serves a small hand-made component graph in which the request, a suggestion and an "equals"
// disagree on purpose. The numbers in "order" run -2, -1, 10, 11, and the expected lists below
// follow that ascending order: game, LWJGL, loader, mappings.
class ResolveTest : public testing::MetaFixture {
 protected:
  // The base set-up runs first, then the files are registered, so they are in place before a test
  // body sends its first request.
  void SetUp() override {
    MetaFixture::SetUp();
    meta.Put("net.minecraft/1.20.1.json", R"({"uid":"net.minecraft","version":"1.20.1","order":-2,
      "requires":[{"uid":"org.lwjgl3","suggests":"3.3.1"}],"mainClass":"net.minecraft.client.main.Main"})");
    // 3.3.3 is the newer release, so a resolver that went for the newest version would give a
    // different answer from one that follows the game's suggestion of 3.3.1.
    meta.Put("org.lwjgl3/index.json", R"({"uid":"org.lwjgl3","versions":[
      {"version":"3.3.1","releaseTime":"2022-07-21T16:25:50+00:00"},
      {"version":"3.3.3","releaseTime":"2025-02-19T13:41:43+00:00"}]})");
    meta.Put("org.lwjgl3/3.3.1.json", R"({"uid":"org.lwjgl3","version":"3.3.1","order":-1})");
    meta.Put("org.lwjgl3/3.3.3.json", R"({"uid":"org.lwjgl3","version":"3.3.3","order":-1})");
    // This loader contradicts the other choices: it wants game 1.19.4 while the tests request
    // 1.20.1, and LWJGL 3.3.3 while the game suggests 3.3.1. Its need for x.mappings names no
    // version, which forces a choice from the index.
    meta.Put("x.loader/7.json", R"({"uid":"x.loader","version":"7","order":10,
      "requires":[{"uid":"net.minecraft","equals":"1.19.4"},{"uid":"x.mappings"},{"uid":"org.lwjgl3","equals":"3.3.3"}]})");
    // The newest entry, 1.20.2, requires another game version, so picking by date alone would
    // fail. With the game pinned to 1.20.1 the middle entry is the one that fits, and its file is
    // the one mappings file registered below.
    meta.Put("x.mappings/index.json", R"({"uid":"x.mappings","versions":[
      {"version":"1.20.1","releaseTime":"2023-06-12T14:22:16+00:00","requires":[{"uid":"net.minecraft","equals":"1.20.1"}]},
      {"version":"1.20.2","releaseTime":"2023-09-20T00:00:00+00:00","requires":[{"uid":"net.minecraft","equals":"1.20.2"}]},
      {"version":"1.19.4","releaseTime":"2023-03-14T00:00:00+00:00","requires":[{"uid":"net.minecraft","equals":"1.19.4"}]}]})");
    meta.Put("x.mappings/1.20.1.json", R"({"uid":"x.mappings","version":"1.20.1","order":11})");
  }
  // GoogleTest builds a new fixture object for each test, so files added with Put and the request
  // counts start afresh and do not leak from one test to the next.
  MetaServer meta;
};

TEST_F(ResolveTest, PlainGameResolvesTheGameAndWhatItSuggests) {
  Client c = ClientFor(meta.base());
  auto got = resolveAll(c, Context(), {.Dir = "x", .MinecraftVersion = "1.20.1"});
  ASSERT_TRUE(got) << got.error().message();
  // The suggested 3.3.1 is taken although 3.3.3 is newer and fits.
  EXPECT_EQ(idsOf(*got), (std::vector<std::string>{"net.minecraft@1.20.1", "org.lwjgl3@3.3.1"}));
  // A suggestion already gives an exact version, so its file can be requested directly; a hit on
  // the index would mean that the resolver had gone looking for versions.
  EXPECT_EQ(meta.Hits("org.lwjgl3/index.json"), 0);
  // With neither a loader nor a loader version, the id is the game version alone, without a
  // trailing dash.
  EXPECT_EQ(BuildVersionID("1.20.1", "", ""), "1.20.1");
}

TEST_F(ResolveTest, RequestPinsWinAndTheFirstRequirementDecides) {
  Client c = ClientFor(meta.base());
  auto got = resolveAll(c, Context(),
                        {.Dir = "x", .MinecraftVersion = "1.20.1", .LoaderUID = "x.loader", .LoaderVersion = "7"});
  ASSERT_TRUE(got) << got.error().message();
  // The loader's "equals" 1.19.4 on the game does not move the request's
  // 1.20.1; the game's suggestion of LWJGL came first in breadth-first
  // order, so the loader's later "equals" 3.3.3 is not checked; the
  // mappings without a version get the newest that fits the pins.
  EXPECT_EQ(idsOf(*got), (std::vector<std::string>{"net.minecraft@1.20.1", "org.lwjgl3@3.3.1", "x.loader@7",
                                                   "x.mappings@1.20.1"}));
  // Losing versions must not even be downloaded. The count of one for the game file also shows
  // that being named twice, by the request and by the loader, does not fetch it twice.
  EXPECT_EQ(meta.Hits("net.minecraft/1.19.4.json"), 0);
  EXPECT_EQ(meta.Hits("org.lwjgl3/3.3.3.json"), 0);
  EXPECT_EQ(meta.Hits("net.minecraft/1.20.1.json"), 1);
}

TEST_F(ResolveTest, FailuresOfResolution) {
  Client c = ClientFor(meta.base());
  // The request is checked before any network use: the total of zero requests below holds only if
  // the error is raised ahead of the first download.
  auto noVersion = resolveAll(c, Context(), {.Dir = "x", .MinecraftVersion = "1.20.1", .LoaderUID = "x.loader"});
  ASSERT_FALSE(noVersion);
  EXPECT_EQ(noVersion.error().message(), "LoaderVersion is required when LoaderUID is set");
  EXPECT_EQ(meta.Total(), 0);

  // Version 8 was not registered, so the server answers 404. The error has to carry the full
  // address and status; the base address ends in a slash, as the expected text joins the path
  // straight onto it.
  auto missing = resolveAll(c, Context(),
                            {.Dir = "x", .MinecraftVersion = "1.20.1", .LoaderUID = "x.loader", .LoaderVersion = "8"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GET " + meta.base() + "x.loader/8.json: http 404");

  // Files can be added while the server is running. The single version of x.nothing demands game
  // 1.0, so nothing fits the pinned 1.20.1 and resolution has to fail instead of taking it anyway.
  meta.Put("x.loader/9.json", R"({"uid":"x.loader","version":"9","order":10,"requires":[{"uid":"x.nothing"}]})");
  meta.Put("x.nothing/index.json", R"({"versions":[{"version":"1","requires":[{"uid":"net.minecraft","equals":"1.0"}]}]})");
  auto nofit = resolveAll(c, Context(),
                          {.Dir = "x", .MinecraftVersion = "1.20.1", .LoaderUID = "x.loader", .LoaderVersion = "9"});
  ASSERT_FALSE(nofit);
  // The message lists the choices made so far, sorted by key. LWJGL is already there through the
  // game's suggestion, and x.nothing appears with an empty value because no version was found for
  // it.
  EXPECT_EQ(nofit.error().message(),
            "no compatible version for x.nothing with constraints=map[net.minecraft:1.20.1 org.lwjgl3:3.3.1 "
            "x.loader:9 x.nothing:]");
}

// Merges three components in list order. Single values are replaced by a later non-empty one,
// libraries are appended, and traits are treated as a set that later components can add to or take
// from.
TEST(MetaMerge, LaterComponentsReplaceAppendAndEditTheTraitSet) {
  ComponentVersion a, b, c;
  a.MainClass = "a.Main";
  a.MinecraftArguments = "--a";
  a.CompatibleJavaMajors = {17};
  // Listed out of order on purpose: the merged traits must come out sorted, whatever order the
  // components gave them in.
  a.PlusTraits = {"z-trait", "FirstThreadOnMacOS", "XR:Initial"};
  a.Traits = {"legacy"};
  a.Libraries = {{.name = "g:one:1"}, {.name = "g:two:1"}};
  a.MainJar = MainJar{"com.mojang:minecraft:1:client", {}};
  a.AssetIndex = AssetIndex{.id = "5"};
  a.Logging = Logging{LoggingClient{.argument = "-Da"}};
  // Removes one trait that came from PlusTraits and one that came from Traits, so removal has to
  // work on names from both fields.
  b.MinusTraits = {"XR:Initial", "legacy"};
  // Repeats a library that the first component already has. The merge keeps both entries, giving 2
  // + 1 = 3 libraries, so dropping duplicates is not its task.
  b.Libraries = {{.name = "g:one:1"}};
  b.MavenFiles = {{.Name = "g:installer:1:installer"}};
  // An empty list means "nothing to say" and must not wipe the earlier {17}. The same goes for the
  // main class that the third component leaves unset: "b.Main" stays.
  b.CompatibleJavaMajors = {};
  b.MainClass = "b.Main";
  // Adds back what the second component removed. This works only if additions and removals are
  // applied component by component; collecting all removals and applying them at the end would
  // lose the trait.
  c.PlusTraits = {"XR:Initial"};
  c.MinecraftArguments = "--c";
  c.AssetIndex = AssetIndex{.id = "17"};

  mergedProfile p = mergeProfile({a, b, c});
  EXPECT_EQ(p.MainClass, "b.Main");
  EXPECT_EQ(p.MinecraftArguments, "--c");
  EXPECT_EQ(p.CompatibleJavaMajors, std::vector<int>{17});
  // Traced through: the first component gives legacy, z-trait, FirstThreadOnMacOS and XR:Initial;
  // the second takes away legacy and XR:Initial; the third returns XR:Initial. Sorting is by byte,
  // so capitals come before "z-trait".
  EXPECT_EQ(p.Traits, (std::vector<std::string>{"FirstThreadOnMacOS", "XR:Initial", "z-trait"}));
  // The size is asserted, not just expected, because the next check reads index 2 and would run
  // past the end of a shorter list.
  ASSERT_EQ(p.Libraries.size(), 3u);
  EXPECT_EQ(p.Libraries[2].name, "g:one:1");
  ASSERT_EQ(p.MavenFiles.size(), 1u);
  ASSERT_TRUE(p.MainJar);
  // The third component's index replaces "5", while the logging settings, which no later component
  // sets, survive from the first.
  EXPECT_EQ(p.AssetIndex->id, "17");
  EXPECT_EQ(p.Logging->client->argument, "-Da");

  // Removal by a later component sticks when nothing adds it back.
  EXPECT_EQ(mergeProfile({a, b}).Traits, (std::vector<std::string>{"FirstThreadOnMacOS", "z-trait"}));
  EXPECT_TRUE(mergeProfile({}).Traits.empty());
}

// The id is the game version, the part of the loader UID after its last dot, and the loader
// version, joined by dashes. "net.fabricmc.fabric-loader" thus gives "fabric-loader", and a UID
// without a dot is used whole.
TEST(MetaVersionID, BuildVersionIDCases) {
  struct Case {
    std::string mc, uid, ver, want;
  };
  // Edge cases stand at the end of the table: surrounding spaces are trimmed from all three
  // inputs, an empty loader version still leaves the final dash, and a blank UID drops the loader
  // part completely, even though version "9" was given.
  for (const auto& k : std::vector<Case>{
           {"1.20.1", "net.fabricmc.fabric-loader", "0.15.11", "1.20.1-fabric-loader-0.15.11"},
           {"1.20.1", "net.minecraftforge", "47.2.0", "1.20.1-minecraftforge-47.2.0"},
           {"1.21.1", "net.neoforged", "21.1.77", "1.21.1-neoforged-21.1.77"},
           {"1.20.1", "org.quiltmc.quilt-loader", "0.26.4", "1.20.1-quilt-loader-0.26.4"},
           {" 1.20.1 ", " plainuid ", " 3 ", "1.20.1-plainuid-3"},
           {"1.20.1", "net.fabricmc.fabric-loader", "", "1.20.1-fabric-loader-"},
           {"1.20.1", "  ", "9", "1.20.1"},
       }) {
    EXPECT_EQ(BuildVersionID(k.mc, k.uid, k.ver), k.want);
  }
}

// A version counts as installed when its folder holds both the completion marker and the version
// file, each as a regular file. Either one alone, or a folder bearing the right name, is not
// enough.
TEST(MetaIsVersionInstalled, MarkerAndVersionFileMustBothBeFiles) {
  kx::testing::TempDir t;
  const std::string id = "1.20.1-fabric-loader-0.16.10";
  const std::string dir = "versions/" + id + "/";
  struct Case {
    std::string name;
    // Paths to create below the temporary root, as files or as folders. An empty root in a case
    // means that temporary folder.
    std::vector<std::string> files, folders;
    std::string root, id;
    bool want;
  };
  std::vector<Case> cases = {
      {"both", {dir + ".kestrova-install-complete", dir + id + ".json"}, {}, "", id, true},
      {"trimmed", {dir + ".kestrova-install-complete", dir + id + ".json"}, {}, "", " " + id + "\n", true},
      {"marker only", {dir + ".kestrova-install-complete"}, {}, "", id, false},
      {"version file only", {dir + id + ".json"}, {}, "", id, false},
      {"marker is a folder", {dir + id + ".json"}, {dir + ".kestrova-install-complete"}, "", id, false},
      {"version file is a folder", {dir + ".kestrova-install-complete"}, {dir + id + ".json"}, "", id, false},
      {"blank id", {}, {}, "", " ", false},
      {"blank root", {}, {}, " ", id, false},
      // A name that climbs out of "versions" is never looked at.
      {"escaping id", {"x/.kestrova-install-complete", "x/x.json"}, {}, "", "../x", false},
  };
  for (const auto& k : cases) {
    // A new folder for each case, so that files from one case cannot satisfy the check in the
    // next.
    kx::testing::TempDir r;
    // The content is a bare "x", which is not valid JSON. The case with both files still expects
    // true, so the check goes by presence and does not parse the version file.
    for (const auto& f : k.files) r.Write(f, "x");
    for (const auto& d : k.folders) std::filesystem::create_directories(r / d);
    // Only a truly empty root is replaced. The single space of the "blank root" case is passed on
    // as it is, since that is the input under test.
    std::string root = k.root.empty() ? r.path() : k.root;
    EXPECT_EQ(IsVersionInstalled(root, k.id), k.want) << k.name;
  }
}

// ----------------------------------------------------------------- the published files

struct RealCase {
  // One loader installation with the results expected at each stage: the resolved components, the
  // merged profile, then the download plan.
  std::string name, mc, uid, loader;
  std::vector<std::string> components;
  std::string mainClass;
  std::vector<int> java;
  std::string gameArgs;
  std::vector<std::string> traits;
  // Sizes of the plan's classpath and of its download list. The list is two longer in the cases
  // without the wrapper, such as 61 and 63, and much longer with it, such as 83 and 119, where
  // maven files are fetched as well.
  size_t classpath, items;
  // First and last library on the classpath. The last one is the next-to-last entry, because the
  // game jar closes the list.
  std::string firstLib, lastLib;
  std::vector<std::string> natives;  // relative to the libraries folder
  bool forgeWrapper;
};

// The ${...} placeholders are expected to come through resolution and merging unfilled. Adjacent
// literals are joined without a separator, so the space at the end of a piece is part of the
// value.
const std::string kArgs120 =
    "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
    "${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
    "--userType ${user_type} --versionType ${version_type}";
// Written in the sorted order that the merge produces, capitals before lower case, because the
// comparison is between ordered lists.
const std::vector<std::string> kModernTraits = {"FirstThreadOnMacOS", "XR:Initial", "feature:is_quick_play_multiplayer",
                                                "feature:is_quick_play_singleplayer"};
// Kept in classpath order, since the test compares it as a list. The paths are taken as published,
// so the first need not follow the org/lwjgl layout of the rest.
const std::vector<std::string> kLwjgl331Natives = {
    "release/3.3.2/bin/lwjgl-glfw/lwjgl-glfw-natives-linux.jar",
    "org/lwjgl/lwjgl-jemalloc/3.3.1/lwjgl-jemalloc-3.3.1-natives-linux.jar",
    "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
    "org/lwjgl/lwjgl-openal/3.3.1/lwjgl-openal-3.3.1-natives-linux.jar",
    "org/lwjgl/lwjgl-opengl/3.3.1/lwjgl-opengl-3.3.1-natives-linux.jar",
    "org/lwjgl/lwjgl-stb/3.3.1/lwjgl-stb-3.3.1-natives-linux.jar",
    "org/lwjgl/lwjgl-tinyfd/3.3.1/lwjgl-tinyfd-3.3.1-natives-linux.jar",
};

// The table covers loaders of different shape: Fabric and Quilt pull in a fourth component, newer
// Forge and NeoForge start through the wrapper, and old Forge uses LWJGL 2 with Java 8, no traits
// and no natives on the classpath.
std::vector<RealCase> realCases() {
  return {
      {"fabric", "1.20.1", "net.fabricmc.fabric-loader", "0.16.10",
       {"net.minecraft@1.20.1", "org.lwjgl3@3.3.1", "net.fabricmc.fabric-loader@0.16.10",
        "net.fabricmc.intermediary@1.20.1"},
       "net.fabricmc.loader.impl.launch.knot.KnotClient", {17}, kArgs120, kModernTraits, 61, 63,
       "com/github/oshi/oshi-core/6.2.2/oshi-core-6.2.2.jar", "net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
       kLwjgl331Natives, false},
      {"quilt", "1.20.1", "org.quiltmc.quilt-loader", "0.26.4",
       {"net.minecraft@1.20.1", "org.lwjgl3@3.3.1", "org.quiltmc.quilt-loader@0.26.4",
        "net.fabricmc.intermediary@1.20.1"},
       "org.quiltmc.loader.impl.launch.knot.KnotClient", {17}, kArgs120, kModernTraits, 66, 68,
       "com/github/oshi/oshi-core/6.2.2/oshi-core-6.2.2.jar", "net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
       kLwjgl331Natives, false},
      {"forge 1.20.1", "1.20.1", "net.minecraftforge", "47.3.0",
       {"net.minecraft@1.20.1", "org.lwjgl3@3.3.1", "net.minecraftforge@47.3.0"},
       "io.github.zekerzhayard.forgewrapper.installer.Main", {17},
       kArgs120 + " --launchTarget forgeclient --fml.forgeVersion 47.3.0 --fml.mcVersion 1.20.1 --fml.forgeGroup "
                  "net.minecraftforge --fml.mcpVersion 20230612.114412",
       kModernTraits, 83, 119, "com/github/oshi/oshi-core/6.2.2/oshi-core-6.2.2.jar",
       "net/minecraftforge/fmlearlydisplay/1.20.1-47.3.0/fmlearlydisplay-1.20.1-47.3.0.jar", kLwjgl331Natives, true},
      {"forge 1.12.2", "1.12.2", "net.minecraftforge", "14.23.5.2860",
       {"net.minecraft@1.12.2", "org.lwjgl@2.9.4-nightly-20150209", "net.minecraftforge@14.23.5.2860"},
       "net.minecraft.launchwrapper.Launch", {8}, kArgs120, {}, 52, 54, "com/mojang/patchy/1.3.9/patchy-1.3.9.jar",
       "org/apache/maven/maven-artifact/3.5.3/maven-artifact-3.5.3.jar", {}, false},
      {"forge 1.7.10", "1.7.10", "net.minecraftforge", "10.13.4.1614",
       {"net.minecraft@1.7.10", "org.lwjgl@2.9.4-nightly-20150209", "net.minecraftforge@10.13.4.1614"},
       "net.minecraft.launchwrapper.Launch", {8},
       "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
       "${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
       "--userProperties ${user_properties} --userType ${user_type}",
       {}, 43, 45, "com/mojang/netty/1.8.8/netty-1.8.8.jar",
       "org/scala-lang/scala-xml_2.11/1.0.2/scala-xml_2.11-1.0.2.jar", {}, false},
      {"neoforge", "1.21.1", "net.neoforged", "21.1.77",
       {"net.minecraft@1.21.1", "org.lwjgl3@3.3.3", "net.neoforged@21.1.77"},
       "io.github.zekerzhayard.forgewrapper.installer.Main", {21},
       kArgs120 + " --fml.neoForgeVersion 21.1.77 --fml.fmlVersion 4.0.31 --fml.mcVersion 1.21.1 "
                  "--fml.neoFormVersion 20240808.144430 --launchTarget forgeclient",
       kModernTraits, 94, 129, "com/github/oshi/oshi-core/6.4.10/oshi-core-6.4.10.jar",
       "net/neoforged/JarJarFileSystems/0.4.1/JarJarFileSystems-0.4.1.jar",
       {"org/lwjgl/lwjgl-freetype/3.3.3/lwjgl-freetype-3.3.3-natives-linux.jar",
        "org/lwjgl/lwjgl-glfw/3.3.3/lwjgl-glfw-3.3.3-natives-linux.jar",
        "org/lwjgl/lwjgl-jemalloc/3.3.3/lwjgl-jemalloc-3.3.3-natives-linux.jar",
        "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar",
        "org/lwjgl/lwjgl-openal/3.3.3/lwjgl-openal-3.3.3-natives-linux.jar",
        "org/lwjgl/lwjgl-opengl/3.3.3/lwjgl-opengl-3.3.3-natives-linux.jar",
        "org/lwjgl/lwjgl-stb/3.3.3/lwjgl-stb-3.3.3-natives-linux.jar",
        "org/lwjgl/lwjgl-tinyfd/3.3.3/lwjgl-tinyfd-3.3.3-natives-linux.jar"},
       true},
  };
}

// Adds nothing to the base fixture. Its tests start their own server on the folder of published
// files instead of registering files by hand.
class PublishedMetaTest : public testing::MetaFixture {};

TEST_F(PublishedMetaTest, LoadersResolveMergeAndPlan) {
  MetaServer meta(testing::RealMetaDir());
  // One server and one client serve the whole table, so each case after the first also shows that
  // earlier resolutions do not disturb later ones.
  Client c = ClientFor(meta.base());
  const std::string root = "/games";
  const std::string libs = root + "/libraries";
  for (const auto& k : realCases()) {
    // Adds the case name to any failure message inside this pass of the loop; without it the
    // failing loader could not be told from the line alone.
    SCOPED_TRACE(k.name);
    MetaInstallRequest req{.Dir = root, .MinecraftVersion = k.mc, .LoaderUID = k.uid, .LoaderVersion = k.loader};
    auto comps = resolveAll(c, Context(), req);
    ASSERT_TRUE(comps) << comps.error().message();
    EXPECT_EQ(idsOf(*comps), k.components);
    // The resolved order matters here: the loader comes after the game in the list, so its main
    // class replaces the game's own.
    mergedProfile p = mergeProfile(*comps);
    EXPECT_EQ(p.MainClass, k.mainClass);
    EXPECT_EQ(p.CompatibleJavaMajors, k.java);
    EXPECT_EQ(p.MinecraftArguments, k.gameArgs);
    EXPECT_EQ(p.Traits, k.traits);

    std::string id = BuildVersionID(k.mc, k.uid, k.loader);
    auto plan = planDownloads(root, libs, root + "/assets", root + "/versions", id, k.mc, p);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->Classpath.size(), k.classpath);
    EXPECT_EQ(plan->Items.size(), k.items);
    // Forge and NeoForge list many libraries again among their maven files:
    // each file is fetched by one task.
    std::set<std::string> targets;
    // Inserting into a set reports false when the value is already there, so a second download to
    // the same path fails the check and prints that path.
    for (const auto& item : plan->Items) EXPECT_TRUE(targets.insert(item.Path).second) << item.Path;
    // The jar is stored under the plain game version and not under the loader's id. For Fabric
    // that is versions/1.20.1/1.20.1.jar, although the id is 1.20.1-fabric-loader-0.16.10.
    const std::string mainJar = root + "/versions/" + k.mc + "/" + k.mc + ".jar";
    EXPECT_EQ(plan->MainJarPath, mainJar);
    // Guards the reads below: front, next-to-last and back are then three different entries, and
    // the index cannot wrap around on a short list.
    ASSERT_GE(plan->Classpath.size(), 3u);
    EXPECT_EQ(plan->Classpath.front(), libs + "/" + k.firstLib);
    EXPECT_EQ(plan->Classpath[plan->Classpath.size() - 2], libs + "/" + k.lastLib);
    EXPECT_EQ(plan->Classpath.back(), mainJar);

    // LWJGL is in: this host's natives and nothing for other systems.
    std::vector<std::string> natives;
    for (const auto& e : plan->Classpath) {
      // Cuts off the libraries folder and the slash after it, 16 + 1 characters for
      // "/games/libraries", to leave the relative form used in the table.
      if (e.find("natives") != std::string::npos) natives.push_back(e.substr(libs.size() + 1));
      EXPECT_EQ(e.find("macos"), std::string::npos) << e;
      EXPECT_EQ(e.find("windows"), std::string::npos) << e;
      EXPECT_EQ(e.find("arm64"), std::string::npos) << e;
    }
    EXPECT_EQ(natives, k.natives);
    // Checked separately because the natives list is empty for the old Forge cases and would not
    // reveal a missing LWJGL there. The two patterns cover module names such as lwjgl-glfw and a
    // plain lwjgl folder.
    bool hasLwjgl = std::any_of(plan->Classpath.begin(), plan->Classpath.end(), [](const std::string& e) {
      return e.find("/lwjgl-") != std::string::npos || e.find("/lwjgl/") != std::string::npos;
    });
    EXPECT_TRUE(hasLwjgl);

    // The asset index and log configuration of the game are planned.
    EXPECT_TRUE(hasDownloadPath(plan->Items, root + "/assets/indexes/" + p.AssetIndex->id + ".json"));
    EXPECT_TRUE(hasDownloadPath(plan->Items, root + "/assets/log_configs/" + p.Logging->client->file.id));

    if (k.forgeWrapper) {
      // These paths repeat the loader versions of the table, 21.1.77 and 1.20.1-47.3.0, so a
      // change to a wrapped loader's entry there needs the same change here.
      std::string installer = k.uid == "net.neoforged"
                                  ? libs + "/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar"
                                  : libs + "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar";
      // The whole map is compared, so an additional property would fail the test just as a missing
      // one would. The wrapper is told where the installer, the libraries and the game jar lie.
      EXPECT_EQ(plan->JVMProps, (std::map<std::string, std::string>{{"forgewrapper.installer", installer},
                                                                    {"forgewrapper.librariesDir", libs},
                                                                    {"forgewrapper.minecraft", mainJar}}));
      // The installer is named in a property and must also be in the download list, or that
      // property would point to a file that this plan does not fetch.
      EXPECT_TRUE(hasDownloadPath(plan->Items, installer));
    } else {
      EXPECT_TRUE(plan->JVMProps.empty());
    }
  }
}

TEST_F(PublishedMetaTest, OldForgeLibrariesWithoutAddressAreLeftToTheVersionFile) {
  // Forge for 1.7.10 names launchwrapper with neither a URL nor downloads:
  // the plan cannot place it, so it is not fetched here.
  MetaServer meta(testing::RealMetaDir());
  Client c = ClientFor(meta.base());
  auto comps = resolveAll(c, Context(),
                          {.Dir = "/g", .MinecraftVersion = "1.7.10", .LoaderUID = "net.minecraftforge",
                           .LoaderVersion = "10.13.4.1614"});
  ASSERT_TRUE(comps);
  // The version id "x" is arbitrary here: the checks below look at library paths, which do not
  // contain it.
  auto plan = planDownloads("/g", "/g/libraries", "/g/assets", "/g/versions", "x", "1.7.10", mergeProfile(*comps));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(hasDownloadPath(plan->Items, "/g/libraries/net/minecraft/launchwrapper/1.12/launchwrapper-1.12.jar"));
  // The universal jar comes from its repository with exactly one slash.
  bool found = false;
  // The entry is looked up by its target path, and then its address and checksum are checked. The
  // path repeats the version in the file name and adds the "universal" classifier at the end.
  for (const auto& it : plan->Items) {
    if (it.Path == "/g/libraries/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/"
                   "forge-1.7.10-10.13.4.1614-1.7.10-universal.jar") {
      found = true;
      EXPECT_EQ(it.URL,
                "https://maven.minecraftforge.net/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/"
                "forge-1.7.10-10.13.4.1614-1.7.10-universal.jar");
      // No checksum is known for this jar, and the plan passes that on as an empty string instead
      // of refusing the item.
      EXPECT_TRUE(it.SHA1.empty());
    }
  }
  // Without this flag the test would pass even if the jar were absent, since the checks inside the
  // loop would simply not run.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kx::mine::install::metainstaller
