// The friends API client against a loopback fake of the maker's API: what
// each operation sends, how replies and refusals are judged, when the
// launcher token is refreshed, and that concurrent callers meeting a
// rejected token share one refresh against a server that rotates refresh
// tokens.
#include "backend/velkapi/friends/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "backend/velkapi_core/api_fixture.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi::friends {
namespace {

using namespace std::chrono_literals;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

class FriendsClient : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1", "R1"));
  }
  Context ctx = Context::Background();
};

template <class R>
Status ok(const R& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(FriendsClient, EveryOperationSendsItsRequest) {
  srv.HandlePrefix("", "/api/friends", [](const HttpRequest&, HttpResponseWriter& w) { w.Write(R"({"status":true})"); });
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"Search trims, limit kept", [&] { return ok(Search(ctx, "  bob ", 7)); }, "POST", "/api/friends/search",
       R"({"query":"bob","limit":7})"},
      {"Search limit 0 left out", [&] { return ok(Search(ctx, "bob", 0)); }, "POST", "/api/friends/search",
       R"({"query":"bob"})"},
      {"SendRequest", [&] { return ok(SendRequest(ctx, 42)); }, "POST", "/api/friends/request", R"({"public_id":42})"},
      {"AcceptRequest", [&] { return ok(AcceptRequest(ctx, 5)); }, "POST", "/api/friends/request/accept",
       R"({"request_id":5})"},
      {"DeclineRequest", [&] { return ok(DeclineRequest(ctx, 6)); }, "POST", "/api/friends/request/decline",
       R"({"request_id":6})"},
      {"CancelRequest", [&] { return ok(CancelRequest(ctx, 7)); }, "POST", "/api/friends/request/cancel",
       R"({"request_id":7})"},
      {"InviteGame", [&] { return ok(InviteGame(ctx, 3, " s-1 ")); }, "POST", "/api/friends/invite-game",
       R"({"friend_user_id":3,"session_id":"s-1"})"},
      {"InviteGame blank session left out", [&] { return ok(InviteGame(ctx, 3, "  ")); }, "POST",
       "/api/friends/invite-game", R"({"friend_user_id":3})"},
      {"AcceptGameInvite", [&] { return ok(AcceptGameInvite(ctx, 9, "s")); }, "POST",
       "/api/friends/invite-game/accept", R"({"host_user_id":9,"session_id":"s"})"},
      {"DeclineGameInvite blank session", [&] { return ok(DeclineGameInvite(ctx, 9, "")); }, "POST",
       "/api/friends/invite-game/decline", R"({"host_user_id":9})"},
      {"ListFriends", [&] { return ok(ListFriends(ctx)); }, "GET", "/api/friends", ""},
      {"ListFriendsRaw", [&] { return ok(ListFriendsRaw(ctx)); }, "GET", "/api/friends", ""},
      {"GetRequestsRaw", [&] { return ok(GetRequestsRaw(ctx)); }, "GET", "/api/friends/requests", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = srv.Requests().size();
    ASSERT_TRUE(c.call()) << c.name;
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const HttpRequest& r = reqs.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer L1");
    EXPECT_EQ(r.header.Get("Accept"), "application/json");
    EXPECT_EQ(r.header.Has("Content-Type"), !c.body.empty());
    if (!c.body.empty()) {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    }
    // Only the bearer: none of the backend transport's client headers.
    EXPECT_FALSE(r.header.Has("X-Device-Id"));
    EXPECT_FALSE(r.header.Has("X-Client-Kind"));
  }
}

TEST_F(FriendsClient, RepliesDecodeAndEncodeWithTheirKeys) {
  srv.Reply("POST", "/api/friends/invite-game/accept", 200,
            R"({"status":true,"session_id":"s9","from_user":{"login":"ann","id":4},"play_in":{},"extra":1})");
  srv.Reply("GET", "/api/friends", 200,
            R"({"status":true,"friends":[{"user_id":2,"login":"b","public_id":8,"has_license":true,)"
            R"("play_in":{"server_name":"X"}},{"user_id":3,"login":"c","public_id":0,"has_license":false}],"more":[1]})");
  auto inv = AcceptGameInvite(ctx, 1, "s");
  ASSERT_TRUE(inv) << inv.error().what();
  EXPECT_EQ(json::Marshal(*inv), R"({"status":true,"session_id":"s9","from_user":{"id":4,"login":"ann"}})");
  auto list = ListFriends(ctx);
  ASSERT_TRUE(list) << list.error().what();
  EXPECT_EQ(json::Marshal(*list),
            R"({"status":true,"friends":[{"user_id":2,"login":"b","public_id":8,"has_license":true,)"
            R"("play_in":{"server_name":"X"}},{"user_id":3,"login":"c","public_id":0,"has_license":false}]})");
  auto raw = ListFriendsRaw(ctx);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find(R"("more":[1])"), std::string::npos) << "the raw reply is handed on whole";
}

class FriendsClientEdges : public FriendsClient {
 public:
  using APIFixture::GrantRefresh;
  using APIFixture::Script;
  kx::testing::HttpServer& server() { return srv; }
};

struct EdgeCase {
  std::string name;
  std::function<void(FriendsClientEdges&)> fake;  // routes of the fake for this case
  velkapi::auth::Session session;
  std::function<Status(const Context&)> call;
  std::string wantErr;  // empty: success; else the error text must start with it
  int wantCalls;        // requests to the call's path
  int wantRefreshes;
  std::string path = "/api/friends/request";
};

TEST_F(FriendsClientEdges, Table) {
  auto sendReq = [](const Context& c) { return ok(SendRequest(c, 1)); };
  auto reply = [](int code, std::string body) {
    return [code, body](FriendsClientEdges& f) {
      f.Script("POST", "/api/friends/request", {{code, body}});
    };
  };
  const std::string big = R"({"status":true,"message":")" + std::string(5 << 20, 'a') + R"("})";
  const std::vector<EdgeCase> cases = {
      {"blank search sends nothing", nullptr, SignedIn("L1", "R1"),
       [](const Context& c) -> Status {
         auto r = Search(c, " \t ", 10);
         if (!r) return Fail(r.error());
         if (!r->status || !r->items.empty()) return Fail(Error("not {status true, no items}"));
         return Ok();
       },
       "", 0, 0, "/api/friends/search"},
      {"ok true wins over status false", reply(200, R"({"ok":true,"status":false})"), SignedIn("L1", "R1"), sendReq,
       "", 1, 0},
      {"status false without a text", reply(200, R"({"status":false})"), SignedIn("L1", "R1"), sendReq,
       "velkapi error: unknown error", 1, 0},
      {"ok false, padded message", reply(200, R"({"ok":false,"status":true,"message":"  nope  "})"),
       SignedIn("L1", "R1"), sendReq, "velkapi error: nope", 1, 0},
      {"status false with error text", reply(200, R"({"status":false,"error":" busy "})"), SignedIn("L1", "R1"),
       sendReq, "velkapi error: busy", 1, 0},
      {"neither key is no refusal", reply(200, R"({"request_id":4})"), SignedIn("L1", "R1"), sendReq, "", 1, 0},
      {"invalid token in a 2xx body refreshes nothing",
       reply(200, R"({"status":false,"message":"invalid token"})"), SignedIn("L1", "R1"), sendReq,
       "velkapi error: invalid token", 1, 0},
      {"401 without refresh token", reply(401, "denied"), SignedIn("L1", ""), sendReq, "POST http://", 1, 0},
      {"403 after a refresh is returned as is",
       [](FriendsClientEdges& e) {
         e.Script("POST", "/api/friends/request", {{401, "old"}, {403, "still no"}});
         e.GrantRefresh("L2");
       },
       SignedIn("L1", "R1"), sendReq, "POST http://", 2, 1},
      {"refused refresh returns the first failure",
       [](FriendsClientEdges& e) {
         e.Script("POST", "/api/friends/request", {{401, "first"}});
         e.server().Reply("POST", "/user/refresh/launcher", 500, "down");
       },
       SignedIn("L1", "R1"), sendReq, "POST http://", 1, 1},
      {"500 is not retried", reply(500, "boom"), SignedIn("L1", "R1"), sendReq, "POST http://", 1, 0},
      {"503 is not retried", reply(503, "later"), SignedIn("L1", "R1"), sendReq, "POST http://", 1, 0},
      {"2xx body over 4 MiB", reply(200, big), SignedIn("L1", "R1"), sendReq, "decode json: ", 1, 0},
      {"raw call, invalid body",
       [](FriendsClientEdges& e) { e.server().Reply("GET", "/api/friends", 200, "{nope"); },
       SignedIn("L1", "R1"), [](const Context& c) { return ok(ListFriendsRaw(c)); }, "decode json: ", 1, 0,
       "/api/friends"},
      {"raw call, empty body",
       [](FriendsClientEdges& e) {
         e.server().Reply("GET", "/api/friends/requests", 200, "");
       },
       SignedIn("L1", "R1"), [](const Context& c) { return ok(GetRequestsRaw(c)); }, "decode json: ", 1, 0,
       "/api/friends/requests"},
      {"no token at all", nullptr, SignedIn("", "R1"), sendReq, "empty launcher bearer token (not authorized)", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls = srv.Hits(c.path), refreshes = srv.Hits("/user/refresh/launcher");
    StoreSession(c.session);
    if (c.fake) c.fake(*this);
    Status st = c.call(ctx);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(std::string(st.error().what()).starts_with(c.wantErr)) << st.error().what();
    }
    EXPECT_EQ(srv.Hits(c.path) - calls, c.wantCalls);
    EXPECT_EQ(srv.Hits("/user/refresh/launcher") - refreshes, c.wantRefreshes);
  }
}

TEST_F(FriendsClient, HTTPFailureCarriesMethodURLStatusAndBody) {
  Script("POST", "/api/friends/request/accept", {{500, "  boom \n"}});
  auto r = AcceptRequest(ctx, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().what()),
            Sprintf("POST %s http 500: boom", srv.url("/api/friends/request/accept")));
}

TEST_F(FriendsClient, RefreshRetriesOnceWithTheNewTokenAndStoresIt) {
  Script("POST", "/api/friends/request", {{401, "expired"}, {200, R"({"status":true,"request_id":12})"}});
  GrantRefresh("L2", "R2");
  auto r = SendRequest(ctx, 5);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->request_id, 12);
  auto reqs = RequestsTo("/api/friends/request");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer L1");
  EXPECT_EQ(reqs[1].header.Get("Authorization"), "Bearer L2");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(RequestsTo("/user/refresh/launcher").at(0).header.Get("Authorization"), "Bearer R1");
  EXPECT_EQ(StoredSession().LauncherToken, "L2");
  EXPECT_EQ(StoredSession().RefreshToken, "R2");
}

// The server accepts only its newest launcher token and only its newest
// refresh token; a spent refresh token gets 401.
TEST_F(FriendsClient, ConcurrentRejectionsShareOneRefresh) {
  constexpr int kCalls = 8;
  struct Rotating {
    std::mutex mu;
    std::condition_variable cv;
    int gen = 0;
    int rejected = 0;
  };
  auto st = std::make_shared<Rotating>();
  StoreSession(SignedIn("stale", "R0"));
  srv.Handle("GET", "/api/friends", [st](const HttpRequest& r, HttpResponseWriter& w) {
    std::lock_guard lk(st->mu);
    if (r.header.Get("Authorization") != Sprintf("Bearer L%d", st->gen) || st->gen == 0) {
      ++st->rejected;
      st->cv.notify_all();
      w.WriteHeader(401);
      w.Write("invalid token");
      return;
    }
    w.Write(R"({"status":true,"friends":[{"user_id":1,"login":"a","public_id":1,"has_license":false}]})");
  });
  srv.Handle("POST", "/user/refresh/launcher", [st](const HttpRequest& r, HttpResponseWriter& w) {
    std::unique_lock lk(st->mu);
    // Every call has met its 401 before the first refresh is answered.
    st->cv.wait_for(lk, 20s, [&] { return st->rejected >= kCalls; });
    if (r.header.Get("Authorization") != Sprintf("Bearer R%d", st->gen)) {
      w.WriteHeader(401);
      w.Write(R"({"status":false,"message":"refresh token spent"})");
      return;
    }
    ++st->gen;
    w.Write(Sprintf(R"({"status":true,"LauncherToken":"L%d","RefreshToken":"R%d"})", st->gen, st->gen));
  });

  std::vector<Result<FriendsListResponse>> results(kCalls, Fail(Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { results[i] = ListFriends(ctx); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().what();
    EXPECT_EQ(results[i]->friends.size(), 1u);
  }
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  EXPECT_EQ(srv.Hits("/api/friends"), 2 * kCalls);
  EXPECT_EQ(StoredSession().LauncherToken, "L1");
  EXPECT_EQ(StoredSession().RefreshToken, "R1");
}

}  // namespace
}  // namespace kx::velkapi::friends
