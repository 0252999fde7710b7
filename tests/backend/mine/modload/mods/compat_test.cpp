// Content compatibility, explanations, install targets and the read-only
// policy, plus the JSON shape of the catalog records.
#include <gtest/gtest.h>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/records.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "core/json.h"
#include "core/utf8.h"

namespace kx::mine::modload::mods {
namespace {

TEST(ContentType, AliasesAndLoaders) {
  struct Case {
    const char* in;
    const char* want;
  } types[] = {{"mod", "mod"},           {" Resource-Pack ", "resourcepack"}, {"resource_pack", "resourcepack"},
               {"SHADER-PACK", "shaderpack"}, {"shaderpack", "shaderpack"},  {"World", "map"},
               {"map", "map"},           {"datapack", "datapack"},          {"modpack", "modpack"},
               {"shader", "unknown"},    {"plugin", "unknown"},             {"", "unknown"}};
  // Case, surrounding blanks, hyphens and underscores do not matter in these rows, but a near miss
  // such as "shader" becomes "unknown" and is not guessed at.
  for (const auto& c : types) EXPECT_EQ(NormalizeContentType(c.in), c.want) << c.in;
  EXPECT_EQ(NormalizeLoader(" NeoForged "), "neoforge");
  EXPECT_EQ(NormalizeLoader("neofabric"), "fabric");
  EXPECT_EQ(NormalizeLoader("Quilt"), "quilt");
  EXPECT_TRUE(MatchesRequestedContentType("Resource-Pack", "resourcepack"));
  // An empty request sets no filter, so any known type such as "mod" passes it.
  EXPECT_TRUE(MatchesRequestedContentType("mod", ""));
  EXPECT_FALSE(MatchesRequestedContentType("mod", "shaderpack"));
  EXPECT_FALSE(ModloaderMatch({"fabric"}, "none"));
  // Content that names no loader does not match; the search listing below is more lenient about
  // that.
  EXPECT_FALSE(ModloaderMatch({}, "fabric"));
  EXPECT_TRUE(ModloaderMatch({"NeoFabric"}, "fabric"));
}

TEST(Compatibility, VersionsAndSearchHits) {
  using S = Strings;
  // games and loaders belong to the content, mc and loader to the pack. The two results differ in
  // one row, the mod with no loader list on a fabric pack: it may be listed in a search but not
  // installed.
  struct Case {
    const char* name;
    const char* type;
    S games, loaders;
    const char *mc, *loader;
    bool compatible, listing;
  } cases[] = {
      {"NeoForged pack, neoforge mod", "mod", {"1.20.1"}, {"neoforge"}, "1.20.1", "NeoForged", true, true},
      {"neofabric pack, fabric mod", "mod", {}, {"fabric"}, "1.20.1", "neofabric", true, true},
      {"neofabric mod, fabric pack", "mod", {}, {"neofabric"}, "", "fabric", true, true},
      {"resource pack of another game", "resourcepack", {"1.19.4"}, {}, "1.20.1", "", false, false},
      {"resource pack without versions", "resourcepack", {}, {}, "1.20.1", "", true, true},
      {"vanilla refuses mods", "mod", {"1.20.1"}, {"fabric"}, "1.20.1", "vanilla", false, false},
      {"vanilla refuses modpacks", "modpack", {"1.20.1"}, {"fabric"}, "1.20.1", "vanilla", false, false},
      {"vanilla takes maps", "map", {"1.20.1"}, {}, "1.20.1", "vanilla", true, true},
      {"vanilla takes shaders", "shaderpack", {"1.20.1"}, {}, "1.20.1", "vanilla", true, true},
      {"vanilla takes data packs", "datapack", {"1.20.1"}, {}, "1.20.1", "vanilla", true, true},
      {"mod with no loader list", "mod", {}, {}, "1.20.1", "fabric", false, true},
      {"no loader list, no pack loader", "mod", {}, {}, "1.20.1", "", false, false},
      {"game version in another case", "mod", {"1.20.1-PRE1"}, {"forge"}, "1.20.1-pre1", "forge", true, true},
  };
  for (const auto& c : cases) {
    // Adds the name of the row to a failure message, since both checks below share their lines
    // among all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCompatible(c.type, c.games, c.loaders, c.mc, c.loader), c.compatible);
    EXPECT_EQ(IsSearchListingCompatible(c.type, c.games, c.loaders, c.mc, c.loader), c.listing);
  }
}

TEST(Compatibility, Explanations) {
  // A wanted text of just this prefix means that no particular reason was found, as for a resource
  // pack, whose loaders are not looked at.
  const std::string prefix = "content is incompatible with current pack";
  // The lists in the messages are trimmed, sorted and free of repeats and blanks: {"1.20.4", "
  // 1.19.2", ""} is printed as ["1.19.2", "1.20.4"]. The pack's loader is printed in its
  // normalised form, so "Forge" appears as "forge".
  struct Case {
    const char* name;
    const char* type;
    Strings games, loaders;
    const char *mc, *loader;
    std::string want;
  } cases[] = {
      {"loader listed once each", "mod", {}, {"fabric", "Fabric", "quilt"}, "", "forge",
       prefix + ": modloader mismatch: pack=\"forge\", content supports [\"fabric\", \"quilt\"]"},
      {"game first, then loader", "mod", {"1.20.4", " 1.19.2", ""}, {"fabric"}, "1.20.1", "Forge",
       prefix + ": minecraft mismatch: pack=\"1.20.1\", content supports [\"1.19.2\", \"1.20.4\"]; "
                "modloader mismatch: pack=\"forge\", content supports [\"fabric\"]"},
      {"no loaders declared", "modpack", {}, {}, "", "fabric", prefix + ": content does not declare supported modloaders"},
      {"pack without loader", "mod", {}, {"fabric"}, "", "Vanilla", prefix + ": pack loader \"vanilla\" cannot install mod content"},
      {"resource packs ignore loaders", "resourcepack", {}, {}, "", "", prefix},
      {"empty version list quoted", "map", {}, {}, "1.20.1", "", prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExplainCompatibilityIssue(c.type, c.games, c.loaders, c.mc, c.loader), c.want);
  }
  EXPECT_EQ(formatValues({}), "[]");
  // Sorting and the removal of repeats ignore case, and the first spelling wins: "B" stays, "b" is
  // dropped as its repeat, "a" sorts before it and the blank goes.
  EXPECT_EQ(formatValues({"B", "a", "b", " "}), "[\"a\", \"B\"]");
}

TEST(InstallTarget, PathsForAPackRoot) {
  // With ".jar" this makes 104 bytes. The cut at 80 takes no account of the extension, so the
  // wanted path ends in 80 letters and nothing else.
  const std::string longName(100, 'x');
  // Of the file name just the last path element counts, so "../x/" cannot lead out of the folder.
  // Characters outside the accepted set become one underscore apiece, which is why two spaces in a
  // world name give two. Leading and trailing dots, hyphens and underscores are stripped, and a
  // name with nothing left becomes "file".
  struct Case {
    std::string type, file, world, want;
  } cases[] = {
      {"mod", "../x/My Mod.jar", "", "/p/mods/My_Mod.jar"},
      {"Resource-Pack", "Faithful 32x.zip", "", "/p/resourcepacks/Faithful_32x.zip"},
      {"shaderpack", "a:b*c?.zip", "", "/p/shaderpacks/a_b_c_.zip"},
      {"world", "Sky Block.zip", "", "/p/saves/Sky_Block"},
      {"map", "Sky Block.zip", " My  World ", "/p/saves/My__World"},
      {"datapack", "tweaks.zip", "New World", "/p/saves/New_World/datapacks/tweaks.zip"},
      {"datapack", "tweaks.zip", "", packcache::Datapacks("/p") + "/tweaks.zip"},
      {"modpack", "pack.mrpack", "", packcache::Modpacks("/p") + "/pack.mrpack"},
      {"plugin", "x.jar", "", packcache::Imports("/p") + "/x.jar"},
      {"mod", "", "", "/p/mods/file"},
      {"mod", "dir/.", "", "/p/mods/file"},
      {"mod", "--._hidden.jar._", "", "/p/mods/hidden.jar"},
      {"mod", longName + ".jar", "", "/p/mods/" + std::string(80, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeInstallTarget("/p", c.type, c.file, c.world), c.want) << c.file;
  // An empty root gives a relative path, not one that starts at the root of the file system.
  EXPECT_EQ(ComputeInstallTarget("", "mod", "a.jar", ""), "mods/a.jar");
}

TEST(InstallTarget, LongNamesAreCutAtAWholeCharacter) {
  // 79 ASCII bytes then a two-byte letter: the 80-byte cut would split it.
  std::string name = std::string(79, 'a') + "\xc3\xa9" + "tail.jar";
  std::string cut = sanitizeLoose(name);
  // The two-byte letter would take bytes 80 and 81, so it is dropped whole and 79 bytes remain.
  EXPECT_EQ(cut, std::string(79, 'a'));
  EXPECT_TRUE(utf8::Valid(cut));
  // Three-byte characters: 26 of them fill 78 bytes; the 27th does not fit.
  std::string cjk;
  // Thirty characters make 90 bytes, well past the cut; 27 would already need 81.
  for (int i = 0; i < 30; ++i) cjk += "\xe6\x96\x87";
  EXPECT_EQ(sanitizeLoose(cjk).size(), 78u);
  EXPECT_TRUE(utf8::Valid(sanitizeLoose(cjk)));
  // A name of exactly 80 bytes fits and is returned whole.
  EXPECT_EQ(sanitizeLoose(std::string(80, 'b')), std::string(80, 'b'));
}

TEST(ReadOnly, ContentTypes) {
  // Case and blanks are ignored here, but aliases are not resolved, so a caller has to normalise
  // the type first.
  EXPECT_TRUE(ReadOnlyContentAllowed(" Shaderpack "));
  EXPECT_TRUE(ReadOnlyContentAllowed("map"));
  EXPECT_FALSE(ReadOnlyContentAllowed("resource-pack"));  // not normalised
  EXPECT_FALSE(ReadOnlyContentAllowed("mod"));
}

TEST(Records, KeysAndOmissions) {
  ContentDetails d;
  d.Provider = "modrinth";
  d.ProjectID = "AANobbMI";
  d.Title = "Sodium";
  d.DescriptionMD = "# hi";
  // type, installed and installState are written even when they hold nothing, while other unset
  // fields are left out, so a reader can rely on those keys.
  EXPECT_EQ(json::Marshal(d),
            R"({"provider":"modrinth","projectId":"AANobbMI","type":"","title":"Sodium","installed":false,)"
            R"("installState":"","descriptionMd":"# hi"})");
  ListResponse empty;
  // A list that was never filled is written as null, not as [], and the key is still there.
  EXPECT_EQ(json::Marshal(empty), R"({"items":null,"total":0})");
  InstallPlan plan;
  // The title is left unset on purpose of the check below: it must not appear in the item, whereas
  // canInstall is written even when false.
  plan.Items.push_back({.ProjectID = "p", .Type = "mod", .Size = 5, .Action = "install", .Relation = "root"});
  EXPECT_EQ(json::Marshal(plan),
            R"({"items":[{"projectId":"p","type":"mod","size":5,"action":"install","relation":"root"}],"canInstall":false})");
  ModrinthInstallOutcome out{.OK = true, .Skipped = {{.ProjectID = "x", .Reason = "r"}}};
  EXPECT_EQ(json::Marshal(out), R"({"ok":true,"skipped":[{"projectId":"x","reason":"r"}]})");
  auto back = json::Parse<ContentDetails>(json::Marshal(d));
  ASSERT_TRUE(back);
  // Keys left out when writing come back as default values, so the record survives the round trip
  // unchanged.
  EXPECT_EQ(*back, d);
}

}  // namespace
}  // namespace kx::mine::modload::mods
