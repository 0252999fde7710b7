// The page-bound friends service through the shell's registry: friend
// operations against a loopback fake of the maker's API, each under its own
// limit; listeners of the shared API WebSocket against a realtime fake,
// with the page events they emit; and the frame normalisation.
#include "backend/server/friends/service.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "backend/server/friends/friends_fake.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"
#include "service_bindings.h"
#include "support/shared_ws_exit.h"
#include "webview/harness.h"

namespace kx::server::friends {
namespace {

using namespace std::chrono_literals;
using json::Value;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using webview::testing::WaitUntil;

// Page events of one window: the shell's emitter without a window.
class Heard {
 public:
  // The returned function captures this, so a Heard must outlive the service that emits into it;
  // the tests declare it before the Bound and it is therefore destroyed after it. The emitter runs
  // on whatever thread the service emits from, which is why the list is guarded by mu_.
  EmitFn Emitter() {
    return [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu_);
      // Payloads are kept parsed, so the tests compare JSON values and not the service's spelling
      // of them.
      all_.emplace_back(name, Value::parse(payload));
      cv_.notify_all();
    };
  }
  // Returns a copy in the order of arrival, so a caller can walk it while further events are being
  // added.
  std::vector<Value> Named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<Value> out;
    for (auto& [n, v] : all_)
      if (n == name) out.push_back(v);
    return out;
  }
  // The first payload of name that satisfies pred, waited for.
  std::optional<Value> Wait(const std::string& name, const std::function<bool(const Value&)>& pred = nullptr) {
    std::unique_lock lk(mu_);
    std::optional<Value> found;
    // The whole history is scanned again on each wake, starting before the first wait, so an event
    // that came before the call counts too. To wait for a second event of the same name, pass a
    // pred that tells it apart or compare counts. pred runs with mu_ held and must not call back
    // into this object. After 30 s without a match the result is nullopt.
    cv_.wait_for(lk, 30s, [&] {
      for (auto& [n, v] : all_)
        if (n == name && (!pred || pred(v))) {
          found = v;
          return true;
        }
      return false;
    });
    return found;
  }
  // One entry per event in arrival order, repeats included, so an index into this list serves as a
  // position in the event log.
  std::vector<std::string> Names() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [n, v] : all_) out.push_back(n);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Value>> all_;
};

// A service bound in a registry as the shell binds it.
struct Bound {
  // The registry is handed a plain pointer while Bound keeps the ownership. svc is declared after
  // bindings and so goes first on destruction; a new Call must not be made once svc has been
  // reset.
  explicit Bound(ServiceOptions o) : svc(std::make_unique<Service>(std::move(o))) {
    launcher::bindFriends(bindings, svc.get());
  }
  // args is a JSON array of the positional arguments, as in [3, "s-9"], and the result is the JSON
  // text the page would get. Going through the registry also covers the decoding of arguments.
  Result<std::string> Call(std::string_view method, std::string_view args = "[]") {
    return bindings.Call("friends", "Service", method, args);
  }
  webview::Bindings bindings;
  std::unique_ptr<Service> svc;
};

// The stored session carries the token L1, which the operations are expected to send as "Bearer
// L1".
class FriendsService : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
  }
};

TEST_F(FriendsService, OperationsThroughTheRegistry) {
  // One handler serves the whole prefix and compares full paths; accept, decline and cancel of a
  // request fall through to the last reply. The "extra" key in the first reply is there to show
  // that SendRequest passes on just the keys its record knows.
  srv.HandlePrefix("", "/api/friends", [](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.path == "/api/friends/request") return w.Write(R"({"status":true,"request_id":77,"extra":1})");
    if (r.path == "/api/friends/invite-game") return w.Write(R"({"status":true,"session_id":"s-9"})");
    if (r.path == "/api/friends/invite-game/accept")
      return w.Write(R"({"status":true,"session_id":"s-9","from_user":{"id":3,"login":"ann"}})");
    if (r.path == "/api/friends/search")
      return w.Write(R"({"status":true,"items":[{"user_id":1,"login":"bob","public_id":5,"has_license":true,)"
                     R"("is_friend":false}]})");
    if (r.path == "/api/friends/requests") return w.Write(R"([{"id":1,"from":"ann"}])");
    if (r.path == "/api/friends")
      return w.Write(R"({"status":true,"friends":[{"user_id":2,"login":"cy"}],"online_count":1,"groups":[]})");
    w.Write(R"({"status":true,"message":""})");
  });
  // No emitter, no socket and no Startup: the friend operations have to work before a window has
  // started.
  Bound b({});
  struct Case {
    std::string method, args;
    std::string want;  // the JSON the page receives
    std::string path, body;
  };
  // An empty path means the call is answered without a request. The first Search shows two rules
  // at once: " bob " is trimmed, and the limit 0 is left out, so the body is just {"query":"bob"}.
  // A blank query returns {"status":true} locally. InviteGame likewise leaves out an empty session
  // id, and AcceptGameInvite trims " s-9 " to "s-9".
  const std::vector<Case> cases = {
      {"Search", R"([" bob ", 0])",
       R"({"status":true,"items":[{"user_id":1,"login":"bob","public_id":5,"has_license":true,"is_friend":false}]})",
       "/api/friends/search", R"({"query":"bob"})"},
      {"Search", R"(["  ", 5])", R"({"status":true})", "", ""},
      {"SendRequest", "[42]", R"({"status":true,"request_id":77})", "/api/friends/request", R"({"public_id":42})"},
      {"AcceptRequest", "[5]", R"({"status":true})", "/api/friends/request/accept", R"({"request_id":5})"},
      {"DeclineRequest", "[6]", R"({"status":true})", "/api/friends/request/decline", R"({"request_id":6})"},
      {"CancelRequest", "[7]", R"({"status":true})", "/api/friends/request/cancel", R"({"request_id":7})"},
      {"InviteGame", R"([3, ""])", R"({"status":true,"session_id":"s-9"})", "/api/friends/invite-game",
       R"({"friend_user_id":3})"},
      {"AcceptGameInvite", R"([3, " s-9 "])", R"({"status":true,"session_id":"s-9","from_user":{"id":3,"login":"ann"}})",
       "/api/friends/invite-game/accept", R"({"host_user_id":3,"session_id":"s-9"})"},
      {"DeclineGameInvite", R"([3, "s-9"])", R"({"status":true})", "/api/friends/invite-game/decline",
       R"({"host_user_id":3,"session_id":"s-9"})"},
      // The raw replies reach the page whole, keys no record knows included.
      {"GetRequests", "[]", R"([{"id":1,"from":"ann"}])", "/api/friends/requests", ""},
      {"ListFriends", "[]", R"({"status":true,"friends":[{"user_id":2,"login":"cy"}],"online_count":1,"groups":[]})",
       "/api/friends", ""},
      {"StartAFKReporter", "[null]", "null", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    // The fake's log grows over the cases, so each case is judged by the growth since this count:
    // none for a local answer, exactly one otherwise.
    const size_t before = srv.Requests().size();
    auto r = b.Call(c.method, c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Value::parse(*r), Value::parse(c.want)) << *r;
    auto reqs = srv.Requests();
    if (c.path.empty()) {
      EXPECT_EQ(reqs.size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().path, c.path);
    // The body is compared as text, unlike the reply, so a reordered key or an added empty field
    // fails here.
    EXPECT_EQ(reqs.back().body, c.body);
    EXPECT_EQ(reqs.back().header.Get("Authorization"), "Bearer L1");
  }
}

TEST_F(FriendsService, FailuresAsThePageSeesThem) {
  // A reply with HTTP 200 still fails the call when "ok" or "status" is false. Its message is
  // trimmed before it goes into the error, and without a message the text becomes "unknown error".
  srv.Reply("POST", "/api/friends/request", 200, R"({"ok":false,"message":"  already friends "})");
  srv.Reply("POST", "/api/friends/request/accept", 200, R"({"status":false})");
  srv.Reply("GET", "/api/friends/requests", 200, "not json");
  srv.Reply("GET", "/api/friends", 503, "later");
  Bound b({});
  struct Case {
    std::string method, args, error;
  };
  // The errors are matched as prefixes, because the decoding errors go on with detail that the
  // test leaves open. The last case fails while the registry decodes "x" as a number; arguments
  // are counted from 1 in that text.
  const std::vector<Case> cases = {
      {"SendRequest", "[1]", "velkapi error: already friends"},
      {"AcceptRequest", "[1]", "velkapi error: unknown error"},
      {"GetRequests", "[]", "decode json: "},
      {"ListFriends", "[]", "GET " + srv.url() + "/api/friends http 503: later"},
      {"SendRequest", R"(["x"])", "argument 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = b.Call(c.method, c.args);
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  EXPECT_EQ(srv.Hits("/api/friends"), 1) << "a 503 is not retried";
}

TEST_F(FriendsService, AnUnansweredOperationEndsAtItsOwnLimit) {
  srv.Hang("GET", "/api/friends");
  srv.Hang("POST", "/api/friends/search");
  // The window's context has ended: the operations do not depend on it.
  auto [window, closeWindow] = WithCancel(Context::Background());
  // Ended before Startup sees it. If an operation derived its context from the window's, it would
  // fail at once with a cancellation and miss both the deadline error and the 300 ms lower bound
  // below.
  closeWindow();
  for (const auto& [method, args] : std::vector<std::pair<std::string, std::string>>{{"ListFriends", "[]"},
                                                                                     {"Search", R"(["bob", 2])"}}) {
    SCOPED_TRACE(method);
    // Just the limit of an operation is shortened; a fresh service per method keeps the two
    // measurements apart.
    Bound b({.timings = {.call = 300ms}});
    b.svc->Startup(window);
    const auto t0 = SteadyClock::now();
    auto r = b.Call(method, args);
    const auto took = SteadyClock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().message();
    // The lower bound rules out an early failure that merely looks like a timeout; the upper one
    // shows which limit ended the call.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s) << "the limit, not the client's 25 s";
  }
}

TEST(FriendsServiceData, DecodeJSONAny) {
  // Empty input gives null, valid JSON gives its value whatever its kind, and other text comes
  // back as a trimmed string. So "12" becomes the number 12, while "  not json \n" becomes "not
  // json".
  const std::vector<std::pair<std::string, Value>> cases = {
      {"", nullptr},
      {R"({"a":[1,2.5,"x",true,null]})", Value::parse(R"({"a":[1,2.5,"x",true,null]})")},
      {"[]", Value::array()},
      {"  \"s\" ", "s"},
      {"12", 12},
      {"  not json \n", "not json"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(decodeJSONAny(raw), want) << raw;
}

TEST(FriendsServiceData, NormalizeWSData) {
  struct Case {
    std::string name, frame, want;
  };
  // Only frames whose trimmed type is friend_playin_updated are changed. Without a data object,
  // data becomes a plain copy of event. With one, a login or avatar that is missing, blank or not
  // a string is filled from event, trimmed: {"login":"  "} with event login " ann " gives "ann". A
  // blank avatar in event adds no key, the event itself stays as sent, and type keeps its spaces.
  const std::vector<Case> cases = {
      {"fields only under event", R"({"type":" friend_playin_updated ","event":{"user_id":4,"login":"ann"}})",
       R"({"type":" friend_playin_updated ","event":{"user_id":4,"login":"ann"},"data":{"user_id":4,"login":"ann"}})"},
      {"login and avatar from event, trimmed",
       R"({"type":"friend_playin_updated","data":{"user_id":4,"login":"  "},"event":{"login":" ann ","avatar":" a.png "}})",
       R"({"type":"friend_playin_updated","data":{"user_id":4,"login":"ann","avatar":"a.png"},)"
       R"("event":{"login":" ann ","avatar":" a.png "}})"},
      {"data's own values stay",
       R"({"type":"friend_playin_updated","data":{"login":"bob","avatar":"b.png"},"event":{"login":"ann","avatar":"a"}})",
       R"({"type":"friend_playin_updated","data":{"login":"bob","avatar":"b.png"},"event":{"login":"ann","avatar":"a"}})"},
      {"a non-string login is replaced",
       R"({"type":"friend_playin_updated","data":{"login":5},"event":{"login":"ann","avatar":"  "}})",
       R"({"type":"friend_playin_updated","data":{"login":"ann"},"event":{"login":"ann","avatar":"  "}})"},
      {"both empty: unchanged", R"({"type":"friend_playin_updated","data":"x","event":[]})",
       R"({"type":"friend_playin_updated","data":"x","event":[]})"},
      {"other types unchanged", R"({"type":"msg_new","event":{"login":"ann"}})",
       R"({"type":"msg_new","event":{"login":"ann"}})"},
      {"type not a string", R"({"type":1,"event":{"login":"ann"}})", R"({"type":1,"event":{"login":"ann"}})"},
      {"not an object", R"([1,2])", R"([1,2])"},
      {"not json", " oops ", R"("oops")"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeWSData(c.frame), Value::parse(c.want)) << c.name;
}

TEST(FriendsServiceData, ListenerIDs) {
  // "ws-" and 32 lower-case hex digits make an id of 35 characters.
  const std::regex form("ws-[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = newID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would collapse in the set and leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

// Listeners against the realtime fake, each test on a socket of its own.
class FriendsListeners : public testing::APIFixture {
 protected:
  // Endpoint and session are set before a test makes its service, so the first dial already goes
  // to the fake and carries the L1 token the fake was built with.
  void SetUp() override {
    APIFixture::SetUp();
    ASSERT_NE(fake.port(), 0);
    SelectEndpoint(fake.url());
    StoreSession(SignedIn("L1"));
  }
  // Services made in one test get the same manager and so share a single connection, while
  // separate tests share nothing. heard is captured by the emitter and must outlive the result.
  std::unique_ptr<Bound> Make(Heard& heard, Timings timings = {}) {
    return std::make_unique<Bound>(ServiceOptions{.emit = heard.Emitter(), .ws = &ws, .timings = timings});
  }
  // ASSERT macros need a function returning void, so a failed start is recorded with EXPECT and an
  // empty id is returned, which lets the test go on to its own checks.
  static std::string ID(const Result<std::string>& r) {
    EXPECT_TRUE(r) << r.error().message();
    return r ? json::Parse<std::string>(*r).value_or("") : "";
  }
  // id is captured by value, so the predicate stays valid after the caller's string is gone.
  static std::function<bool(const Value&)> Of(const std::string& id) {
    return [id](const Value& v) { return v.value("id", "") == id; };
  }

  // Declared before ws, so on destruction the manager goes first and closes its connection while
  // the fake is still there to answer.
  testing::FriendsFake fake{"L1", {}};
  velkapi::friends::sharedWSManager ws;
};

// The page asks for the link while the shell is still starting (an update
// applied at start holds it for seconds): the ask waits for the window's
// start and gets its listener then; a service that goes meanwhile answers.
TEST_F(FriendsListeners, AStartAskedBeforeTheWindowStartsWaitsForIt) {
  Heard heard;
  auto b = Make(heard);
  std::promise<Result<std::string>> answered;
  auto early = answered.get_future();
  // WSStart blocks until the window starts, so it needs a thread of its own; the test's thread
  // must stay free to call Startup.
  std::thread asker([&] { answered.set_value(b->Call("WSStart")); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "answered before the window started";
  auto [window, closeWindow] = WithCancel(Context::Background());
  b->svc->Startup(window);
  // Joined before the result is read. From here on the id is used like that of an ordinary start:
  // it hears "connected" and can be stopped.
  asker.join();
  const std::string id = ID(early.get());
  ASSERT_TRUE(heard.Wait("velkapi:ws:connected", Of(id)));
  EXPECT_EQ(b->Call("WSStop", json::Marshal(std::vector<std::string>{id})).value_or("?"), "true");
  closeWindow();

  Heard other;
  auto gone = Make(other);
  // The second service is never started, so the one way for this ask to end early is the end of
  // the service, and that must come back as an error.
  std::thread waiter([&] {
    auto r = gone->Call("WSStart");
    EXPECT_FALSE(r);
  });
  // Wait until the ask is inside its wait, then end the service under it.
  while (gone->svc->StartWaiters() == 0) std::this_thread::yield();
  // Just the service goes. The Bound and its registry have to stay, because the waiter thread is
  // still inside a Call on them; the destructor has to release that wait for the join to return
  // promptly.
  gone->svc.reset();
  waiter.join();
}

TEST_F(FriendsListeners, StartStopAndTheWindowContext) {
  Heard heard;
  // A start that the window's start never follows gives up at its limit.
  auto b = Make(heard, {.start = std::chrono::milliseconds(50)});
  auto early = b->Call("WSStart");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "service not started (ctx is nil)");
  // Stopping an unknown id is no error; the answer is simply false, even before the window has
  // started.
  EXPECT_EQ(b->Call("WSStop", R"(["ws-unknown"])").value_or("?"), "false");

  auto [window, closeWindow] = WithCancel(Context::Background());
  b->svc->Startup(window);
  const std::string first = ID(b->Call("WSStart"));
  EXPECT_TRUE(std::regex_match(first, std::regex("ws-[0-9a-f]{32}"))) << first;
  EXPECT_EQ(ID(b->Call("WSStart")), first) << "the running listener is reused";
  ASSERT_TRUE(heard.Wait("velkapi:ws:connected", Of(first)));
  EXPECT_EQ(b->Call("WSStop", R"(["ws-unknown"])").value_or("?"), "false");
  // The repeated start added no second job, and stopping the unknown id did not touch the running
  // one.
  EXPECT_EQ(b->svc->JobCount(), 1u);

  EXPECT_EQ(b->Call("WSStop", json::Marshal(std::vector<std::string>{first})).value_or("?"), "true");
  EXPECT_EQ(b->svc->JobCount(), 0u);
  // The first stop removed the listener, so the same id is unknown now and a second stop answers
  // false.
  EXPECT_EQ(b->Call("WSStop", json::Marshal(std::vector<std::string>{first})).value_or("?"), "false");
  const std::string second = ID(b->Call("WSStart"));
  EXPECT_NE(second, first);
  // Already connected: the new listener hears so at once.
  ASSERT_TRUE(heard.Wait("velkapi:ws:connected", Of(second)));
  // Only the running listener relays frames.
  ASSERT_EQ(fake.Push(R"({"type":"ping_me"})"), 1);
  ASSERT_TRUE(heard.Wait("velkapi:ws:event", Of(second)));
  // The first listener was stopped before the push, so an event carrying its id would mean that it
  // still relays.
  for (const auto& e : heard.Named("velkapi:ws:event")) EXPECT_EQ(e["id"], second);

  // The window's end ends its listeners.
  closeWindow();
  // The listener ends on its own after the context does, so its removal is polled for rather than
  // expected at once.
  EXPECT_TRUE(WaitUntil([&] { return b->svc->JobCount() == 0; }));
  // A window context that has ended does not make a later ask fail: it still gets an id, and a new
  // one.
  const std::string third = ID(b->Call("WSStart"));
  EXPECT_NE(third, second);
}

TEST_F(FriendsListeners, EventsOfTheSharedSocket) {
  Heard heard;
  auto b = Make(heard);
  b->svc->Startup(Context::Background());
  const std::string id = ID(b->Call("WSStart"));
  // Waiting for the connection first matters twice: Push counts the connections it reached, and
  // the log position taken below must already include this event.
  ASSERT_TRUE(heard.Wait("velkapi:ws:connected", Of(id)));

  struct Case {
    std::string name, frame;
    std::vector<std::pair<std::string, std::string>> want;  // events in order with their payloads
  };
  // The wanted payloads leave out the id, which is checked apart. A greeting is recognised after
  // trimming and without regard to case, gives "hello" with just its ts, and is then relayed as an
  // ordinary event too. The copied login keeps its spaces as " zed ", since trimming applies only
  // when a single field is filled in.
  const std::vector<Case> cases = {
      {"greeting", R"({"type":" HeLLo ","ts":1712345678})",
       {{"velkapi:ws:hello", R"({"ts":1712345678})"},
        {"velkapi:ws:event", R"({"data":{"type":" HeLLo ","ts":1712345678}})"}}},
      {"presence with its fields under event",
       R"({"type":"friend_playin_updated","event":{"user_id":9,"login":" zed ","play_in":{"version":"1.21"}}})",
       {{"velkapi:ws:event",
         R"({"data":{"type":"friend_playin_updated","event":{"user_id":9,"login":" zed ","play_in":{"version":"1.21"}},)"
         R"("data":{"user_id":9,"login":" zed ","play_in":{"version":"1.21"}}}})"}}},
      {"any other frame decoded, unchanged", R"({"type":"friend_request","data":{"id":3},"ts":5})",
       {{"velkapi:ws:event", R"({"data":{"type":"friend_request","data":{"id":3},"ts":5}})"}}},
      {"an array is no frame", R"([1,2])", {{"velkapi:ws:error", ""}}},
      {"nor a string", R"("text")", {{"velkapi:ws:error", ""}}},
  };
  // The position in the log where the next case's events begin. With one event heard so far, the
  // greeting's two are expected at indexes 1 and 2.
  size_t seen = heard.Names().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.Push(c.frame), 1);
    ASSERT_TRUE(WaitUntil([&] { return heard.Names().size() >= seen + c.want.size(); }));
    auto names = heard.Names();
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(names[seen + i], c.want[i].first);
      auto payloads = heard.Named(c.want[i].first);
      ASSERT_FALSE(payloads.empty());
      // The latest payload of that name belongs to this case, because no case expects the same
      // event twice.
      Value got = payloads.back();
      EXPECT_EQ(got["id"], id);
      if (c.want[i].first == "velkapi:ws:error") {
        EXPECT_TRUE(got["error"].get<std::string>().starts_with("ws decode json: ")) << got.dump();
        continue;
      }
      got.erase("id");
      EXPECT_EQ(got, Value::parse(c.want[i].second));
    }
    seen = heard.Names().size();
  }

  // A lost connection, then the reconnection.
  const size_t connects = heard.Named("velkapi:ws:connected").size();
  ASSERT_EQ(fake.Drop(), 1);
  ASSERT_TRUE(heard.Wait("velkapi:ws:disconnected", Of(id)));
  EXPECT_TRUE(WaitUntil([&] { return heard.Named("velkapi:ws:connected").size() > connects; }));
}

TEST_F(FriendsListeners, EveryWindowHearsEveryFrame) {
  Heard one, two;
  auto a = Make(one);
  auto b = Make(two);
  a->svc->Startup(Context::Background());
  b->svc->Startup(Context::Background());
  const std::string ida = ID(a->Call("WSStart"));
  const std::string idb = ID(b->Call("WSStart"));
  EXPECT_NE(ida, idb);
  ASSERT_TRUE(one.Wait("velkapi:ws:connected"));
  ASSERT_TRUE(two.Wait("velkapi:ws:connected"));
  // The push reaches one connection although two services listen, because both use the fixture's
  // manager. The manager hands the frame to each listener, which adds its own id to the same data.
  ASSERT_EQ(fake.Push(R"({"type":"friend_online","data":{"user_id":2}})"), 1);
  auto ea = one.Wait("velkapi:ws:event");
  auto eb = two.Wait("velkapi:ws:event");
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ((*ea)["id"], ida);
  EXPECT_EQ((*eb)["id"], idb);
  EXPECT_EQ((*ea)["data"], (*eb)["data"]);
  // A service that goes away takes its listener with it.
  a.reset();
  // Still one connection: the socket belongs to the manager and survives the end of one of its
  // services.
  ASSERT_EQ(fake.Push(R"({"type":"friend_offline","data":{"user_id":2}})"), 1);
  // The predicate is needed because the friend_online event is still in the history and would
  // match by name alone.
  EXPECT_TRUE(two.Wait("velkapi:ws:event", [](const Value& v) { return v["data"]["type"] == "friend_offline"; }));
}

}  // namespace
}  // namespace kx::server::friends
