// Completing previews from a loopback Modrinth, the Markdown renderer
// against the cmark-gfm tool, and the description cleaner.
#include <gtest/gtest.h>

#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "importer_fixture.h"

namespace kx::mine::modload::importer {
namespace {

using namespace testing;
using modload::testing::RunTool;

// The raw string needs its own delimiter because the body contains a closing parenthesis followed
// by a quote, in steal()", which would end a plain one. The text mixes GitHub Markdown features
// with markup that must be gone after cleaning.
constexpr const char* kBody = R"md(# Title

Some *emphasis*, ~~gone~~ and **strong** text with a link https://example.com/page.

| a | b |
|:--|--:|
| 1 | 2 |

- [x] done
- [ ] open

<script>alert(1)</script>

<img src="https://cdn.example.com/i.png" onerror="steal()" alt="pic">

<iframe src="https://evil.example/"></iframe>

[bad](javascript:alert(2)) and [good](https://example.com/ok "t")

> quoted `code`
)md";

class Enriching : public modload::testing::IdentityFixture {
 protected:
  // The base fixture is set up first; then the environment variable directs catalog requests to
  // the fake server, where they can be answered and counted.
  void SetUp() override {
    IdentityFixture::SetUp();
    env.Set("MODRINTH_API_BASE_URL", mr.base());
  }
  // A .mrpack without name or summary of its own, known to the fake under
  // the SHA-1 that sha1sum gives for it.
  std::string KnownArchive() {
    // The texts are padded with blanks so that the tests notice if trimming is lost.
    auto& p = mr.Project("PRJ", " Catalog Title ", "modpack");
    p.Description = " From the catalog ";
    p.Body = kBody;
    p.IconURL = " https://cdn.modrinth.com/data/PRJ/icon.png ";
    // The content given here plays no part: the reply below is tied to the hash of the archive
    // actually built.
    auto& v = mr.Version("PRJ", "VER", "pack.mrpack", "unused");
    const std::string archive = Zip(tmp, "Known.mrpack", {{"modrinth.index.json", R"({"dependencies":{"minecraft":"1.20.1"}})"}});
    // sha1sum prints 40 hex digits and then the file name, so the rest is cut off. Using the
    // external tool keeps the hash independent of the code under test.
    const std::string sha = RunTool("sha1sum", {archive}).substr(0, 40);
    mr.srv.Reply("GET", "/v2/version_file/" + sha, 200, json::Marshal(v));
    return archive;
  }
  int CatalogRequests() const { return static_cast<int>(mr.srv.Requests().size()); }

  mods::testing::FakeModrinth mr;
};

TEST_F(Enriching, KnownArchiveFillsEmptyFields) {
  auto p = Detect(KnownArchive());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "Known");
  Enrich(Context::Background(), &*p);
  EXPECT_EQ(p->name, "Known") << "a name from the file stays";
  EXPECT_EQ(p->summary, "From the catalog");
  // The expected address passes through the same rewriting function, so the check holds whatever
  // download host is configured.
  EXPECT_EQ(p->iconUrl, mods::modrinth::RewriteDownloadURL("https://cdn.modrinth.com/data/PRJ/icon.png"));
  const std::string& d = p->description;
  for (const char* kept : {"<h1>Title</h1>", "<table>", "<td align=\"right\">2</td>", "<del>gone</del>",
                           "<a href=\"https://example.com/page\">", "<img src=\"https://cdn.example.com/i.png\"",
                           "<a href=\"https://example.com/ok\" title=\"t\">good</a>", "<blockquote>",
                           "<input checked=\"\" type=\"checkbox\" disabled=\"\" />"}) {
    EXPECT_NE(d.find(kept), std::string::npos) << kept << "\n" << d;
  }
  for (const char* gone : {"<script", "alert(1)", "onerror", "steal", "<iframe", "evil.example", "javascript:"}) {
    EXPECT_EQ(d.find(gone), std::string::npos) << gone << "\n" << d;
  }
}

TEST_F(Enriching, RendererMatchesTheReferenceTool) {
  const std::string md = std::string(kBody) + "\nwww.example.org and <b>inline</b>\n\n1. one\n2. two\n";
  // The reference tool runs with the matching extensions and with --unsafe, so raw HTML reaches
  // the cleaner on both sides. Comparing after cleaning ignores differences in how the two
  // renderers write the same markup.
  const std::string reference = RunTool(
      "cmark-gfm", {"--unsafe", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tasklist"}, "", md);
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(cleanDescriptionHTML(markdownToHTML(md)), cleanDescriptionHTML(reference));
  EXPECT_EQ(markdownToHTML("  \n "), "");
}

TEST_F(Enriching, UnknownArchiveAndFolderStayAsDetected) {
  const std::string archive = Zip(tmp, "Unknown.mrpack", {{"modrinth.index.json", R"({"summary":"s"})"}});
  auto p = Detect(archive);
  ASSERT_TRUE(p);
  // Copied before Enrich, which changes the preview in place.
  const Preview before = *p;
  Enrich(Context::Background(), &*p);
  EXPECT_EQ(*p, before);
  // One lookup by hash is made and finds nothing; this leaves the preview as it was.
  EXPECT_EQ(CatalogRequests(), 1);

  auto folder = Detect(Folder(tmp, "layout", {{"modrinth.index.json", "{}"}}));
  ASSERT_TRUE(folder);
  const Preview folderBefore = *folder;
  Enrich(Context::Background(), &*folder);
  EXPECT_EQ(*folder, folderBefore);
  EXPECT_EQ(CatalogRequests(), 1) << "a folder source asks nothing";
  // A null preview must be accepted and ignored.
  Enrich(Context::Background(), nullptr);
}

// Stands in for the CurseForge side. It records each name it is asked for and knows one pack,
// whose texts need trimming and cleaning. An empty optional means the search worked but found
// nothing, which is different from a failure.
class FakeCurseForge final : public CurseForgeImporter {
 public:
  Result<std::vector<std::string>> InstallLocalManifestArchive(downloader::Manager&, const Context&, std::string_view,
                                                               std::string_view) override {
    return Fail("not here");
  }
  Result<std::optional<CurseForgeMeta>> FindModpackMetaByName(const Context&, std::string_view name) override {
    names.emplace_back(name);
    if (name != "CF Pack") return std::optional<CurseForgeMeta>();
    return std::optional<CurseForgeMeta>(CurseForgeMeta{" cf summary ", " https://cf.example/i.png ",
                                                        "<p onclick=\"x()\">About</p><form><p>inner</p></form>"});
  }
  std::vector<std::string> names;
};

TEST_F(Enriching, CurseForgeThroughTheInstalledSide) {
  // The manifest type starts with a small letter here, and the pack must still be taken as a
  // CurseForge one for the lookup to happen.
  const std::string zip = Zip(tmp, "cf.zip", {{"manifest.json", R"({"manifestType":"minecraftModpack","name":"CF Pack"})"}});
  auto p = Detect(zip);
  ASSERT_TRUE(p);
  const Preview before = *p;
  Enrich(Context::Background(), &*p);
  EXPECT_EQ(*p, before) << "without the CurseForge side nothing changes";

  auto cf = std::make_shared<FakeCurseForge>();
  // The importer is shared by the whole process. The previous one is returned here and put back
  // right after the call, otherwise later tests would use this fake.
  auto saved = SetCurseForgeImporter(cf);
  Enrich(Context::Background(), &*p);
  SetCurseForgeImporter(saved);
  EXPECT_EQ(cf->names, (std::vector<std::string>{"CF Pack"}));
  EXPECT_EQ(p->summary, "cf summary");
  EXPECT_EQ(p->iconUrl, "https://cf.example/i.png");
  // The form tag goes but its paragraph stays, and onclick is removed from the first one.
  EXPECT_EQ(p->description, "<p>About</p><p>inner</p>");
}

// Tags meet one of three fates. Allowed ones stay but lose attributes such as style or onclick;
// form, div and span go while their text stays; iframe, object, svg and style go with their
// content. A link with a relative or script address remains as a bare <a>, and data images are
// accepted in img but not in links. Checkboxes are kept and forced to disabled, and the missing
// tbody is filled in by HTML parsing.
TEST(DescriptionCleaner, AllowList) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<h2 id=\"x\" style=\"color:red\">Head</h2>", "<h2>Head</h2>"},
      {"<p>a<iframe src=\"https://x\">inner</iframe>b</p>", "<p>ab</p>"},
      {"<form action=\"https://x\"><input name=\"q\"><button>Go</button></form>", "Go"},
      {"<object data=\"x.swf\">fallback</object><embed src=\"y\">", ""},
      {"<meta http-equiv=\"refresh\" content=\"0;url=https://x\"><base href=\"https://x/\"><p>t</p>", "<p>t</p>"},
      {"<svg><a href=\"javascript:alert(1)\"><text>svg</text></a></svg><p>after</p>", "<p>after</p>"},
      {"<a href=\" JavaScript:alert(1)\">x</a><a href=\"/relative\">y</a>", "<a>x</a><a>y</a>"},
      {"<img src=\"data:image/png;base64,AA\"><img src=\"data:text/html,x\"><a href=\"data:image/png;base64,AA\">z</a>",
       "<img src=\"data:image/png;base64,AA\" /><img /><a>z</a>"},
      {"<div><span>text</span> &amp; <b>bold</b></div>", "text &amp; <b>bold</b>"},
      {"<table><tr><td colspan=\"2\" onclick=\"x\">c</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"<style>p{}</style><p title=\"t\">&lt;script&gt;</p>", "<p>&lt;script&gt;</p>"},
      {"<input type=\"text\" value=\"v\"><input type=\"checkbox\" checked>", "<input checked=\"\" type=\"checkbox\" disabled=\"\" />"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDescriptionHTML(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kx::mine::modload::importer
