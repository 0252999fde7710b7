// CurseForge's vocabulary and records mapped onto the catalog's, the id
// parsers, the loader guess and the download address forms.
#include <gtest/gtest.h>

#include "backend/addons/config/endpoint.h"
#include "curseforge_fake.h"

namespace kx::mine::modload::mods {
namespace {

using curseforge::Strings;

// Works on values alone, with no server behind it. The scope fixes the proxy and site roots, so
// the expected addresses can be written out in full.
class CurseForgeMapping : public ::testing::Test {
 protected:
  testing::CurseForgeOptionsScope scope{{.builtinOrigin = "http://127.0.0.1:9",
                                         .proxyRoot = "https://mods.zone.test/api/mods/curseforge",
                                         .siteOrigin = "https://site.test", .transport = nullptr, .clock = nullptr}};
};

// Case, plurals and the choice of space, hyphen or underscore do not matter. Anything outside the
// known words, blank text included, becomes "unknown" and is not passed through.
TEST_F(CurseForgeMapping, TypeWords) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Resource Packs", "resourcepack"}, {"texture-packs", "resourcepack"}, {"TexturePacks", "resourcepack"},
      {"resource_pack", "resourcepack"},  {"Shaders", "shaderpack"},         {"shader-pack", "shaderpack"},
      {"Worlds", "map"},                   {"Save", "map"},                   {"world", "map"},
      {"World Gen", "map"},                {"MC Mods", "mod"},                {"mc-mods", "mod"},
      {"mods", "mod"},                     {"Modpacks", "modpack"},           {"Data Packs", "datapack"},
      {"data-pack", "datapack"},           {"Bukkit Plugins", "unknown"},     {"", "unknown"},
      {"  ", "unknown"},                   {"mc__mods", "mod"},
  };
  for (const auto& c : cases) EXPECT_EQ(curseforge::normalizeCFType(c.text), c.want) << c.text;
  // The step before the lookup: trim, lower-case, turn separators into underscores and shorten
  // double underscores in a single pass. So two spaces end as one underscore, but three
  // underscores only shrink to two: the first pair becomes one and the third stays.
  EXPECT_EQ(curseforge::normalizeCFTypeHint(" Bukkit  Plugins "), "bukkit_plugins");
  EXPECT_EQ(curseforge::normalizeCFTypeHint("a___b"), "a__b");
}

// Checks how the type is found when the project's own word is of no help, and how relations,
// release types and hash kinds are turned into the catalog's words.
TEST_F(CurseForgeMapping, ClassificationRelationsAndReleaseTypes) {
  // The project's own type wins whenever it maps, so "Mods" stays a mod despite a texture pack
  // category. Only otherwise are the categories searched, where a word inside a longer name is
  // enough. "Kitchen-Sink Modpack" must give modpack, although "mod" is contained in it too.
  struct Case {
    std::string type;
    Strings categories;
    std::string want;
  } cases[] = {
      {"Customization", {"Addons", "Texture Packs"}, "resourcepack"},
      {"Customization", {"Adventure Maps"}, "map"},
      {"", {"Magic Mods"}, "mod"},
      {"Mods", {"Texture Packs"}, "mod"},
      {"", {"Realistic Shader Set"}, "shaderpack"},
      {"", {"Vanilla+ datapack tweaks"}, "datapack"},
      {"", {"Kitchen-Sink Modpack"}, "modpack"},
      {"Customization", {"Addons"}, "unknown"},
      {"", {}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(curseforge::classifyCFType(c.type, c.categories), c.want) << c.type;

  // Relations are stricter than types: after trimming and lower-casing the whole word has to
  // match, so "RequiredDependency" is unknown.
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{{" Required ", "required"},
                                                                            {"optional", "optional"},
                                                                            {"EMBEDDED", "embedded"},
                                                                            {"incompatible", "incompatible"},
                                                                            {"RequiredDependency", "unknown"},
                                                                            {"", "unknown"}}) {
    EXPECT_EQ(curseforge::normalizeDependencyRelation(text), want) << text;
  }
  EXPECT_EQ(curseforge::releaseTypeWord(1), "release");
  EXPECT_EQ(curseforge::releaseTypeWord(2), "beta");
  EXPECT_EQ(curseforge::releaseTypeWord(3), "alpha");
  // A number without a word gives an empty string and not an error.
  EXPECT_EQ(curseforge::releaseTypeWord(4), "");
  // A blank hash of the wanted kind is passed over for the next one of that kind, and the value is
  // trimmed. Another kind is never returned in its place.
  EXPECT_EQ(curseforge::firstHash({{5, "  "}, {1, "s1"}, {5, " s256 "}}, 5), "s256");
  EXPECT_EQ(curseforge::firstHash({{1, "s1"}}, 5), "");
}

// Nearly every text field has spaces around it, to show that the mapping trims them all.
TEST_F(CurseForgeMapping, RecordsOntoCatalogRecords) {
  curseforge::ProjectDetails p;
  p.ProjectID = 77;
  p.Title = " Dragons ";
  p.Slug = " dragons ";
  p.Type = "";
  p.Categories = {"Data Packs"};
  p.Authors = {"ann", "bob"};
  p.Screenshots = {"s1"};
  p.ClassID = 6945;
  curseforge::FileItem f;
  f.FileID = 700;
  // Differs from the project's id on purpose: the mapped version must take its ProjectID from the
  // project, 77, and not from the file.
  f.ModID = 999;
  f.DisplayName = " v1 ";
  f.FileDate = " 2024-05-01T00:00:00Z ";
  f.FileName = " d.zip ";
  f.ReleaseType = 4;
  f.Hashes = {{1, "only-sha1"}};
  // "Fabric" stands only among the game versions, and the file's own loader list is empty. The
  // mapping must leave it so.
  f.GameVersions = {"1.20.1", "Fabric"};
  p.LatestFiles = {f};
  p.LatestFilesIndexes = {{.FileID = 700, .FileName = " d.zip ", .GameVersion = " 1.20.1 ", .ReleaseType = 1,
                           .ModLoaderType = 4}};

  ContentVersion v = curseforge::fileToVersion("datapack", p, f);
  EXPECT_EQ(v.ID, "700");
  EXPECT_EQ(v.ProjectID, "77");
  EXPECT_EQ(v.Name, "v1");
  EXPECT_EQ(v.Version, "v1");
  EXPECT_EQ(v.PublishedAt, "2024-05-01T00:00:00Z");
  EXPECT_EQ(v.FileName, "d.zip");
  EXPECT_EQ(v.ReleaseType, "");
  // The only hash is of kind 1, and a SHA-1 must not end up in the SHA-256 field.
  EXPECT_EQ(v.SHA256, "");
  EXPECT_TRUE(v.Loaders.empty()) << "no derivation when mapping";
  EXPECT_FALSE(v.Compatible);

  // The type is blank here, so "datapack" comes from the category "Data Packs". The authors are
  // joined into one string, and the screenshots become the gallery.
  ContentDetails d = curseforge::projectDetailsToDetails(" <p>hi</p> ", {}, {}, true, p, "installed");
  EXPECT_EQ(d.Type, "datapack");
  EXPECT_EQ(d.ProjectURL, "https://site.test/minecraft/texture-packs/dragons");
  EXPECT_EQ(d.Author, "ann, bob");
  EXPECT_EQ(d.DescriptionHTML, "<p>hi</p>");
  EXPECT_EQ(d.Gallery, Strings{"s1"});
  EXPECT_EQ(d.ClassID, 6945);
  ASSERT_EQ(d.LatestFileIndexes.size(), 1u);
  EXPECT_EQ(d.LatestFileIndexes[0], (LatestFileIndex{"700", "d.zip", "1.20.1", 1, 4}));
  ASSERT_EQ(d.LatestFiles.size(), 1u);
  EXPECT_EQ(d.LatestFiles[0].Type, "datapack");

  // The type picks the section of the address, with mc-mods for an unknown one. A blank slug falls
  // back to the numeric id, and with neither a slug nor an id above zero there is no address.
  struct URLCase {
    std::string slug, type;
    std::int64_t id;
    std::string want;
  } urls[] = {{"w", "Worlds", 1, "https://site.test/minecraft/worlds/w"},
              {"m", "Modpacks", 1, "https://site.test/minecraft/modpacks/m"},
              {"s", "shaders", 1, "https://site.test/minecraft/shaders/s"},
              {"x", "Bukkit Plugins", 1, "https://site.test/minecraft/mc-mods/x"},
              {" ", "mod", 5, "https://site.test/projects/5"},
              {"", "mod", 0, ""}};
  for (const auto& u : urls) {
    curseforge::ProjectDetails q;
    q.Slug = u.slug;
    q.Type = u.type;
    q.ProjectID = u.id;
    EXPECT_EQ(curseforge::curseForgeProjectURL(q), u.want) << u.slug << " " << u.type;
  }

  curseforge::ProjectCard card{.Provider = "curseforge", .ProjectID = 5, .Title = " T ", .Summary = " S ",
                               .IconURL = " I ", .Downloads = 9, .Author = " A ", .Type = "Bukkit Plugins",
                               .AllowModDistribution = true, .Categories = {}, .LatestMCVersions = {"1.20.1"},
                               .LatestLoaders = {"forge"}};
  // Compared as a whole record, so a value that lands in a neighboring field fails as well. A type
  // word that is not known becomes "unknown" here too.
  ContentCard cc = curseforge::projectCardToCard(false, "incompatible", "", card);
  EXPECT_EQ(cc, (ContentCard{"curseforge", "5", "", "unknown", "T", "S", "I", "", 9, "A", true, {"1.20.1"},
                             {"forge"}, false, "incompatible", ""}));

  // The type and the two flags come from the arguments, while the id, title and relation come from
  // the item, trimmed and normalized.
  mods::DependencyItem row = curseforge::dependencyItem(" ", "Mods", true, true, {42, " X ", " Required ", "", "", false});
  EXPECT_EQ(row, (mods::DependencyItem{"curseforge", "42", "", "mod", "X", "", "", "required", true, true}));
}

TEST_F(CurseForgeMapping, LoadersAndIDs) {
  // The result keeps the order of first appearance and drops repeats: the second "neoforge"
  // differs only in case and is not added again.
  EXPECT_EQ(curseforge::filterLoaders({"1.20.1", "NeoForge", "Forge", "Fabric", "neoforge"}),
            (Strings{"neoforge", "forge", "fabric"}));
  EXPECT_EQ(curseforge::filterLoaders({"1.20.1", "Client", "Java 17"}), Strings{});
  // A longer form such as "fabric-loader" is reduced to the loader's plain name.
  EXPECT_EQ(curseforge::filterLoaders({" Quilt ", "fabric-loader"}), (Strings{"quilt", "fabric"}));

  // An id must be a whole number above zero once trimmed. Trailing letters, fractions and values
  // too large for 64 bits fail and are not cut short.
  struct Case {
    std::string text;
    std::int64_t want;  // 0: fails
  } cases[] = {{"238222", 238222}, {" 12 ", 12}, {"0", 0}, {"-4", 0}, {"12abc", 0}, {"", 0}, {"  ", 0},
               {"1.5", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    auto p = curseforge::parseProjectID(c.text);
    auto f = curseforge::parseFileID(c.text);
    if (c.want) {
      EXPECT_EQ(p.value_or(-1), c.want) << c.text;
      EXPECT_EQ(f.value_or(-1), c.want) << c.text;
    } else {
      ASSERT_FALSE(p) << c.text;
      // The message quotes the text as it was given, spaces included, so it has to be built from
      // the input and not from the trimmed copy.
      EXPECT_EQ(p.error().message(), "invalid curseforge project id: \"" + c.text + "\"");
      ASSERT_FALSE(f) << c.text;
      EXPECT_EQ(f.error().message(), "invalid curseforge file id: \"" + c.text + "\"");
    }
  }
  // Words that stand for a missing value are read as no version, in any case. Other text is only
  // trimmed and keeps its capitals.
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"NULL", ""}, {"undefined", ""}, {"NaN", ""}, {"  ", ""}, {" 4711 ", "4711"}, {"Abc", "Abc"}}) {
    EXPECT_EQ(curseforge::normalizeVersionID(text), want) << text;
  }
}

TEST_F(CurseForgeMapping, CanonicalURLsAndCandidates) {
  const std::string cdn = "https://edge.forgecdn.net/files/1/2/a b.jar";
  // The escaped form writes the space as "+" and each slash as %2F, and the expected fetch
  // addresses below depend on exactly this escaping.
  const std::string cdnEscaped = "https%3A%2F%2Fedge.forgecdn.net%2Ffiles%2F1%2F2%2Fa+b.jar";
  const std::string root = "https://mods.zone.test/api/mods/curseforge";
  // A wrapper is recognized by a path ending in "fetch", in any case and on any host, together
  // with a url parameter. "fetcher" does not qualify, and text that is no address comes back
  // trimmed but otherwise unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" " + cdn + " ", cdn},
      {root + "/fetch?url=" + cdnEscaped, cdn},
      // nested wrappers unwrap completely
      {root + "/fetch?url=" + http::QueryEscape(root + "/fetch?url=" + cdnEscaped), cdn},
      {"https://other.test/x/FETCH?url=" + cdnEscaped, cdn},
      // a fetch route without a url is left as it is
      {" https://other.test/fetch?x=1 ", "https://other.test/fetch?x=1"},
      {"https://other.test/fetcher?url=" + cdnEscaped, "https://other.test/fetcher?url=" + cdnEscaped},
      {"::not a url", "::not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(curseforge::CanonicalDownloadURL(c.in), c.want) << c.in;
  // A friend's record may nest wrappers without escaping: a few unwrap
  // completely, more stop at the limit, and a deep chain neither recurses
  // nor copies itself once per level.
  auto wrapped = [&](int n) {
    // Puts n wrappers in front of the address without escaping the inner ones; wrapped(0) would be
    // the plain address.
    std::string s;
    for (int i = 0; i < n; ++i) s += root + "/fetch?url=";
    return s + "https://edge.forgecdn.net/files/1/2/a.jar";
  };
  const int limit = curseforge::kMaxFetchWrappers;
  EXPECT_EQ(curseforge::CanonicalDownloadURL(wrapped(limit)), "https://edge.forgecdn.net/files/1/2/a.jar");
  // Unwrapping stops at the limit and returns what is left: one wrapper too many leaves exactly
  // one, and 50000 leave 50000 less the limit.
  EXPECT_EQ(curseforge::CanonicalDownloadURL(wrapped(limit + 1)), wrapped(1));
  EXPECT_EQ(curseforge::CanonicalDownloadURL(wrapped(50000)), wrapped(50000 - limit));

  curseforge::FileItem f;
  f.ModID = 7;
  f.FileID = 70;
  // The file's own address is already a wrapper. It has to be unwrapped first and then offered
  // both ways, direct and through the proxy's fetch route.
  f.DownloadURL = root + "/fetch?url=" + cdnEscaped;
  f.ProxyDownloadURL = root + "/project/7/file/70/download";  // the same as the project form
  f.ProxyFetchURL = " https://mods.zone.test/pf ";
  const Strings direct{cdn, root + "/project/7/file/70/download", "https://mods.zone.test/pf",
                       root + "/fetch?url=" + cdnEscaped};
  // The flag only decides where the direct address goes: first when false, last when true. The
  // proxy addresses keep their order among themselves, and the repeated project form is listed
  // once.
  EXPECT_EQ(curseforge::downloadURLCandidates(false, f), direct);
  EXPECT_EQ(curseforge::downloadURLCandidates(true, f),
            (Strings{root + "/project/7/file/70/download", "https://mods.zone.test/pf",
                     root + "/fetch?url=" + cdnEscaped, cdn}));
  // Without ids or addresses there is nothing to build from, and the list is empty and holds no
  // malformed entries.
  curseforge::FileItem blank;
  EXPECT_EQ(curseforge::downloadURLCandidates(true, blank), Strings{});

  // A stored record has only an address and two ids as text. The project form needs both ids to
  // parse, so "abc" or a version of "0" drops it, while a missing address drops the direct and
  // fetch forms.
  struct Meta {
    std::string url, project, version;
    Strings want;
  } metas[] = {
      {cdn, "7", "70", {cdn, root + "/project/7/file/70/download", root + "/fetch?url=" + cdnEscaped}},
      {cdn, "abc", "70", {cdn, root + "/fetch?url=" + cdnEscaped}},
      {"", " 7 ", "70", {root + "/project/7/file/70/download"}},
      {"", "7", "0", {}},
  };
  for (const auto& m : metas) {
    EXPECT_EQ(curseforge::DownloadAttemptURLsFromMeta(m.url, "curseforge", m.project, m.version), m.want)
        << m.url << " " << m.project;
  }
  // Entries are trimmed before they are compared, so " a" and "a " count as the same one.
  EXPECT_EQ(curseforge::uniqueNonEmptyStrings({" a", "", "b", "a ", " "}), (Strings{"a", "b"}));

  // Without an override the root is the proxy host of the preferred zone.
  testing::CurseForgeOptionsScope zone{{.builtinOrigin = "", .proxyRoot = "", .siteOrigin = "", .transport = nullptr,
                                        .clock = nullptr}};
  EXPECT_EQ(curseforge::proxyProjectDownloadURL(7, 70),
            "https://mods." + config::PreferredZone() + "/api/mods/curseforge/project/7/file/70/download");
  // An id of zero gives no address at all, which keeps a useless candidate out of the lists above.
  EXPECT_EQ(curseforge::proxyProjectDownloadURL(0, 70), "");
}

// The kind and the value are chosen by two separate functions, which must agree on the same hash.
// SHA-256 is preferred even when it is listed second, a blank one counts as missing so that SHA-1
// is used, and any other kind gives two empty strings.
TEST_F(CurseForgeMapping, ChecksumChoice) {
  struct Case {
    std::vector<curseforge::FileHash> hashes;
    std::string type, value;
  } cases[] = {
      {{{1, "a"}, {5, "b"}}, "sha256", "b"},
      {{{1, "a"}, {5, " "}}, "sha1", "a"},
      {{{1, "a"}}, "sha1", "a"},
      {{{2, "md5"}}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    curseforge::FileItem f;
    f.Hashes = c.hashes;
    EXPECT_EQ(curseforge::hashTypeFor(f), c.type);
    EXPECT_EQ(curseforge::hashValueFor(f), c.value);
  }
}

}  // namespace
}  // namespace kx::mine::modload::mods
