// Catalog reads and edits, metadata downloads and reviews against the fake
// API server, with the requests it saw.
#include "backend/velkapi/modpacks/fixture.h"

namespace kx::velkapi::modpacks {
namespace {

// Every test is signed in, so a request without a token means that the operation left it out, not
// that there was none to send.
class Catalog : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    StoreSession(SignedIn("L1"));
  }
  // Method, target and token of every request, in order.
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    // Only the presence of the header is noted, not its value. The target is used rather than the
    // path, so that the query is compared as well.
    for (auto& r : srv.Requests())
      out.push_back(r.method + " " + r.target + (r.header.Has("Authorization") ? " +token" : ""));
    return out;
  }
  using Lines = std::vector<std::string>;
};

// One call after another against different reply shapes, with the whole request log compared at
// the end. The order of the calls is therefore part of the expectation.
TEST_F(Catalog, ReadsAndEdits) {
  // A bare array has no total, so it is taken from the number of elements, here 3.
  srv.Reply("GET", "/modpacks", 200, R"([{"id":1},{"id":2},{"id":3}])");
  auto all = ListPublished(ctx, {});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Total, 3);
  // Text filters are trimmed and empty ones left out: " fab " becomes search=fab, and the empty
  // fifth value adds no key to the expected query.
  PublicListQuery q{2, 30, " fab ", " 7 ", "", " 1.20 ", "downloads", "desc"};
  ASSERT_TRUE(ListPublished(ctx, q));
  // The id is trimmed and then escaped as one path segment, so the slash in " a b/c " becomes %2F
  // and does not open a further path level. The reply is registered under the escaped form.
  srv.Reply("GET", "/modpacks/a%20b%2Fc", 200, R"({"item":{"name":"x"}})");
  auto one = GetPublished(ctx, " a b/c ");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Item.Name, "x");
  srv.Reply("GET", "/api/modpacks/me", 200, R"({"items":[{"id":9}],"total":1})");
  ASSERT_TRUE(ListMine(ctx));
  // The list comes under "data" here, the single modpack above under "item". The operations unwrap
  // either, so callers see the same records.
  srv.Reply("GET", "/modpacks/categories", 200, R"({"data":[{"id":1,"name":"Tech"}]})");
  auto cats = ListCategories(ctx);
  ASSERT_TRUE(cats);
  EXPECT_EQ(cats->Categories.at(0).Name, "Tech");
  srv.Reply("DELETE", "/api/modpacks/u1", 200, "");
  ASSERT_TRUE(DeletePublished(ctx, "u1"));
  srv.Reply("PATCH", "/api/modpacks/u1", 200, R"({"data":{"name":"New"}})");
  UpdatePublishedRequest upd;
  upd.Name = "New";
  auto patched = UpdatePublished(ctx, "u1", upd);
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->Modpack.Name, "New");
  srv.Reply("POST", "/api/modpacks/u1/downloads", 200, "");
  auto counted = RecordDownload(ctx, "u1");
  ASSERT_TRUE(counted);
  // An empty reply is a success, but it does not say that the download was counted, so the value
  // is false.
  EXPECT_FALSE(*counted);
  // Public catalog reads go out without the token; the user's own list, the edits and the download
  // count carry it.
  EXPECT_EQ(Seen(), (Lines{"GET /modpacks", "GET /modpacks?author_id=7&minecraft_version=1.20&order=desc&page=2"
                                            "&per_page=30&search=fab&sort_by=downloads",
                           "GET /modpacks/a%20b%2Fc", "GET /api/modpacks/me +token", "GET /modpacks/categories",
                           "DELETE /api/modpacks/u1 +token", "PATCH /api/modpacks/u1 +token",
                           "POST /api/modpacks/u1/downloads +token"}));
  // Index 0 is the DELETE sent before it. The PATCH body holds only the name, since fields never
  // set in the request are not sent.
  EXPECT_EQ(RequestsTo("/api/modpacks/u1")[1].body, R"({"name":"New"})");
}

TEST_F(Catalog, LogoAndContentImage) {
  srv.Reply("POST", "/api/modpacks/u1/logo", 200, R"({"modpack":{"icon":" i.png "}})");
  // Given both forms of the image, the base64 text wins over the bytes. It is trimmed and sent as
  // JSON under two spellings of the key. The blank text in the next call selects the multipart
  // form instead, where a blank file name becomes logo.png.
  auto both = UpdateLogo(ctx, "u1", {" AAA= ", "x.png", json::Bytes{1}});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->IconURL, "i.png");
  auto file = UpdateLogo(ctx, "u1", {"", " ", json::Bytes{7, 8}});
  ASSERT_TRUE(file);
  auto sent = RequestsTo("/api/modpacks/u1/logo");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"iconBase64":"AAA=","icon_base64":"AAA="})");
  EXPECT_TRUE(sent[1].header.Get("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(sent[1].body.find(R"(name="file"; filename="logo.png")"), std::string::npos);
  // The id is checked first: this call has a payload and still fails on the blank id.
  EXPECT_EQ(UpdateLogo(ctx, " ", {"x"}).error().message(), "empty modpackUUID");
  EXPECT_EQ(UpdateLogo(ctx, "u1", {}).error().message(), "empty logo payload");

  // Each row sets either url or error, and the null one selects the branch in the loop. A blank
  // URL counts as a failure, yet both the URL and the server's message are returned with their
  // spaces. Without a message, or with an empty reply, a fixed text is used.
  const struct {
    const char* reply;
    const char* url;
    const char* error;
  } images[] = {
      {R"({"status":true,"url":" https://cdn/i.png "})", " https://cdn/i.png ", nullptr},
      {R"({"status":true,"url":" ","message":" too big "})", nullptr, " too big "},
      {R"({"status":true})", nullptr, "content image upload failed"},
      {"", nullptr, "content image upload failed"},
  };
  for (const auto& c : images) {
    SCOPED_TRACE(c.reply);
    srv.Reply("POST", "/modpacks/u1/content-image", 200, c.reply);
    auto r = UploadContentImage(ctx, "u1", " pic.webp ", "bytes");
    if (c.url) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The file name is trimmed before it goes into the form, unlike the URL that comes back.
  EXPECT_NE(RequestsTo("/modpacks/u1/content-image")[0].body.find(R"(filename="pic.webp")"), std::string::npos);
  EXPECT_EQ(UploadContentImage(ctx, " ", "a", "b").error().message(), "modpack uuid is required");
  EXPECT_EQ(UploadContentImage(ctx, "u", "a", "").error().message(), "image file is empty");
}

TEST_F(Catalog, MetadataDownloads) {
  // The file links point at the same fake server, so the log shows them in order with the API
  // requests.
  const std::string files = srv.url("/files");
  srv.Reply("GET", "/files/current.vekta", 200, "CURRENT");
  srv.Reply("GET", "/files/b3.vekta", 200, "BUILD3");
  srv.Reply("GET", "/files/gone.vekta", 404, "");
  srv.Reply("GET", "/api/modpacks/u1/meta.vekta", 200, "API");
  srv.Reply("GET", "/modpacks/u1", 200,
            R"({"item":{"uuid":"","modpack_uuid":"m","pack_fingerprint":"pf","fingerprint_hash":" fh ",
                "meta_url":" )" + files + R"(/current.vekta ","versions":[{"build_id":3},
                {"build_id":3,"meta_url":")" + files + R"(/b3.vekta"},{"build_id":4,"meta_url":")" + files +
                R"(/gone.vekta"},{"build_id":4,"meta_url":")" + files + R"(/b3.vekta"}]}})");

  auto info = ResolvePublishedMeta(ctx, " u1 ");
  ASSERT_TRUE(info) << info.error().message();
  // The reply's uuid is empty, so the trimmed id that was asked for takes its place, not the "m"
  // under modpack_uuid. For the fingerprint, fingerprint_hash comes before pack_fingerprint and is
  // trimmed.
  EXPECT_EQ(info->UUID, "u1");
  EXPECT_EQ(info->Fingerprint, "fh");
  EXPECT_EQ(info->MetaURL, files + "/current.vekta");
  EXPECT_EQ(info->Modpack.Versions.size(), 4u);

  // Build 0 means the modpack's own meta_url. For build 3 the first listing has no URL and is
  // passed over for the second. For build 4 the first URL answers 404; the working one listed
  // after it is not tried, and the API path is asked instead. Only the API path carries the token.
  const struct {
    const char* name;
    std::uint64_t build;
    const char* bytes;
    Lines seen;
  } cases[] = {
      {"current build", 0, "CURRENT", {"GET /modpacks/u1", "GET /files/current.vekta"}},
      {"second listing of build 3", 3, "BUILD3", {"GET /modpacks/u1", "GET /files/b3.vekta"}},
      {"a failed build URL ends the walk", 4, "API",
       {"GET /modpacks/u1", "GET /files/gone.vekta", "GET /api/modpacks/u1/meta.vekta?build=4 +token"}},
      {"unlisted build", 9, "API", {"GET /modpacks/u1", "GET /api/modpacks/u1/meta.vekta?build=9 +token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = srv.Requests().size();
    auto r = GetMetaBuild(ctx, "u1", c.build);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.bytes);
    auto all = Seen();
    // Compares just the requests added by this case, from the count taken before the call up to
    // the end of the log.
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.seen);
  }
  // GetMeta asks exactly what build 0 asks.
  size_t before = srv.Requests().size();
  ASSERT_EQ(GetMeta(ctx, "u1").value_or(""), "CURRENT");
  auto seen = Seen();
  EXPECT_EQ(Lines(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
            (Lines{"GET /modpacks/u1", "GET /files/current.vekta"}));

  // No metadata URL, one that answers 404, and an unreachable catalog all
  // fall back to the API path.
  for (const char* detail : {R"({"uuid":"u1"})", R"({"meta_url":")", "!500"}) {
    SCOPED_TRACE(detail);
    // The details are completed here because the server's address is known only at run time. A
    // leading ! makes the catalog itself answer 500, a trailing quote marks an open meta_url that
    // gets the address of the 404 file, and anything else is sent as it stands.
    if (detail[0] == '!') srv.Reply("GET", "/modpacks/u1", 500, "down");
    else if (std::string(detail).ends_with("\""))
      srv.Reply("GET", "/modpacks/u1", 200, std::string(detail) + files + R"(/gone.vekta"})");
    else srv.Reply("GET", "/modpacks/u1", 200, detail);
    ASSERT_EQ(GetMeta(ctx, "u1").value_or("failed"), "API");
    EXPECT_EQ(Seen().back(), "GET /api/modpacks/u1/meta.vekta +token");
  }
  srv.Reply("GET", "/api/modpacks/u1/meta.vekta", 404, "");
  auto missing = GetMeta(ctx, "u1");
  ASSERT_FALSE(missing);
  // With the API path failing too, its error is what the caller gets, and the HTTP status can
  // still be read from it.
  EXPECT_EQ(As<HTTPError>(missing.error())->StatusCode, 404);
  // The catalog still answers 500 from the last round of the loop. GetMeta goes on past that, but
  // ResolvePublishedMeta has no other source and fails.
  EXPECT_FALSE(ResolvePublishedMeta(ctx, "u1"));
  EXPECT_EQ(ResolvePublishedMeta(ctx, " ").error().message(), "empty modpackUUID");
  EXPECT_EQ(GetMeta(ctx, "").error().message(), "empty modpackUUID");
  EXPECT_EQ(GetMetaBuild(ctx, " ", 2).error().message(), "empty modpackUUID");
  EXPECT_EQ(DownloadByURL(ctx, " ").error().message(), "empty url");
}

TEST_F(Catalog, Reviews) {
  // The sort is trimmed and compared without regard to case. Only popular is passed on; newest and
  // the empty string both become new. A page or page size of zero or less is left out, so 0 and -1
  // give just sort=popular.
  const struct {
    const char* sort;
    std::int64_t page, perPage;
    const char* query;
  } sorts[] = {
      {" PopulaR ", 2, 20, "page=2&per_page=20&sort=popular"},
      {"popular", 0, -1, "sort=popular"},
      {"newest", -3, 5, "per_page=5&sort=new"},
      {"", 0, 0, "sort=new"},
  };
  srv.Reply("GET", "/modpacks/u%201/reviews", 200, R"([{"id":1}])");
  for (const auto& s : sorts) {
    SCOPED_TRACE(s.sort);
    ASSERT_TRUE(ListReviews(ctx, "u 1", s.page, s.perPage, s.sort));
    EXPECT_EQ(srv.Requests().back().query, s.query);
    EXPECT_FALSE(srv.Requests().back().header.Has("Authorization"));
  }

  // Gaps in the server's paging are filled in. The list is written under both items and reviews,
  // and numeric ids become strings. Page and page size come from the call unless the reply has its
  // own, as in the last row, where 4 and 2 replace 1 and 10. A total of 0 beside one review
  // becomes 1. The number of pages is rounded up, so 7 reviews at 2 a page give 4.
  const struct {
    const char* reply;
    std::int64_t perPage;
    const char* written;
  } gaps[] = {
      {R"({"reviews":[],"items":[{"id":1}],"total":0})", 20,
       R"({"status":true,"items":[{"id":"1"}],"reviews":[{"id":"1"}],"page":1,"per_page":20,"total":1,"total_pages":1})"},
      {R"([{"id":1},{"id":2},{"id":3}])", 10,
       R"({"status":true,"items":[{"id":"1"},{"id":"2"},{"id":"3"}],"reviews":[{"id":"1"},{"id":"2"},{"id":"3"}],)"
       R"("page":1,"per_page":10,"total":3,"total_pages":1})"},
      {R"({"data":[{"id":1}],"page":4,"per_page":2,"total":7})", 10,
       R"({"status":true,"items":[{"id":"1"}],"reviews":[{"id":"1"}],"page":4,"per_page":2,"total":7,"total_pages":4})"},
  };
  for (const auto& g : gaps) {
    SCOPED_TRACE(g.reply);
    srv.Reply("GET", "/modpacks/u/reviews", 200, g.reply);
    auto r = ListReviews(ctx, "u", 1, g.perPage, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), g.written);
  }
  // For a list, neither an empty body nor an object without a list passes as zero reviews. The
  // writes below accept an empty body.
  srv.Reply("GET", "/modpacks/u/reviews", 200, "");
  EXPECT_FALSE(ListReviews(ctx, "u", 1, 1, ""));
  srv.Reply("GET", "/modpacks/u/reviews", 200, "{}");
  EXPECT_FALSE(ListReviews(ctx, "u", 1, 1, ""));

  // Writes: the empty reply of a like is a success with both flags.
  srv.HandlePrefix("", "/api/modpacks/u/reviews", [](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    // Only reports get a body. The other writes fall through and receive an empty reply.
    if (r.path.ends_with("/reports")) w.Write(R"({"status":"success","message":" sent "})");
  });
  auto like = LikeReview(ctx, "u", "r 1");
  ASSERT_TRUE(like) << like.error().message();
  EXPECT_EQ(json::Marshal(*like), R"({"status":true,"ok":true})");
  ASSERT_TRUE(UpsertReview(ctx, "u", 5, ""));
  ASSERT_TRUE(UpsertReviewReply(ctx, "u", "r1", ""));
  ASSERT_TRUE(DeleteReviewReply(ctx, "u", "r1"));
  ASSERT_TRUE(UnlikeReview(ctx, "u", "r1"));
  ASSERT_TRUE(DeleteReview(ctx, "u"));
  auto report = ReportReview(ctx, "u", "r1", "spam", "", "d");
  ASSERT_TRUE(report);
  // The word "success" is read as a true status and the message is trimmed. No ok flag is added
  // here, in contrast to the empty reply of the like.
  EXPECT_EQ(json::Marshal(*report), R"({"status":true,"message":"sent"})");
  // A text such as "yes" in ok is accepted as agreement as well.
  srv.Reply("POST", "/api/modpacks/u/reports", 200, R"({"ok":"yes"})");
  ASSERT_TRUE(ReportModpack(ctx, "u", "other", "why", ""));
  srv.Reply("POST", "/api/modpacks/u/reports", 200, R"({"status":false,"error":"banned"})");
  EXPECT_EQ(ReportModpack(ctx, "u", "x", "", "").error().message(), "velkapi error: banned");
  // A list is not a readable status, so this is reported as a decoding error and not as a refusal
  // by the server.
  srv.Reply("POST", "/api/modpacks/u/reports", 200, R"({"status":[1],"message":5})");
  auto garbled = ReportModpack(ctx, "u", "x", "", "");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("decode json response: ")) << garbled.error().message();

  std::vector<std::string> writes;
  for (auto& r : srv.Requests())
    if (r.path.starts_with("/api/")) writes.push_back(r.method + " " + r.path + " " + r.body);
  // The public list reads were filtered out by their path. A request without a body ends in the
  // separating space. An empty review comment is left out, while an empty reply comment is still
  // sent. The last two lines are equal because the refused and the unreadable report sent the same
  // body.
  EXPECT_EQ(writes, (Lines{"POST /api/modpacks/u/reviews/r%201/like ",
                           R"(POST /api/modpacks/u/reviews {"rating":5})",
                           R"(POST /api/modpacks/u/reviews/r1/reply {"comment":""})",
                           "DELETE /api/modpacks/u/reviews/r1/reply ", "DELETE /api/modpacks/u/reviews/r1/like ",
                           "DELETE /api/modpacks/u/reviews ",
                           R"(POST /api/modpacks/u/reviews/r1/reports {"reason":"spam","details":"d"})",
                           R"(POST /api/modpacks/u/reports {"reason":"other","other_reason":"why"})",
                           R"(POST /api/modpacks/u/reports {"reason":"x"})",
                           R"(POST /api/modpacks/u/reports {"reason":"x"})"}));
}

}  // namespace
}  // namespace kx::velkapi::modpacks
