// The request core against the fake API server: refusal envelopes, the
// one refresh after a rejected token, whole replies only, and the upload
// paths and their long time-out.
#include <future>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/modpacks/fixture.h"

namespace kx::velkapi::modpacks {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

// Requests go out through doRequestBytes or DownloadByURL, and each result is checked together
// with what the server recorded. Get builds a plan from a path and the authentication flag and
// leaves the method at its default, GET; StatusOf pulls the HTTP status back out of an error.
// Tests about tokens store a session first, send the request, then read the store again to see
// what a refresh changed. Recorded requests and hit counts add up through a test, so a later count
// includes the earlier requests to that path. The path rules are checked without any server.
class CatalogCore : public testing::CatalogFixture {
 protected:
  Result<std::string> Get(std::string path, bool authenticated) {
    RequestPlan plan;
    plan.authenticated = authenticated;
    plan.path = std::move(path);
    return doRequestBytes(ctx, plan);
  }
  // Gives 0 when the error carries no HTTPError, as with a refusal envelope or a broken
  // connection, so a comparison with 401 or 403 cannot match by accident.
  static int StatusOf(const Error& e) {
    auto* h = As<HTTPError>(e);
    return h ? h->StatusCode : 0;
  }
};

TEST_F(CatalogCore, RefusalEnvelopes) {
  // The table fixes what counts as a refusal. An object with ok true passes although its status is
  // false, and ok false refuses although status is true. A status that is a string, an array
  // around the object, or text before the object all pass. The reason is taken from message before
  // error and trimmed, so " m " becomes "velkapi error: m"; with neither present it reads "unknown
  // error".
  const struct {
    const char* body;
    const char* error;  // nullptr: success
  } cases[] = {
      {R"({"ok":true,"status":false})", nullptr},
      {R"({"status":false})", "velkapi error: unknown error"},
      {R"({"status":"error"})", nullptr},
      {R"([{"status":false}])", nullptr},
      {R"(PK\u0003 {"status":false})", nullptr},
      {R"( {"ok":false,"status":true,"message":" m ","error":"e"})", "velkapi error: m"},
      {R"({"status":false,"error":" e "})", "velkapi error: e"},
      {R"({"status":true})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    srv.Reply("GET", "/x", 200, c.body);
    auto r = Get("/x", false);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      // A body that is no refusal comes back byte for byte, with nothing parsed out or trimmed.
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(CatalogCore, HeadersAndURL) {
  StoreSession(SignedIn("L1"));
  srv.Reply("POST", "/a/b%2Fc", 200, "{}");
  RequestPlan plan;
  plan.authenticated = true;
  plan.method = "POST";
  // The leading space is trimmed and the missing slash added, while %2F must survive as it is:
  // decoded, it would turn the path into /a/b/c, another route.
  plan.path = " a/b%2Fc";
  http::Values q{{"z", "1"}, {"a", "x y"}};
  // The plan holds a pointer, so q has to outlive the call. Keys are sorted when encoded and a
  // space becomes a plus: z=1 and a="x y" arrive as a=x+y&z=1.
  plan.query = &q;
  plan.body = "payload";
  plan.contentType = " text/plain ";
  ASSERT_TRUE(doRequestBytes(ctx, plan));
  auto reqs = RequestsTo("/a/b%2Fc");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "a=x+y&z=1");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer L1");
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json, application/octet-stream");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].body, "payload");

  // Anonymous requests carry no token; an unsigned session fails early.
  srv.Reply("GET", "/anon", 200, "{}");
  ASSERT_TRUE(Get("/anon", false));
  EXPECT_FALSE(RequestsTo("/anon")[0].header.Has("Authorization"));
  // An empty session has no launcher token, so an authenticated request fails before it is sent.
  // The hit count of 1 below is still the anonymous request from above.
  StoreSession({});
  auto none = Get("/anon", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "empty launcher bearer token (not authorized)");
  EXPECT_EQ(RequestsTo("/anon").size(), 1u);
}

TEST_F(CatalogCore, RejectedTokens) {
  // The refresh is made available from the start. A count of 0 further down therefore means that
  // no refresh was tried, not that one was tried and failed.
  GrantRefresh("L2", "R2");
  // Anonymous: no refresh.
  srv.Reply("GET", "/anon", 401, "no");
  auto anon = Get("/anon", false);
  ASSERT_FALSE(anon);
  EXPECT_EQ(StatusOf(anon.error()), 401);
  // Signed in without a refresh token: no refresh.
  StoreSession(SignedIn("L1"));
  auto noRefresh = Get("/anon", true);
  ASSERT_FALSE(noRefresh);
  EXPECT_EQ(StatusOf(noRefresh.error()), 401);
  // A refusal envelope never refreshes, whatever it says.
  StoreSession(SignedIn("L1", "R1"));
  // This session could refresh, and the message even speaks of an expired token. The HTTP status
  // is 200, though, and a refresh is driven by the status, not by the wording.
  srv.Reply("GET", "/refused", 200, R"({"status":false,"message":"token expired"})");
  auto refused = Get("/refused", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "velkapi error: token expired");
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 0);

  // 401, refresh, then 403: that 403 is the answer, with no second refresh;
  // the new tokens are stored all the same.
  Script("GET", "/twice", {{401, "first"}, {403, "second"}});
  auto twice = Get("/twice", true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(StatusOf(twice.error()), 403);
  // The error text is built from method, full URL, status and body, here those of the second
  // reply.
  EXPECT_EQ(twice.error().message(), "GET " + srv.url("/twice") + " http 403: second");
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  auto reqs = RequestsTo("/twice");
  ASSERT_EQ(reqs.size(), 2u);
  // Three tokens show the path of the call: L1 on the first try, R1 on the refresh request itself,
  // and L2, the one just granted, on the repeat.
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer L1");
  EXPECT_EQ(reqs[1].header.Get("Authorization"), "Bearer L2");
  EXPECT_EQ(RequestsTo("/user/refresh/launcher")[0].header.Get("Authorization"), "Bearer R1");
  EXPECT_EQ(StoredSession().LauncherToken, "L2");
  EXPECT_EQ(StoredSession().RefreshToken, "R2");

  // A refused refresh gives back the first 401.
  StoreSession(SignedIn("L1", "R1"));
  // The refresh now answers HTTP 200 with a refusal envelope, which has to count as a failed
  // refresh. The 200 scripted second for /gone would come back if the request were repeated
  // anyway.
  srv.Reply("POST", "/user/refresh/launcher", 200, R"({"status":false})");
  Script("GET", "/gone", {{401, "first"}, {200, "never"}});
  auto gone = Get("/gone", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "GET " + srv.url("/gone") + " http 401: first");
  EXPECT_EQ(RequestsTo("/gone").size(), 1u);
  // A failed refresh leaves the stored tokens alone, so the session is not lost.
  EXPECT_EQ(StoredSession().LauncherToken, "L1");

  // The short text of an empty body.
  srv.Reply("GET", "/missing", 404, "");
  auto missing = Get("/missing", false);
  ASSERT_FALSE(missing);
  // With an empty body the text ends after the status, without the colon that otherwise leads to
  // the body.
  EXPECT_EQ(missing.error().message(), "GET " + srv.url("/missing") + " http 404");
  ASSERT_NE(As<HTTPError>(missing.error()), nullptr);
  EXPECT_EQ(As<HTTPError>(missing.error())->Body, "");
}

TEST_F(CatalogCore, RefreshReadsTheSessionAsItIsNow) {
  // The server holds each first request until the test has changed the
  // stored session, then rejects its token.
  for (const bool signOut : {true, false}) {
    SCOPED_TRACE(signOut ? "signed out meanwhile" : "newer token meanwhile");
    StoreSession(SignedIn("L1", "R1"));
    // L9 and R9 stand ready as bait: a needless refresh would show as a hit on the refresh route,
    // and as L9 in the retry or in the store.
    GrantRefresh("L9", "R9");
    auto changed = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the handler, which keeps the shared state alive on its
    // own and may wait on it from another thread.
    auto go = changed->get_future().share();
    srv.Handle("GET", "/slow", [go](const HttpRequest& r, HttpResponseWriter& w) {
      // Just the old token is held back and rejected. A repeat with any other token is answered at
      // once and echoes the header it came with.
      if (r.header.Get("Authorization") == "Bearer L1") {
        go.wait();
        w.WriteHeader(401);
        w.Write("stale");
        return;
      }
      w.Write("fresh:" + r.header.Get("Authorization"));
    });
    // The second round runs on the same server, so requests to /slow from the first round are
    // subtracted.
    const int before = static_cast<int>(RequestsTo("/slow").size());
    // Counted before the request starts: counted after, it may already
    // include the request, and the wait would be for one that never comes.
    const size_t seen = srv.Requests().size();
    auto pending = std::async(std::launch::async, [&] { return Get("/slow", true); });
    ASSERT_TRUE(srv.WaitForRequests(seen + 1));
    if (signOut) {
      velkapi::auth::microsoft::ClearVelkAPITokens();
    } else {
      auto s = StoredSession();
      // Just the launcher token changes; R1 stays in place. A refresh would still be possible, but
      // the newer token makes it unnecessary.
      s.LauncherToken = "L2";
      StoreSession(s);
    }
    // The session has to be changed before this point, because the 401 goes out as soon as the
    // promise is set. It also has to come before get(), which would otherwise wait for a handler
    // that is itself waiting.
    changed->set_value();
    auto r = pending.get();
    EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 0);
    if (signOut) {
      ASSERT_FALSE(r);
      EXPECT_EQ(StatusOf(r.error()), 401);
      EXPECT_EQ(StoredSession().LauncherToken, "");
      EXPECT_EQ(StoredSession().RefreshToken, "");
      // Signed out, there is no token to repeat with, so the first 401 stands and the server sees
      // one request in this round.
      EXPECT_EQ(static_cast<int>(RequestsTo("/slow").size()), before + 1);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, "fresh:Bearer L2");
      EXPECT_EQ(StoredSession().LauncherToken, "L2");
    }
  }
}

TEST_F(CatalogCore, RefreshWritesOnlyTheTokens) {
  auto s = SignedIn("L1", "R1");
  s.Username = "steve";
  s.UUID = "u-1";
  StoreSession(s);
  GrantRefresh("L2", "R2");
  // The user name changes while the request runs; the refresh keeps it.
  srv.Handle("GET", "/t", [](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.header.Get("Authorization") == "Bearer L1") {
      // The change is stored before the 401 is sent, so it falls between the client's first read
      // of the session and its refresh. Writing back a copy taken at the start would bring "steve"
      // back.
      auto now = StoredSession();
      now.Username = "alex";
      StoreSession(now);
      w.WriteHeader(401);
      return;
    }
    w.Write("ok");
  });
  auto r = Get("/t", true);
  ASSERT_TRUE(r) << r.error().message();
  auto stored = StoredSession();
  EXPECT_EQ(stored.LauncherToken, "L2");
  EXPECT_EQ(stored.RefreshToken, "R2");
  EXPECT_EQ(stored.Username, "alex");
  EXPECT_EQ(stored.UUID, "u-1");
}

TEST_F(CatalogCore, WholeRepliesOnly) {
  // Past the cap: a clear failure, not a cut body.
  srv.Handle("GET", "/huge", [](const HttpRequest&, HttpResponseWriter& w) {
    // One byte more than the cap is announced, 67108865 in total, and the body really has that
    // length.
    w.Header().Set("Content-Length", std::to_string(kMaxReplyBytes + 1));
    std::string block(1 << 20, 'x');
    for (std::int64_t sent = 0; sent <= kMaxReplyBytes; sent += static_cast<std::int64_t>(block.size())) {
      // The last block is cut to fit. After 64 blocks of 1 MiB, sent equals the cap, so the loop
      // runs once more with n = 1.
      const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), kMaxReplyBytes + 1 - sent);
      w.Write(std::string_view(block).substr(0, static_cast<size_t>(n)));
      // A failed flush means the client is no longer reading, which is expected once it has
      // refused the reply.
      if (!w.Flush()) return;
    }
  });
  auto huge = Get("/huge", false);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("reply is larger than 67108864 bytes"), std::string::npos)
      << huge.error().message();
  EXPECT_TRUE(Is(huge.error(), http::ErrBodyTooLarge()));

  // Exactly at the cap is whole.
  srv.Handle("GET", "/full", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write(std::string(static_cast<size_t>(kMaxReplyBytes), 'y'));
  });
  auto full = Get("/full", false);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), static_cast<size_t>(kMaxReplyBytes));

  // The connection cut mid-body fails the request.
  srv.Handle("GET", "/cut", [](const HttpRequest&, HttpResponseWriter& w) {
    // 100 bytes are promised and 10 are sent before the connection closes. The status was 200, so
    // the failure must not look like an HTTPError.
    w.Header().Set("Content-Length", "100");
    w.Write(R"([{"id":1},)");
    w.CloseConnection();
  });
  auto cut = Get("/cut", false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(As<HTTPError>(cut.error()), nullptr);
}

TEST(CatalogPaths, UploadServicePaths) {
  // Surrounding blanks, a missing leading slash and a trailing slash after logo make no
  // difference. Whole segments have to match, so logos is no logo path, and neither is a path with
  // /api in front. /modpacks/publish alone is not a publish call; something must follow it.
  const struct {
    const char* path;
    bool publish, logo;
  } cases[] = {
      {"/modpacks/publish/init", true, false},
      {" modpacks/publish/upload/chunk", true, false},
      {"/modpacks/publish", false, false},
      {"/modpacks/logo", false, true},
      {"/modpacks/abc/logo", false, true},
      {"modpacks/abc/logo/", false, true},
      {"/api/modpacks/abc/logo", false, false},
      {"/modpacks/abc/content-image", false, false},
      {"/modpacks/abc/logos", false, false},
      {"", false, false},
      {"   ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isPublishAPIPath(c.path), c.publish);
    EXPECT_EQ(isPublishLogoPath(c.path), c.logo);
    EXPECT_EQ(usesPublishUploadOrigin(c.path), c.publish || c.logo);
  }
}

TEST_F(CatalogCore, UploadHostsGetTheLongTimeOut) {
  // Shrunk: a reply that takes 1 s passes the upload limit (30 s) but not
  // the ordinary one (100 ms).
  SetTimings({.request = std::chrono::milliseconds(100), .upload = std::chrono::seconds(30)});
  // The capitals check that the host is matched without regard to case. The reference stays good
  // after the next Add, since the nodes are held by pointer.
  auto& node = net->Add("FILES.UPLOAD.example");
  net->Add("files.example");
  for (size_t i = 0; i < 2; ++i) {
    net->Srv(i).Handle("GET", "/f", [](const HttpRequest&, HttpResponseWriter& w) {
      if (!w.Sleep(std::chrono::seconds(1))) return;
      w.Write("slow");
    });
  }
  auto up = DownloadByURL(ctx, "https://FILES.UPLOAD.example/f");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, "slow");
  EXPECT_EQ(node.Hits("/f"), 1);
  auto plain = DownloadByURL(ctx, "https://files.example/f");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(http::IsTimeout(plain.error())) << plain.error().message();
  // A URL that cannot be parsed gets the ordinary limit rather than an error.
  EXPECT_EQ(httpTimeoutForURL("::not a url"), std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace kx::velkapi::modpacks
