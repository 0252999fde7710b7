// The page-bound messenger service: its page operations through the
// shell's bindings against a loopback fake of the maker's API, and its live
// events against a realtime socket served by python3's websockets library.
#include "backend/server/messenger/service.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/addons/deviceid/deviceid.h"
#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/fake_api.h"
#include "backend/velkapi/auth/microsoft/account_change.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/log.h"
#include "service_bindings.h"
#include "support/log_capture.h"
#include "support/shared_ws_exit.h"

namespace kx::server::messenger {
namespace {

using namespace std::chrono_literals;
using testing::PageEvents;

bool waitUntil(const std::function<bool()>& cond, Duration limit = 30s) {
  const auto end = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class MessengerService : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
  }
  // A service on sockets and a monitor of the test's own, its events
  // recorded, bound as the page reaches it.
  std::unique_ptr<Service> Make(Timings t = {}) {
    ServiceOptions o;
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.emit = events.Emitter();
    o.ws = &ws;
    o.monitor = &monitor;
    o.timings = t;
    auto s = std::make_unique<Service>(std::move(o));
    launcher::bindMessenger(bindings, s.get());
    return s;
  }
  Result<std::string> Call(std::string_view method, std::string_view args) {
    return bindings.Call("messenger", "Service", method, args);
  }

  // Declared before the socket and the monitor, which keep the services'
  // hooks (and through them this recorder) until they go.
  PageEvents events;
  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  webview::Bindings bindings;
};

TEST_F(MessengerService, UnreadPushesTheTotalsBeforeItAnswersAndNothingWhenItFails) {
  srv.Reply("GET", "/api/msg/unread", 200, R"({"status":true,"unread":5,"conversations":2})");
  auto s = Make();
  // Before Startup there is no window to tell; the call still works.
  EXPECT_EQ(Call("Unread", "[]").value_or("?"), R"({"status":true,"unread":5,"conversations":2})");
  EXPECT_EQ(events.Count("messenger:unread"), 0u);

  const auto window = WithCancel(Context::Background());
  s->Startup(window.first);
  EXPECT_EQ(Call("Unread", "[]").value_or("?"), R"({"status":true,"unread":5,"conversations":2})");
  auto got = events.Named("messenger:unread");
  ASSERT_EQ(got.size(), 1u) << "emitted before the call returned";
  EXPECT_EQ(got[0].payload, R"({"unread":5,"conversations":2})");
  EXPECT_EQ(got[0].window, window.first.node().get());

  srv.Reply("GET", "/api/msg/unread", 500, "boom");
  auto failed = Call("Unread", "[]");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GET " + srv.url("/api/msg/unread") + " http 500: boom");
  srv.Reply("GET", "/api/msg/unread", 200, R"({"status":false,"message":"messenger off"})");
  failed = Call("Unread", "[]");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "messenger off");
  EXPECT_EQ(events.Count("messenger:unread"), 1u);
}

TEST_F(MessengerService, PageCallsResolveOrRejectWithTheShortText) {
  auto s = Make();
  srv.Reply("PATCH", "/api/msg/conversations/7", 200, R"({"status":false,"message":"  нет прав  "})");
  auto refused = Call("RenameConversation", R"([7,"x"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "нет прав");
  srv.Reply("PATCH", "/api/msg/conversations/7", 200, R"({"status":true,"message":"ok"})");
  EXPECT_EQ(Call("RenameConversation", R"([7,"x"])").value_or("?"), "null");

  srv.Reply("GET", "/api/msg/conversations", 200, R"({"status":true,"has_more":false,"cursor":""})");
  EXPECT_EQ(Call("ListConversations", R"([false,"",0])").value_or("?"),
            R"({"status":true,"conversations":null,"has_more":false,"cursor":""})");
  srv.Reply("POST", "/api/msg/messages/3/reactions", 200, R"({"status":true,"reactions":[{"emoji":"x","count":1,"me":true}]})");
  EXPECT_EQ(Call("React", R"([3,"x",-1])").value_or("?"),
            R"({"status":true,"reactions":[{"emoji":"x","count":1,"me":true}]})");
  EXPECT_EQ(srv.Requests().back().body, R"({"emoji":"x"})");
  srv.Reply("PATCH", "/api/msg/conversations/7/my", 200, R"({"status":true})");
  EXPECT_EQ(Call("UpdateMy", R"([7,{"pinned":true,"archived":false}])").value_or("?"), "null");
  EXPECT_EQ(srv.Requests().back().body, R"({"archived":false,"pinned":true})");

  // Signed out: the transport's own text, whole.
  velkapi::auth::Session signedOut;
  StoreSession(signedOut);
  auto noSession = Call("GetConfig", "[]");
  ASSERT_FALSE(noSession);
  EXPECT_EQ(noSession.error().message(), "empty launcher bearer token (not authorized)");

  EXPECT_EQ(Call("DeviceID", "[]").value_or("?"), json::Marshal(deviceid::Get()));
  EXPECT_EQ(Call("IsReady", "[]").value_or("?"), "false");
}

TEST_F(MessengerService, CallsThatOutliveTheirLimitReject) {
  Timings t;
  t.typing = 200ms;
  t.sync = 400ms;
  auto s = Make(t);
  srv.Hang("POST", "/api/msg/conversations/7/typing");
  srv.Hang("POST", "/api/msg/sync");
  for (auto [method, args, limit] : {std::tuple{"Typing", R"([7,true])", t.typing},
                                     std::tuple{"Sync", R"([0,{"7":1},10])", t.sync}}) {
    SCOPED_TRACE(method);
    const auto start = SteadyClock::now();
    auto r = Call(method, args);
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_GE(took, limit);
    // The server never answers; only the call's own limit ends it.
    EXPECT_LT(took, limit + 20s);
  }
}

// Live events: the hooks in their order, the frames that reach the page and
// those that do not, readiness across reconnections, and a repeated start.
class MessengerLive : public MessengerService {
 protected:
  void SetUp() override {
    MessengerService::SetUp();
    SelectEndpoint(fake.url());
    StoreSession(SignedIn("L1"));
  }
  // The steps of the later parts, recorded in the order they run.
  Steps Recording(std::string off = "") {
    Steps st;
    st.ensureCache = [n = notes, off] {
      n->add("cache");
      return off;
    };
    st.evictMedia = [n = notes] { n->add("evict"); };
    st.flushOutbox = [n = notes] { n->add("flush"); };
    st.absorbLiveEvent = [n = notes](const std::string& type, const json::Raw& data) {
      n->add("store " + type + " " + (data.empty() ? "-" : data.bytes));
    };
    return st;
  }
  std::unique_ptr<Service> MakeLive(Steps st, kx::connectivity::Monitor* m = nullptr) {
    ServiceOptions o;
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.emit = [n = notes, inner = events.Emitter()](const Context& c, const std::string& name, std::string payload) {
      n->add("page " + name);
      inner(c, name, std::move(payload));
    };
    o.ws = &ws;
    o.monitor = m ? m : &monitor;
    o.steps = std::move(st);
    return std::make_unique<Service>(std::move(o));
  }
  // What the steps and the page were given, in order. A service's hooks
  // outlive it and this part of the fixture (the flush that the last
  // connection starts may still be running as the test ends), so the
  // steps hold the record themselves, never the fixture.
  struct Notes {
    std::mutex mu;
    std::vector<std::string> order;
    void add(std::string s) {
      std::lock_guard lk(mu);
      order.push_back(std::move(s));
    }
  };
  std::vector<std::string> Order() {
    std::lock_guard lk(notes->mu);
    return notes->order;
  }
  bool Saw(const std::string& s) {
    auto o = Order();
    return std::find(o.begin(), o.end(), s) != o.end();
  }
  size_t IndexOf(const std::string& s) {
    auto o = Order();
    return std::find(o.begin(), o.end(), s) - o.begin();
  }

  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  testing::MessengerFake fake{"L1"};
};

TEST_F(MessengerLive, FramesReachThePageInOrderAndOnlyTheMessengersOwn) {
  auto live = MakeLive(Recording());
  const auto w1 = WithCancel(Context::Background());
  live->Startup(w1.first);
  ASSERT_TRUE(events.WaitCount("messenger:ready", 1));
  EXPECT_TRUE(live->IsReady());
  ASSERT_TRUE(waitUntil([&] { return Saw("flush") && Saw("evict"); }));
  // The cache step comes first, then the page hears of the connection;
  // eviction and the flush run beside it, both started after the cache
  // step and the flush after the page's event.
  EXPECT_LT(IndexOf("cache"), IndexOf("page messenger:ready"));
  EXPECT_LT(IndexOf("cache"), IndexOf("evict"));
  EXPECT_LT(IndexOf("page messenger:ready"), IndexOf("flush"));
  auto ready = json::Parse<std::map<std::string, std::int64_t>>(events.Named("messenger:ready")[0].payload);
  ASSERT_TRUE(ready);
  EXPECT_NEAR(static_cast<double>((*ready)["at"]),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      WallClock::now().time_since_epoch()).count()),
              60.0);

  const std::vector<std::string> frames = {
      R"({"type":"msg_new","data":{"message":{"id":1,"body":"hi"}},"ts":17})",
      R"({"type":"msg_x","data":[1,2],"ts":1})",
      R"({"type":"ws_kick","data":{"reason":"other device"},"ts":2})",
      R"({"type":"MSG_NEW","data":{},"ts":3})",
      R"({"type":"msg","data":{},"ts":4})",
      R"({"type":"msg_new","data":{},"ts":"5"})",
      R"({"type":"call_incoming","data":{},"ts":6})",
      R"({"type":"msg_read","ts":7})",
      R"({"type":"msg_end","data":null})",
  };
  for (const auto& f : frames) ASSERT_EQ(fake.Push(f), 1);
  ASSERT_TRUE(events.WaitCount("messenger:event", 5));
  std::vector<std::string> got;
  for (const auto& e : events.Named("messenger:event")) {
    got.push_back(e.payload);
    EXPECT_EQ(e.window, w1.first.node().get());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"msg_new","data":{"message":{"id":1,"body":"hi"}},"ts":17})",
                     R"({"type":"msg_x","data":[1,2],"ts":1})",
                     R"({"type":"ws_kick","data":{"reason":"other device"},"ts":2})",
                     R"({"type":"msg_read","data":null,"ts":7})",
                     R"({"type":"msg_end","data":null,"ts":0})",
                 }));
  // Each frame is written into the store after the page has it.
  EXPECT_LT(IndexOf("page messenger:event"), IndexOf(R"(store msg_new {"message":{"id":1,"body":"hi"}})"));
  EXPECT_TRUE(Saw("store ws_kick {\"reason\":\"other device\"}"));
  EXPECT_TRUE(Saw("store msg_read -"));
  EXPECT_FALSE(Saw("store MSG_NEW {}"));
}

TEST_F(MessengerLive, ReadyAgainAfterEachReconnectionAndNotReadyBetween) {
  auto live = MakeLive(Recording("нет хранилища секретов"));
  struct Captured {
    std::mutex mu;
    std::vector<std::string> lines;
  } cap;
  log::SetCaptureSink(
      [](std::string_view line, void* user) {
        auto* c = static_cast<Captured*>(user);
        std::lock_guard lk(c->mu);
        c->lines.emplace_back(line);
      },
      &cap);
  live->Startup(Context::Background());
  ASSERT_TRUE(events.WaitCount("messenger:ready", 1));
  // With the cache off the page still hears of the connection, no eviction
  // runs, and the log says why, under the logger's microsecond stamp.
  ASSERT_TRUE(waitUntil([&] { return Saw("flush"); }));
  EXPECT_FALSE(Saw("evict"));
  {
    std::lock_guard lk(cap.mu);
    auto it = std::find_if(cap.lines.begin(), cap.lines.end(), [](const std::string& l) {
      return l.find("мессенджер: локальный кеш выключен (нет хранилища секретов)") != std::string::npos;
    });
    ASSERT_NE(it, cap.lines.end());
    EXPECT_TRUE(std::regex_search(*it, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )"))) << *it;
  }
  log::SetCaptureSink(nullptr, nullptr);

  for (size_t round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    fake.Refuse(true);
    ASSERT_EQ(fake.Drop(), 1);
    ASSERT_TRUE(waitUntil([&] { return !live->IsReady(); }));
    // While the server refuses, no connection means not ready.
    ASSERT_TRUE(waitUntil([&] { return fake.Connections().open == 0; }));
    EXPECT_FALSE(live->IsReady());
    EXPECT_EQ(events.Count("messenger:ready"), round - 1);
    fake.Refuse(false);
    ASSERT_TRUE(events.WaitCount("messenger:ready", round));
    EXPECT_TRUE(live->IsReady());
  }
}

// The account cache behind the connect hook: every connection learns the
// account again, so after a sign-out and another sign-in (each reconnects
// the socket) the new account never reads or writes the first one's store.
TEST_F(MessengerLive, EachConnectionOpensTheSignedInAccountsCacheOnly) {
  std::atomic<std::uint64_t> uid{7};
  std::atomic<int> asked{0};
  auto cache = std::make_shared<Cache>(CacheOptions{
      .dataDir = [this]() -> Result<std::string> { return tmp / "data"; },
      .fetchUID = [&uid, &asked] {
        ++asked;
        return uid.load();
      },
      .ensureKey = [](const std::string& name) -> Result<std::string> { return std::string(32, name.back()); },
      .settings = [] { return CacheSettings{}; }});
  Steps st = Recording();
  st.ensureCache = nullptr;  // the cache's own steps
  st.evictMedia = nullptr;
  ServiceOptions o;
  o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
  o.emit = events.Emitter();
  o.ws = &ws;
  o.monitor = &monitor;
  o.steps = std::move(st);
  o.cache = cache;
  auto live = std::make_unique<Service>(std::move(o));
  ASSERT_EQ(live->LocalCache(), cache.get());
  testing::LogLines log;
  live->Startup(Context::Background());
  ASSERT_TRUE(events.WaitCount("messenger:ready", 1));
  ASSERT_NE(cache->cacheStore(), nullptr);
  api::Conversation conv;
  conv.id = 70;
  cache->SaveSync({conv}, {}, 3);
  ASSERT_EQ(cache->LocalConversations()->size(), 1u);
  auto first = cache->cacheStore();

  // The same account reconnecting asks nobody who it is, and a server that
  // cannot tell closes nothing.
  const int before = asked.load();
  uid = 0;
  ASSERT_EQ(fake.Drop(), 1);
  ASSERT_TRUE(events.WaitCount("messenger:ready", 2));
  EXPECT_EQ(asked.load(), before);
  EXPECT_EQ(cache->cacheStore(), first);

  // Signed out: the auth service's notice closes the store before the
  // sign-out returns, with no reconnection needed.
  velkapi::auth::microsoft::NotifyAccountChanged();
  EXPECT_EQ(cache->cacheStore(), nullptr);
  EXPECT_FALSE(first->conversations());
  EXPECT_FALSE(cache->LocalConversations());
  EXPECT_EQ(cache->CacheInfo().Unavailable, "профиль ещё не загружен");

  // Account 8 signs in.
  uid = 8;
  velkapi::auth::microsoft::NotifyAccountChanged();
  ASSERT_EQ(fake.Drop(), 1);
  ASSERT_TRUE(events.WaitCount("messenger:ready", 3));
  auto mine = cache->LocalConversations();
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
  EXPECT_EQ(cache->LocalSince(), 0);
  EXPECT_EQ(cache->KnownSeqs(), (std::map<std::string, std::int64_t>{}));
  cache->Wait();

  auto seven = store::openStore(tmp / "data/Messenger/7", std::string(32, '7'));
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_EQ((*seven)->conversations()->size(), 1u);
  EXPECT_EQ((*seven)->since(), 3);
}

TEST_F(MessengerLive, StartingWhenConnectedIsReadyAtOnceAndASecondStartOnlyMovesTheEvents) {
  // Another subscriber keeps the process's socket connected.
  auto first = MakeLive({});
  first->Startup(Context::Background());
  ASSERT_TRUE(events.WaitCount("messenger:ready", 1));

  auto live = MakeLive(Recording());
  const auto w1 = WithCancel(Context::Background());
  live->Startup(w1.first);
  // Its connect hook ran inside Startup, on this thread.
  EXPECT_EQ(events.Count("messenger:ready"), 2u);
  EXPECT_TRUE(Saw("cache"));
  EXPECT_TRUE(live->IsReady());

  const auto w2 = WithCancel(Context::Background());
  live->Startup(w2.first);
  EXPECT_EQ(events.Count("messenger:ready"), 2u) << "nothing is registered twice";
  ASSERT_EQ(fake.Push(R"({"type":"msg_typing","data":{"u":1},"ts":9})"), 1);
  ASSERT_TRUE(events.WaitCount("messenger:event", 2));
  ASSERT_TRUE(waitUntil([&] { return Saw("store msg_typing {\"u\":1}"); }));
  auto got = events.Named("messenger:event");
  ASSERT_EQ(got.size(), 2u) << "one per service, not two for the restarted one";
  std::vector<const void*> windows = {got[0].window, got[1].window};
  EXPECT_NE(std::find(windows.begin(), windows.end(), w2.first.node().get()), windows.end());
  EXPECT_EQ(std::find(windows.begin(), windows.end(), w1.first.node().get()), windows.end());
  EXPECT_EQ(fake.Connections().accepted, 1) << "one socket per process";
}

size_t countOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

TEST_F(MessengerLive, ReportsOfTheAPIReachableFlushTheOutbox) {
  // A monitor whose own checks always fail: only the reports below say
  // the API is reachable.
  config::EndpointRegistry endpoints({.bases = {{"0", kx::testing::RefusedURL()}}, .builtinBase = kx::testing::RefusedURL()});
  kx::connectivity::Options mo;
  mo.endpoints = &endpoints;
  mo.kestrovaHosts = {};
  mo.probeAddresses = {};
  mo.timings.checkRequestGap = std::chrono::hours(1);
  mo.timings.backoffStart = std::chrono::hours(1);
  mo.timings.backoffMax = std::chrono::hours(1);
  kx::connectivity::Monitor watched(mo);
  fake.Refuse(true);  // no connection: flushes come from the monitor alone
  auto live = MakeLive(Recording(), &watched);
  live->Startup(Context::Background());
  // The monitor sends the status it holds when it gets round to sending,
  // so a change made while it is about to send goes out twice; the test
  // goes by what was sent. Subscribed after the service, this hook hears
  // each status once the service's hook has had it.
  watched.Subscribe([n = notes](const kx::connectivity::Status& st) { n->add(st.Online ? "online" : "offline"); });
  const auto run = WithCancel(Context::Background());
  watched.Start(run.first);
  ASSERT_TRUE(waitUntil([&] { return Saw("offline"); }));
  live->WaitBackground();
  EXPECT_EQ(countOf(Order(), "flush"), 0u) << "an unreachable API flushes nothing";
  watched.ReportKestrovaSuccess();
  ASSERT_TRUE(waitUntil([&] { return Saw("online"); }));
  live->WaitBackground();
  EXPECT_EQ(countOf(Order(), "flush"), 1u) << ::testing::PrintToString(Order());
  run.second();
  EXPECT_EQ(events.Count("messenger:ready"), 0u);
}

TEST(MessengerPackage, MediaCategoriesAndBase64) {
  for (std::string_view c : {"photos", "video", "voice", "gif", "files", "thumbs", "other"})
    EXPECT_TRUE(isMediaCategory(c)) << c;
  for (std::string_view c : {"stickers", "avatars", "Photos", ""}) EXPECT_FALSE(isMediaCategory(c)) << c;

  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"aGk=", "hi"},   {"aGk", "hi"},        {"aGVsbG8=", "hello"}, {"aGVsbG8", "hello"}, {"", ""},
      {"aG\r\nk=", "hi"}, {"aGk==", std::nullopt}, {"a", std::nullopt},  {"aG!k", std::nullopt},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

}  // namespace
}  // namespace kx::server::messenger
