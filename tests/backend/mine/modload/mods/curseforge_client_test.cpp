// The CurseForge proxy client against a loopback proxy: where requests go
// and with what, the one retry after a failed name look-up, the one token
// refresh, the empty-page retry, the proxy's errors, the reply cap, the
// class-id cache and the tolerant dependency decoding.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "backend/mine/modload/identity_fixture.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "curseforge_fake.h"
#include "modrinth_fake.h"
#include "platform/http/curl_error.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"
#include "support/fake_clock.h"

namespace kx::mine::modload::mods {
namespace {

using namespace std::chrono_literals;
using curseforge::Client;

// Fails the first n round trips the way libcurl reports a name that does
// not resolve, then hands requests to the real transport.
class LookupFailures final : public http::Transport {
 public:
  explicit LookupFailures(int n) : left_(n) {}
  Result<http::Response> RoundTrip(http::Request& req, http::BodySink* sink) override {
    // Counted before the outcome is decided, so failed trips count too: one failure followed by a
    // success makes 2.
    ++attempts;
    // The value is compared before it is lowered: with n = 2 the first two calls see 2 and 1 and
    // fail, and the third sees 0 and goes through.
    if (left_-- > 0) {
      auto u = http::ParseURL(req.url);
      // Goes through the transport's own error builder with libcurl's code for an unresolved host,
      // so the client has to recognise the kind of error it would meet in use.
      return Fail(http::detail::CurlError({.code = CURLE_COULDNT_RESOLVE_HOST,
                                           .message = "Could not resolve host: " + u->Hostname(),
                                           .host = u->Hostname(),
                                           .port = 443}));
    }
    return http::DefaultTransport()->RoundTrip(req, sink);
  }
  std::atomic<int> attempts{0};

 private:
  std::atomic<int> left_;
};

// Gives each test a signed-in user, a loopback proxy acting as the built-in origin, and a clock
// whose recorded waits can be compared, so the retry tests check delays by value.
class CurseForgeClient : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    SignIn("T");
  }
  // An empty base means the fake proxy, so a test that does not care about the address can leave
  // it out.
  Client client(std::string base = "") { return curseforge::NewClient(base.empty() ? proxy.origin() : base, "T"); }

  // The order of these members matters: scope reads proxy.origin() and takes the address of rec
  // while it is built, so both must exist first, and as members are destroyed in reverse order
  // they also outlast it.
  testing::FakeCurseForgeProxy proxy;
  testing::RecordingClock rec;
  testing::CurseForgeOptionsScope scope{{.builtinOrigin = proxy.origin(), .proxyRoot = "https://proxy.test/cf",
                                         .siteOrigin = "https://site.test", .transport = nullptr, .clock = &rec}};
  const Context ctx = Context::Background();
};

TEST_F(CurseForgeClient, BaseQueryAndHeaders) {
  // Blanks and slashes are trimmed from the base, and when nothing is left the built-in origin is
  // used.
  for (const char* blank : {"", "   ", "///", " / "}) {
    EXPECT_EQ(curseforge::NewClient(blank, " T ").BaseURL, proxy.origin()) << "[" << blank << "]";
  }
  EXPECT_EQ(curseforge::NewClient(" " + proxy.srv.url("/edge/") + "// ", " T ").LauncherToken, "T");

  // A base with a path keeps it in front of the request path.
  kx::testing::HttpServer& s = proxy.srv;
  s.Reply("GET", "/edge/api/mods/curseforge/classes", 200, R"({"items":[],"total":0})");
  // The base ends in a slash and the request path starts with one; the hit below shows that they
  // are joined with a single slash.
  Client withPath = curseforge::NewClient(s.url("/edge/"), "T");
  ASSERT_TRUE(withPath.Classes(ctx));
  EXPECT_EQ(s.Hits("/edge/api/mods/curseforge/classes"), 1);

  proxy.Answer("search", 200, R"({"items":[],"total":0})");
  Client c = client("  " + proxy.origin() + "/ ");
  // Holds input that needs tidying: the categories shrink to 5 and 12, since zero, negative and
  // repeated ids are dropped, the query and version are trimmed, and the blank sort field is not
  // sent at all.
  curseforge::SearchParams p{.Query = " dragons ", .Type = "mod", .ClassID = 0, .MinecraftVersion = " 1.20.1",
                             .Modloader = "fabric", .CategoryIDs = {5, 0, 5, 12, -3}, .Page = 1, .PageSize = 20,
                             .SortField = " ", .SortOrder = "desc"};
  ASSERT_TRUE(c.Search(ctx, p));
  // With a class id the type is no longer sent, since classId takes its place; without one, as in
  // the first search, the type goes out instead.
  p.ClassID = 6;
  p.CategoryIDs = {};
  ASSERT_TRUE(c.Search(ctx, p));
  // The keys are in alphabetical order, so the whole query can be compared as one text. The comma
  // between the categories is sent as %2C.
  EXPECT_EQ(proxy.Queries("search"),
            (std::vector<std::string>{
                "categoryId=5%2C12&mc_version=1.20.1&modloader=fabric&page=1&page_size=20&q=dragons&sort_order=desc"
                "&type=mod",
                "classId=6&mc_version=1.20.1&modloader=fabric&page=1&page_size=20&q=dragons&sort_order=desc"}));
  auto last = proxy.srv.Requests().back();
  EXPECT_EQ(last.header.Get("Accept"), "application/json");
  EXPECT_EQ(last.header.Get("User-Agent"), "KestrovaLauncher/1.0 (+velkapi proxy)");
  EXPECT_EQ(last.header.Get("Authorization"), "Bearer T");

  // Every operation's route and keys.
  proxy.Answer("project/7/install-meta", 200, "{}");
  // The file id of 0 and the empty texts add no key to the query, and the space in the world name
  // is sent as a plus sign.
  ASSERT_TRUE(c.GetInstallMeta(ctx, 7, 0, "1.20.1", "", "all", "My World", ""));
  EXPECT_EQ(proxy.Queries("project/7/install-meta").back(), "deps_mode=all&mc_version=1.20.1&world_name=My+World");
  proxy.Answer("project/7/file/70/download-url", 200, R"({"download_url":"u"})");
  // value_or turns a failed call into an empty record, so the test reports a differing field and
  // does not read a missing value.
  EXPECT_EQ(c.GetDownloadURL(ctx, 7, 70).value_or(curseforge::DownloadURLResponse{}).DownloadURL, "u");
  proxy.Answer("project/7/description", 200, R"({"description":"d","format":"html"})");
  EXPECT_EQ(c.GetDescription(ctx, 7).value_or(curseforge::DescriptionResponse{}).Format, "html");
  proxy.Answer("categories", 200, R"({"class_id":6,"items":[{"id":1,"name":"Magic"}]})");
  EXPECT_EQ(c.Categories(ctx, "mod", 6).value_or(curseforge::CategoriesResponse{}).Items.size(), 1u);
  EXPECT_EQ(proxy.Queries("categories").back(), "classId=6&type=mod");

  // No client, and a reply that is not the record.
  auto nil = curseforge::doJSON(ctx, nullptr, "GET", "/x", nullptr, "", {});
  // A null client has to come back as an error and must not be dereferenced.
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "curseforge client is nil");
  // Well-formed JSON with status 200 but text where a number belongs, so the failure comes from
  // decoding the record and not from the HTTP status.
  proxy.Answer("project/8", 200, R"({"project_id":"eight"})");
  auto bad = c.GetProject(ctx, 8);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(strings::HasPrefix(bad.error().message(), "parse curseforge proxy response: ")) << bad.error().message();
}

// CURSEFORGE_API_BASE_URL stands in for the built-in origin (a development
// proxy): requests and the proxy's download forms go there, and the
// launcher's token goes only to a host of the maker's zones.
TEST_F(CurseForgeClient, TheEnvironmentsOriginReplacesTheBuiltInOne) {
  // Replaces the fixture's options with the defaults; otherwise the fake proxy would be the
  // built-in origin and the fallback rows could not be told from the others.
  testing::CurseForgeOptionsScope defaults{curseforge::Options{}};
  curseforge::FileItem f;
  f.ModID = 7;
  f.FileID = 70;
  f.DownloadURL = "https://edge.forgecdn.net/files/70/a.jar";
  // KESTROVA_QA_CURSEFORGE_URL counts only in QA mode and only when the
  // general variable names nothing.
  const std::string other = "http://127.0.0.1:9";
  // Rows go from no setting at all to both at once. Blanks and trailing slashes are trimmed, a QA
  // value that is no URL falls back to the built-in origin, and in the last row the general
  // variable wins over the QA one.
  struct Case {
    std::string env, qa, qaURL, base, proxyDownload;
  } cases[] = {
      {"", "", "", "https://mods.kestrova.ru", "https://mods.kestrova.ru/api/mods/curseforge/project/7/file/70/download"},
      {"  ", "", "", "https://mods.kestrova.ru",
       "https://mods.kestrova.ru/api/mods/curseforge/project/7/file/70/download"},
      {" " + proxy.origin() + "// ", "", "", proxy.origin(),
       proxy.origin() + "/api/mods/curseforge/project/7/file/70/download"},
      {"", "1", proxy.origin() + "/", proxy.origin(), proxy.origin() + "/api/mods/curseforge/project/7/file/70/download"},
      {"", "", proxy.origin(), "https://mods.kestrova.ru",
       "https://mods.kestrova.ru/api/mods/curseforge/project/7/file/70/download"},
      {"", "1", "not a url", "https://mods.kestrova.ru",
       "https://mods.kestrova.ru/api/mods/curseforge/project/7/file/70/download"},
      {proxy.origin(), "1", other, proxy.origin(), proxy.origin() + "/api/mods/curseforge/project/7/file/70/download"},
  };
  for (const auto& c : cases) {
    // All three variables are set in each round, so nothing from the row before can leak into this
    // one.
    env.Set("CURSEFORGE_API_BASE_URL", c.env);
    env.Set("KESTROVA_QA", c.qa);
    env.Set("KESTROVA_QA_CURSEFORGE_URL", c.qaURL);
    const std::string label = "[" + c.env + "|" + c.qa + "|" + c.qaURL + "]";
    EXPECT_EQ(curseforge::NewClient("", "T").BaseURL, c.base) << label;
    auto urls = curseforge::downloadURLCandidates(true, f);
    // front() and back() below are undefined on an empty list, so this check has to stop the test.
    ASSERT_FALSE(urls.empty());
    // The proxy's own download form is tried first and the file's direct URL is the last resort,
    // whichever origin is in force.
    EXPECT_EQ(urls.front(), c.proxyDownload) << label;
    EXPECT_EQ(urls.back(), f.DownloadURL);
  }
  env.Set("KESTROVA_QA", "");
  env.Set("KESTROVA_QA_CURSEFORGE_URL", "");

  // A loopback stand-in is asked without the token; the built-in origin
  // (the tests' proxy here) still gets it.
  env.Set("CURSEFORGE_API_BASE_URL", proxy.origin());
  proxy.Answer("classes", 200, R"({"items":[],"total":0})");
  Client c = curseforge::NewClient("", "T");
  ASSERT_TRUE(c.Classes(ctx));
  // The client holds the token "T", yet the header is empty: holding a token is not enough, the
  // host must also be one that may receive it.
  EXPECT_EQ(proxy.srv.Requests().back().header.Get("Authorization"), "");
  env.Set("CURSEFORGE_API_BASE_URL", "");
  // The address is the same as in the request before. What changes is that it now counts as the
  // built-in origin, and that alone brings the token back.
  testing::CurseForgeOptionsScope builtIn{
      {.builtinOrigin = proxy.origin(), .proxyRoot = "", .siteOrigin = "", .transport = nullptr, .clock = nullptr}};
  Client b = curseforge::NewClient("", "T");
  ASSERT_TRUE(b.Classes(ctx));
  EXPECT_EQ(proxy.srv.Requests().back().header.Get("Authorization"), "Bearer T");
}

TEST_F(CurseForgeClient, RefreshOnlyAfter401AndOnceForConcurrentRejections) {
  velkapi::auth::Session s;
  // The saved session holds the same token that the clients below are given, together with a
  // refresh token to exchange for a new one.
  s.LauncherToken = "old";
  s.RefreshToken = "R1";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());

  proxy.Answer("project/1", 403, "forbidden");
  Client forbidden = curseforge::NewClient(proxy.origin(), "old");
  auto r = forbidden.GetProject(ctx, 1);
  ASSERT_FALSE(r);
  auto* api403 = As<curseforge::APIError>(r.error());
  // As gives null when the error is of another type, so this must stop the test before the pointer
  // is used.
  ASSERT_NE(api403, nullptr);
  EXPECT_EQ(api403->StatusCode, 403);
  EXPECT_EQ(r.error().message(), "curseforge proxy error: 403 Forbidden: forbidden");
  // A 403 means that the token was understood but not allowed, so a new one would not help and
  // none is asked for.
  EXPECT_EQ(api.Hits("/user/refresh/launcher"), 0);

  // mu guards rejected, which the project handler raises and the refresh handler waits on,
  // possibly on different server threads.
  std::mutex mu;
  std::condition_variable cv;
  int rejected = 0;
  proxy.Project(2, "Two");
  proxy.srv.Handle("GET", "/api/mods/curseforge/project/2", [&](const kx::testing::HttpRequest& req, auto& w) {
    // Once refreshed, a client repeats its request with the new token and lands here; any other
    // token is counted and turned away below.
    if (req.header.Get("Authorization") == "Bearer new") return w.Write(R"({"project_id":2,"title":"Two"})");
    {
      // The inner block releases the lock before the notification, so the woken waiter does not
      // run straight into a held mutex.
      std::lock_guard lk(mu);
      ++rejected;
    }
    cv.notify_all();
    w.WriteHeader(401);
  });
  // The refresh answers once both requests were turned away, so both ask
  // for a new token with the same rejected one.
  api.Handle("POST", "/user/refresh/launcher", [&](const auto&, auto& w) {
    std::unique_lock lk(mu);
    // Waiting releases the lock, which lets the project handler count the second rejection. The
    // limit of 60 seconds turns a request that never comes into a failure and not into a hang.
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return rejected >= 2; }));
    w.Write(R"({"status":true,"LauncherToken":"new","RefreshToken":"R2"})");
  });
  // Empty until its thread has stored a result. Each thread writes its own variable, so they need
  // no lock, but they may be read only after the joins.
  std::optional<Result<curseforge::ProjectDetails>> a, b;
  // cb is a separate copy with the same old token, so the single refresh cannot come from sharing
  // one client object.
  Client ca = curseforge::NewClient(proxy.origin(), "old"), cb = ca;
  std::thread ta([&] { a = ca.GetProject(ctx, 2); });
  std::thread tb([&] { b = cb.GetProject(ctx, 2); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message() : "");
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
  // Both requests were rejected, but whichever client comes second must take over the first one's
  // new token and not spend the refresh token again.
  EXPECT_EQ(api.Hits("/user/refresh/launcher"), 1);
  EXPECT_EQ(ca.LauncherToken, "new");
  EXPECT_EQ(cb.LauncherToken, "new");
  // The new pair has to reach the saved session too, or the next start would begin with the old
  // token and a used refresh token.
  auto saved = velkapi::auth::microsoft::LoadSession();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->LauncherToken, "new");
  EXPECT_EQ(saved->RefreshToken, "R2");

  // A 401 that no refresh resolves stands as the proxy's error.
  api.Reply("POST", "/user/refresh/launcher", 200, R"({"status":false})");
  proxy.Answer("project/3", 401, "");
  Client stale = curseforge::NewClient(proxy.origin(), "new");
  auto denied = stale.GetProject(ctx, 3);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "curseforge proxy error: 401 Unauthorized");
  // Without a new token there is no point in repeating the request, so the project is asked for
  // just once.
  EXPECT_EQ(proxy.Hits("project/3"), 1);
}

TEST_F(CurseForgeClient, OneRetryAfterALookupFailureOnly) {
  proxy.Answer("classes", 200, R"({"items":[],"total":0})");
  struct Case {
    int failures;
    bool ok;
    // With two failures the retry fails as well, and the count stays at 2 because there is no
    // third try.
    int attempts;
  } cases[] = {{0, true, 1}, {1, true, 2}, {2, false, 2}};
  for (const auto& c : cases) {
    // A new wrapper and a new clock for each row, so that attempts and waits start from nothing.
    auto wrapper = std::make_shared<LookupFailures>(c.failures);
    testing::RecordingClock waits;
    testing::CurseForgeOptionsScope s{{.builtinOrigin = proxy.origin(), .proxyRoot = "", .siteOrigin = "",
                                       .transport = wrapper, .clock = &waits}};
    Client cl = client();
    auto r = cl.Classes(ctx);
    EXPECT_EQ(r.has_value(), c.ok) << c.failures;
    if (!c.ok) {
      // After the retry is used up, the caller still gets an error that can be recognised as a
      // failed look-up.
      EXPECT_TRUE(curseforge::isDNSLookupError(&r.error())) << r.error().message();
    }
    EXPECT_EQ(wrapper->attempts.load(), c.attempts) << c.failures;
    // There is one wait of 350 ms before the retry whether or not that succeeds, and none when the
    // first attempt goes through.
    EXPECT_EQ(waits.Waits(), c.failures ? std::vector<Duration>{350ms} : std::vector<Duration>{}) << c.failures;
  }

  // A refused connection is no look-up failure: one attempt, no wait.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one. The socket stays open without
  // listening, which keeps the port from being taken by another process while connections to it
  // are refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the system chose; it is in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));  // bound, not listening
  // With zero failures the wrapper passes requests on and merely counts them, so the error comes
  // from a real connection attempt.
  auto wrapper = std::make_shared<LookupFailures>(0);
  testing::RecordingClock waits;
  testing::CurseForgeOptionsScope s{
      {.builtinOrigin = closed, .proxyRoot = "", .siteOrigin = "", .transport = wrapper, .clock = &waits}};
  Client cl = curseforge::NewClient("", "T");
  auto r = cl.Classes(ctx);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(http::IsConnRefused(r.error())) << r.error().message();
  EXPECT_FALSE(curseforge::isDNSLookupError(&r.error()));
  EXPECT_EQ(wrapper->attempts.load(), 1);
  EXPECT_TRUE(waits.Waits().empty());

  // The texts alone, as other layers word them.
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"dial tcp: lookup a.test on 10.0.0.1:53: no such host", true},
           {"Lookup X: No Such Host", true},
           {"no such host", false},
           {"dial tcp 127.0.0.1:1: connect: connection refused", false}}) {
    // An error that carries nothing but text must be recognised too. Both "lookup" and "no such
    // host" have to be there, in any case; the second phrase alone is not enough.
    Error e(text);
    EXPECT_EQ(curseforge::isDNSLookupError(&e), want) << text;
  }
  EXPECT_FALSE(curseforge::isDNSLookupError(nullptr));
}

TEST_F(CurseForgeClient, EmptyPagePastTheFirstIsAskedAgainOnce) {
  proxy.Answer("search", 200, R"({"items":[],"total":0})");
  Client c = client();
  curseforge::SearchParams p;
  // An empty first page is a normal answer to a search without hits, so it is returned at once.
  p.Page = 1;
  p.PageSize = 20;
  auto first = c.Search(ctx, p);
  ASSERT_TRUE(first);
  EXPECT_EQ(proxy.Hits("search"), 1);
  EXPECT_TRUE(rec.Waits().empty());

  // A later page is asked for when an earlier one had hits, so a total of zero there contradicts
  // it and is worth a second try.
  p.Page = 2;
  auto second = c.Search(ctx, p);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "curseforge search returned empty page 2 with zero total");
  // One request for page 1 and two for page 2.
  EXPECT_EQ(proxy.Hits("search"), 3);
  EXPECT_EQ(rec.Waits(), std::vector<Duration>{250ms});

  // The second answer stands when it has something.
  int n = 0;
  proxy.srv.Handle("GET", "/api/mods/curseforge/search", [&](const auto&, auto& w) {
    // The counter makes the first answer empty and the second a filled one, so the result can come
    // only from the retry.
    w.Write(++n == 1 ? R"({"items":[],"total":0})" : R"({"items":[{"project_id":9,"title":"Nine"}],"total":41})");
  });
  auto retried = c.Search(ctx, p);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->Total, 41);
  EXPECT_EQ(n, 2);
}

TEST_F(CurseForgeClient, ProxyErrorsAndTheReplyCap) {
  Client c = client();
  proxy.Answer("project/1", 500, std::string(600, 'x'));
  auto long1 = c.GetProject(ctx, 1);
  ASSERT_FALSE(long1);
  // The message shows the first 500 bytes and an ellipsis, while the error object below keeps all
  // 600.
  EXPECT_EQ(long1.error().message(), "curseforge proxy error: 500 Internal Server Error: " + std::string(500, 'x') + "...");
  EXPECT_EQ(As<curseforge::APIError>(long1.error())->Body.size(), 600u);
  auto missing = c.GetProject(ctx, 404404);
  ASSERT_FALSE(missing);
  EXPECT_EQ(As<curseforge::APIError>(missing.error())->StatusCode, 404);

  proxy.srv.Handle("GET", "/api/mods/curseforge/project/2", [](const auto&, auto& w) {
    // The text around the letters adds 12 bytes, so the reply is just over the cap and would be
    // valid JSON if it were read whole.
    w.Write(R"({"title":")" + std::string(curseforge::kMaxReplyBody, 'a') + R"("})");
  });
  auto huge = c.GetProject(ctx, 2);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(strings::Contains(huge.error().message(), "is larger than 67108864 bytes")) << huge.error().message();
}

TEST_F(CurseForgeClient, ClassIDsCachedFor600Seconds) {
  kx::testing::FakeClock clock;
  testing::CurseForgeOptionsScope s{
      {.builtinOrigin = proxy.origin(), .proxyRoot = "", .siteOrigin = "", .transport = nullptr, .clock = &clock}};
  proxy.Answer("classes", 200, R"({"items":[
      {"id":6,"type":"mods","slug":"mc-mods","name":"Mods"},
      {"id":12,"type":"","slug":"texture-packs","name":"Resource Packs"},
      {"id":5,"type":"Bukkit","slug":"bukkit-plugins","name":"Bukkit Plugins"},
      {"id":0,"type":"map","slug":"worlds","name":"Worlds"}],"total":4})");
  Client c = client();
  auto classes = c.Classes(ctx);
  ASSERT_TRUE(classes);
  std::vector<std::string> types;
  for (const auto& i : classes->Items) types.push_back(i.Type);
  // Types are normalised on reading: "mods" becomes "mod", and an empty type is worked out from
  // the other fields of the class. A type with no known kind, such as "Bukkit", stays as it is.
  EXPECT_EQ(types, (std::vector<std::string>{"mod", "resourcepack", "Bukkit", "map"}));
  EXPECT_EQ(proxy.Hits("classes"), 1);

  // The direct Classes call above did not fill the cache, so this look-up sends a request of its
  // own, the second.
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "Mods"), 6);
  EXPECT_EQ(proxy.Hits("classes"), 2);
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "texture-packs"), 12);
  EXPECT_EQ(proxy.Hits("classes"), 2) << "a cached type needs no request";
  // The fallback answers for a kind the proxy does not have; a type that is
  // no kind asks nothing.
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "map"), 17);
  EXPECT_EQ(proxy.Hits("classes"), 3);
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "datapack"), 0);
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "datapack"), 0);
  EXPECT_EQ(proxy.Hits("classes"), 5) << "a type the classes lack is read every time";
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "plugins"), 0);
  EXPECT_EQ(proxy.Hits("classes"), 5);

  // Each read renewed the cache: 599 s after the last one it still holds.
  clock.Advance(599s);
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "mod"), 6);
  EXPECT_EQ(proxy.Hits("classes"), 5);
  // Now 601 seconds have passed since the last read, just over the limit of 600.
  clock.Advance(2s);
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "mod"), 6);
  EXPECT_EQ(proxy.Hits("classes"), 6) << "an expired cache is read again";

  // An empty class list keeps the old map.
  proxy.Answer("classes", 200, R"({"items":[],"total":0})");
  // datapack is not in the cache, so this forces a read that returns the empty list; the look-up
  // after it shows that the earlier ids are still held.
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "datapack"), 0);
  EXPECT_EQ(proxy.Hits("classes"), 7);
  EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, "resourcepack"), 12);
  EXPECT_EQ(proxy.Hits("classes"), 7);

  // Without classes or cache only the fallback table is left.
  curseforge::resetCurseForgeClassIDCache();
  // The reset alone would lead to a new read, so the proxy has to fail as well before the fallback
  // table is the one source left.
  proxy.Answer("classes", 502, "upstream down");
  for (auto [type, id] : std::vector<std::pair<std::string, std::int64_t>>{
           {"mod", 6}, {"resourcepack", 12}, {"map", 17}, {"modpack", 4471}, {"shaderpack", 6552}, {"datapack", 0}}) {
    EXPECT_EQ(curseforge::resolveSearchClassID(ctx, &c, type), id) << type;
  }
  // No class id is given and none can be found for this type, so the call is refused before a
  // request is sent, as the zero hits confirm.
  auto cats = c.Categories(ctx, " datapack ", 0);
  ASSERT_FALSE(cats);
  EXPECT_EQ(cats.error().message(), R"(curseforge categories class_id is required for type "datapack")");
  EXPECT_EQ(proxy.Hits("categories"), 0);
  proxy.Answer("categories", 200, R"({"class_id":6,"type":"mod","items":[],"total":0})");
  // Works although the class list still fails, since the fallback table supplies 6 for mods, and
  // that id is what goes into the query.
  ASSERT_TRUE(c.Categories(ctx, "mod", 0));
  EXPECT_EQ(proxy.Queries("categories").back(), "classId=6&type=mod");
}

TEST(CurseForgeRecords, JoinCategoryIDs) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::string want;
  } cases[] = {{{5, 0, 5, 12, -3}, "5,12"}, {{}, ""}, {{0, -1}, ""}, {{12, 5, 12}, "12,5"}};
  // Ids keep the order in which they first appear and are not sorted: {12, 5, 12} gives "12,5".
  for (const auto& c : cases) EXPECT_EQ(curseforge::joinCategoryIDs(c.ids), c.want);
}

TEST(CurseForgeRecords, DependencyShapes) {
  // The wanted values stand for id, title, relation, description, icon and availability, in that
  // order. A zero id or blank text counts as missing and the next spelling is tried; the item's
  // own values come before those of the nested project, so id 3 wins over 9, while the blank
  // nested title gives way to "Nested".
  struct Case {
    std::string body;
    std::vector<curseforge::DependencyItem> want;
  } cases[] = {
      {R"([{"project_id":1,"title":"A","relation":"required","available":true}])", {{1, "A", "required", "", "", true}}},
      {R"({"items":[{"projectId":0,"mod_id":42,"name":"  X  ","dependency_type":"required"}]})",
       {{42, "X", "required", "", "", false}}},
      {R"({"items":[]})", {}},
      {R"([{"id":3,"project":{"project_id":9,"title":" ","name":"Nested","summary":"S","iconUrl":"I"},
           "description":"D","relation":" ","dependency_type":"optional"}])",
       {{3, "Nested", "optional", "D", "I", false}}},
      {R"([{"project":{"id":8,"icon_url":"P"},"iconUrl":" ","summary":"own"}])", {{8, "", "", "own", "P", false}}},
  };
  for (const auto& c : cases) {
    auto got = curseforge::decodeDependenciesResponse(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  // An object without items is read as a list, and that error stands; a
  // wrongly typed item fails the whole reply.
  auto noItems = curseforge::decodeDependenciesResponse(R"({"data":[]})");
  ASSERT_FALSE(noItems);
  std::vector<curseforge::DependencyItem> asList;
  // Decodes the same text straight into a list to get the expected message, so the test does not
  // repeat the JSON layer's wording.
  auto listErr = json::Unmarshal(R"({"data":[]})", asList);
  ASSERT_FALSE(listErr);
  EXPECT_EQ(noItems.error().message(), listErr.error().message());
  // An id written as text is not converted, even though many other differences in shape are
  // accepted.
  EXPECT_FALSE(curseforge::decodeDependenciesResponse(R"([{"project_id":"7"}])"));

  // Written back in the one shape.
  EXPECT_EQ(json::Marshal(curseforge::DependencyItem{42, "X", "required", "", "", true}),
            R"({"project_id":42,"title":"X","relation":"required","available":true})");
}

TEST_F(CurseForgeClient, DependenciesReplyThroughTheClient) {
  Client c = client();
  proxy.Answer("project/7/file/70/depend", 200, R"({"items":[{"mod_id":42,"name":"X"}]})");
  auto got = c.GetDependencies(ctx, 7, 70);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).ProjectID, 42);
  proxy.Answer("project/7/file/70/depend", 200, R"({"total":0})");
  auto bad = c.GetDependencies(ctx, 7, 70);
  ASSERT_FALSE(bad);
  // Through the client the decoding error gains the same prefix as any other reply that cannot be
  // parsed, so callers need not treat dependencies apart.
  EXPECT_TRUE(strings::HasPrefix(bad.error().message(), "parse curseforge proxy response: ")) << bad.error().message();
}

}  // namespace
}  // namespace kx::mine::modload::mods
