// The page-bound calls service: window control with a recording window
// manager, its page operations through the shell's bindings against a
// loopback fake of the maker's API, its events and signals against a
// realtime socket served by python3's websockets library, and the uplink
// cache on an injected clock.
#include "backend/server/calls/service.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "backend/server/messenger/fake_api.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"
#include "service_bindings.h"
#include "support/fake_clock.h"
#include "support/shared_ws_exit.h"

namespace kx::server::calls {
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

class RecordingManager : public WindowManager {
 public:
  void CloseCallWindow() override { note("close"); }
  void FocusMain() override { note("focus"); }
  bool IsCallWindowOpen() override {
    note("is-open");
    return true;
  }
  Status OpenCallWindow(const std::string& callID, const std::string& mode) override {
    note("call " + callID + " " + mode);
    if (!fail.empty()) return Fail(Error(fail));
    return Ok();
  }
  Status OpenChatWindow(std::uint64_t conversationID) override {
    note("chat " + std::to_string(conversationID));
    return Ok();
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  std::string fail;

 private:
  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> log;
};

// A probe that counts its runs and answers what the test says, when the
// test says so.
class ScriptedProbe {
 public:
  UplinkProbeFn Fn() {
    return [this](const Context& ctx) -> Result<std::int64_t> {
      // The context ending wakes the wait below.
      auto woken = ctx.OnDone([this] {
        std::lock_guard lk(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      ++runs;
      cv.notify_all();
      cv.wait(lk, [&] { return released || ctx.Done(); });
      if (ctx.Done()) return Fail(*ctx.Err());
      if (figure <= 0) return Fail(Error("uplink probe: unexpected response"));
      return figure;
    };
  }
  void Release(std::int64_t kbps) {
    std::lock_guard lk(mu);
    figure = kbps;
    released = true;
    cv.notify_all();
  }
  void Hold() {
    std::lock_guard lk(mu);
    released = false;
  }
  int Runs() {
    std::lock_guard lk(mu);
    return runs;
  }
  bool WaitRuns(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return runs >= n; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool released = false;
  std::int64_t figure = 0;
};

class CallsService : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    srv.HandlePrefix("", "/api/calls", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true,"call":{"id":"new-1"}})");
    });
  }
  void TearDown() override {
    SetWindowManager(nullptr);
    APIFixture::TearDown();
  }
  std::unique_ptr<Service> Make(std::string mode) {
    ServiceOptions o;
    o.emit = events.Emitter();
    o.ws = &ws;
    o.uplink = &uplink;
    auto s = std::make_unique<Service>(std::move(mode), std::move(o));
    bindings = std::make_unique<webview::Bindings>();
    launcher::bindCalls(*bindings, s.get());
    return s;
  }
  Result<std::string> Call(std::string_view method, std::string_view args) {
    return bindings->Call("calls", "Service", method, args);
  }

  PageEvents events;
  ScriptedProbe probe;
  kx::testing::FakeClock clock;
  UplinkCache uplink{UplinkTimings{}, probe.Fn(), &clock};
  velkapi::friends::sharedWSManager ws;
  std::unique_ptr<webview::Bindings> bindings;
};

TEST_F(CallsService, MainWindowOpensTheCallWindowAndChildWindowsMakeTheRequests) {
  auto wm = std::make_shared<RecordingManager>();
  SetWindowManager(wm);
  auto main = Make("main");
  const size_t before = srv.Requests().size();
  EXPECT_EQ(Call("Accept", R"(["c 1",true,false])").value_or("?"), R"({"status":true,"call":{"id":"","kind":0,)"
            R"("conversation_id":0,"initiator_user_id":0,"status":"","topology":"","media_flags":0,"started_at":0,)"
            R"("participants":null,"version":0,"capture":false,"sfu_only":false}})");
  EXPECT_TRUE(Call("Join", R"(["c2",false,true])"));
  EXPECT_EQ(srv.Requests().size(), before) << "accept and join in the main window make no request";
  EXPECT_EQ(wm->Log(), (std::vector<std::string>{"call c 1 incoming", "call c2 join"}));

  auto started = Call("Start", R"([0,7,false])");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(srv.Requests().size(), before + 1);
  const std::string capJSON = json::Marshal(main->Capability());
  EXPECT_EQ(srv.Requests().back().body, R"({"user_id":7,"video":false,"capability":)" + capJSON + "}");
  EXPECT_EQ(wm->Log().back(), "call new-1 outgoing");

  wm->fail = "exec: no such file";
  auto failedStart = Call("Start", R"([5,0,true])");
  ASSERT_FALSE(failedStart);
  EXPECT_EQ(failedStart.error().message(), "окно звонка: exec: no such file");
  EXPECT_EQ(srv.Requests().back().body, R"({"conversation_id":5,"video":true,"capability":)" + capJSON + "}");
  auto failedAccept = Call("Accept", R"(["c3",false,false])");
  ASSERT_FALSE(failedAccept);
  EXPECT_EQ(failedAccept.error().message(), "exec: no such file");
  wm->fail.clear();

  EXPECT_TRUE(Call("CloseCallWindow", "[]"));
  EXPECT_TRUE(Call("FocusMain", "[]"));
  EXPECT_EQ(Call("IsCallWindowOpen", "[]").value_or("?"), "true");
  EXPECT_TRUE(Call("OpenChatWindow", "[9]"));
  EXPECT_TRUE(Call("OpenCallWindow", R"(["c4","viewer-mode"])"));
  auto log = wm->Log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
            (std::vector<std::string>{"close", "focus", "is-open", "chat 9", "call c4 viewer-mode"}));

  // A call window's service, and a main one without a manager, make the
  // requests and open nothing.
  const size_t opened = wm->Log().size();
  for (const char* mode : {"call", "main"}) {
    SCOPED_TRACE(mode);
    if (std::string(mode) == "main") SetWindowManager(nullptr);
    auto child = Make(mode);
    const size_t n = srv.Requests().size();
    auto a = Call("Accept", R"(["c1",true,true])");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(srv.Requests().back().target, "/api/calls/c1/accept");
    EXPECT_EQ(srv.Requests().back().body,
              R"({"end_current":true,"capability":)" + capJSON + R"(,"video":true})");
    ASSERT_TRUE(Call("Join", R"(["c1",false,false])"));
    EXPECT_EQ(srv.Requests().back().target, "/api/calls/c1/join");
    ASSERT_TRUE(Call("Start", R"([0,7,false])"));
    EXPECT_EQ(srv.Requests().size(), n + 3);
  }
  EXPECT_EQ(wm->Log().size(), opened);
  auto noWM = Call("OpenCallWindow", R"(["c1","join"])");
  ASSERT_FALSE(noWM);
  EXPECT_EQ(noWM.error().message(), "window manager not available");
  auto noChat = Call("OpenChatWindow", "[1]");
  ASSERT_FALSE(noChat);
  EXPECT_EQ(noChat.error().message(), "window manager not available");
  EXPECT_EQ(Call("IsCallWindowOpen", "[]").value_or("?"), "false");
  EXPECT_TRUE(Call("CloseCallWindow", "[]"));
  EXPECT_TRUE(Call("FocusMain", "[]"));
}

TEST_F(CallsService, CapabilityHeartbeatAndMediaAsThePageGivesThem) {
  auto s = Make("call");
  auto cap = s->Capability();
  EXPECT_EQ(cap, (api::Capability{0, cap.cpu_cores, "unknown", false, "linux"}));
  EXPECT_GE(cap.cpu_cores, 1);
  EXPECT_EQ(probe.Runs(), 0) << "the capability sends no probe";

  struct Case {
    std::string args, body;
  };
  for (const auto& c : std::vector<Case>{
           {R"(["c1","",false,"",false,false,false,false,false])",
            R"({"speaking":false,"audio":false,"video":false,"screen":false,"muted":false,"deafened":false})"},
           {R"(["c1","sfu",true,"  {\"rtt_ms\": 5} ",true,false,true,false,true])",
            R"({"transport":"sfu","speaking":true,"quality":{"rtt_ms":5},"audio":true,"video":false,"screen":true,)"
            R"("muted":false,"deafened":true})"},
           {R"(["c1","",false,"{bad",false,false,false,false,false])",
            R"({"speaking":false,"audio":false,"video":false,"screen":false,"muted":false,"deafened":false})"},
       }) {
    SCOPED_TRACE(c.args);
    ASSERT_TRUE(Call("Heartbeat", c.args));
    EXPECT_EQ(srv.Requests().back().body, c.body);
  }
  ASSERT_TRUE(Call("SetMedia", R"(["c1",false,false,false,false,false])"));
  EXPECT_EQ(srv.Requests().back().body,
            R"({"audio":false,"video":false,"screen":false,"muted":false,"deafened":false})");

  srv.Reply("POST", "/api/calls/c1/decline", 200, R"({"status":false,"message":" занято "})");
  auto refused = Call("Decline", R"(["c1"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "занято");
  srv.Reply("GET", "/api/calls/history", 500, "boom");
  auto failed = Call("History", "[0,0]");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GET " + srv.url("/api/calls/history") + " http 500: boom");
}

TEST_F(CallsService, WatchRequestsAndTheirRefusals) {
  auto s = Make("call");
  std::string fits = "\"" + std::string(8190, 'x') + "\"";
  ASSERT_EQ(fits.size(), 8192u);
  srv.Reply("POST", "/api/calls/c1/watch", 200, R"({"status":true,"v":1})");
  auto sent = s->WatchPost("c1", fits);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, R"({"status":true,"v":1})");
  EXPECT_EQ(srv.Requests().back().body, fits);
  const size_t n = srv.Requests().size();
  for (const std::string& bad : {"\"" + std::string(8191, 'x') + "\"", std::string("{oops")}) {
    auto r = s->WatchPost("c1", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad watch request");
  }
  EXPECT_EQ(srv.Requests().size(), n);

  struct Case {
    int status;
    std::string body;
    std::optional<std::string> reply;  // nullopt: rejected
    std::string error;
  };
  const std::string url = srv.url("/api/calls/c1/watch");
  for (const auto& c : std::vector<Case>{
           {200, R"([1, 2])", R"([1, 2])", ""},
           {409, R"({"status":false,"code":"stale","message":"старое"})",
            R"({"code":"stale","message":"старое","status":false})", ""},
           {409, R"({"status":true,"code":"x"})", std::nullopt, "GET " + url + R"( http 409: {"status":true,"code":"x"})"},
           {409, R"({"code":"x"})", std::nullopt, "GET " + url + R"( http 409: {"code":"x"})"},
           {409, "not json {", std::nullopt, "GET " + url + " http 409: not json {"},
           {200, R"({"status":false,"message":"нет просмотра"})", std::nullopt, "нет просмотра"},
       }) {
    SCOPED_TRACE(c.body);
    srv.Reply("GET", "/api/calls/c1/watch", c.status, c.body);
    auto r = Call("WatchGet", R"(["c1"])");
    if (c.reply) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, json::Marshal(*c.reply));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Events and signals over the realtime socket of python's websockets.
class CallsLive : public CallsService {
 protected:
  void SetUp() override {
    CallsService::SetUp();
    SelectEndpoint(fake.url());
  }
  testing::MessengerFake fake{"L1"};
};

TEST_F(CallsLive, FramesBecomePageEvents) {
  auto s = Make("main");
  const auto w1 = WithCancel(Context::Background());
  s->Startup(w1.first);
  ASSERT_TRUE(events.WaitCount("calls:ws", 1));
  struct Case {
    std::string frame;
    std::string event;    // "" when nothing is emitted
    std::string payload;
  };
  const std::vector<Case> cases = {
      {R"({"type":"call_state","data":{"payload":{"status":"active","actor_user_id":5,"n":3},"actor_user_id":7,)"
       R"("device_id":"d7","event_id":"e1"}})",
       "calls:state", R"({"actor_device_id":"d7","actor_user_id":7,"event_id":"e1","n":3,"status":"active"})"},
      {R"({"type":"call_ended","data":{"actor_user_id":3}})", "calls:ended",
       R"({"actor_device_id":"","actor_user_id":3,"event_id":""})"},
      {R"({"type":"call_incoming","data":{"payload":[1],"event_id":"e2"}})", "calls:incoming",
       R"({"actor_device_id":"","actor_user_id":0,"event_id":"e2"})"},
      {R"({"type":"call_watch","data":{"payload":{"t":1.5}}})", "calls:watch",
       R"({"actor_device_id":"","actor_user_id":0,"event_id":"","t":1.5})"},
      {R"({"type":"call_state","data":"text"})", "", ""},
      {R"({"type":"call_state","data":{"actor_user_id":-1}})", "", ""},
      {R"({"type":"Call_State","data":{}})", "", ""},
      {R"({"type":"call_signal","from_user_id":4,"request_id":"r","data":{"sdp":"x"}})", "calls:signal",
       R"({"from_user_id":4,"data":{"sdp":"x"}})"},
      {R"({"type":"call_signal"})", "calls:signal", R"({"from_user_id":0,"data":null})"},
      {R"({"type":"ws_error","data":{"request_id":"call_123","code":"offline"}})", "calls:signal_error",
       R"({"request_id":"call_123","code":"offline"})"},
      {R"({"type":"ws_error","data":{"request_id":"call","code":"x"}})", "", ""},
      {R"({"type":"ws_error","data":{"request_id":"msg_5","code":"x"}})", "", ""},
      {R"({"type":"msg_new","data":{}})", "", ""},
  };
  // Each frame, then a marker: whatever the frame gave is in before the
  // marker's event.
  size_t markers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const size_t before = events.All().size();
    ASSERT_EQ(fake.Push(c.frame), 1);
    ASSERT_EQ(fake.Push(R"({"type":"call_signal","from_user_id":999})"), 1);
    ASSERT_TRUE(events.WaitCount("calls:signal", ++markers + (c.event == "calls:signal" ? 1 : 0)));
    if (c.event == "calls:signal") ++markers;
    auto all = events.All();
    std::vector<PageEvents::Event> got(all.begin() + static_cast<long>(before), all.end() - 1);
    if (c.event.empty()) {
      EXPECT_TRUE(got.empty()) << got[0].name << " " << got[0].payload;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, c.event);
    EXPECT_EQ(got[0].payload, c.payload);
    EXPECT_EQ(got[0].window, w1.first.node().get());
  }
}

TEST_F(CallsLive, SignalsReachTheServerAndBadOnesDoNot) {
  auto s = Make("call");
  s->Startup(Context::Background());
  ASSERT_TRUE(events.WaitCount("calls:ws", 1));
  ASSERT_TRUE(Call("SendSignal", R"([9,"{}"])"));
  ASSERT_TRUE(waitUntil([&] { return !fake.Received().empty(); }));
  auto got = fake.Received();
  ASSERT_EQ(got.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, std::regex(R"re(\{"type":"call_signal","request_id":"call_(\d+)",)re"
                                                     R"re("target_user_id":9,"data":\{\}\})re")))
      << got[0];
  for (const char* args : {R"([0,"{}"])", R"([9,"{nope"])", R"([9,""])"}) {
    SCOPED_TRACE(args);
    auto r = Call("SendSignal", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad signal");
  }
  ASSERT_TRUE(Call("SendSignal", R"([9," [1, 2] "])"));
  ASSERT_TRUE(waitUntil([&] { return fake.Received().size() == 2; }));
  EXPECT_NE(fake.Received()[1].find(R"("target_user_id":9,"data":[1,2]})"), std::string::npos);
}

TEST_F(CallsLive, ConnectionStateWarmUpAndARepeatedStartup) {
  probe.Release(4000);
  auto s = Make("main");
  const auto w1 = WithCancel(Context::Background());
  s->Startup(w1.first);
  ASSERT_TRUE(events.WaitCount("calls:ws", 1));
  EXPECT_EQ(events.Named("calls:ws")[0].payload, R"({"connected":true})");
  ASSERT_TRUE(probe.WaitRuns(1));

  // A second start moves the events and does not register again.
  const auto w2 = WithCancel(Context::Background());
  s->Startup(w2.first);
  ASSERT_EQ(fake.Drop(), 1);
  ASSERT_TRUE(events.WaitCount("calls:ws", 3));
  auto ws3 = events.Named("calls:ws");
  EXPECT_EQ(ws3[1].payload, R"({"connected":false})");
  EXPECT_EQ(ws3[2].payload, R"({"connected":true})");
  EXPECT_EQ(ws3[1].window, w2.first.node().get());
  EXPECT_EQ(ws3[2].window, w2.first.node().get());
  ASSERT_EQ(fake.Push(R"({"type":"call_ended","data":{}})"), 1);
  ASSERT_TRUE(events.WaitCount("calls:ended", 1));
  EXPECT_EQ(events.Count("calls:ended"), 1u) << "one registration";
  EXPECT_EQ(events.Named("calls:ended")[0].window, w2.first.node().get());

  // Reconnections within 10 minutes of a success send nothing; after
  // them the next connection measures again.
  uplink.Wait();
  EXPECT_EQ(probe.Runs(), 1);
  clock.Advance(10min - 1s);
  ASSERT_EQ(fake.Drop(), 1);
  ASSERT_TRUE(events.WaitCount("calls:ws", 5));
  uplink.Wait();
  EXPECT_EQ(probe.Runs(), 1);
  clock.Advance(1s);
  ASSERT_EQ(fake.Drop(), 1);
  ASSERT_TRUE(events.WaitCount("calls:ws", 7));
  ASSERT_TRUE(probe.WaitRuns(2));
}

// The cache alone: one probe at a time, validity strictly before its
// time, a failure kept 15 s, a caller's wait bounded.
TEST(UplinkCacheTest, OneProbeAtATimeAndItsValidity) {
  ScriptedProbe probe;
  kx::testing::FakeClock clock;
  UplinkTimings t;
  t.wait = 30s;
  UplinkCache cache(t, probe.Fn(), &clock);

  std::int64_t a = -1, b = -1;
  std::thread first([&] { a = cache.uplinkKbps(); });
  ASSERT_TRUE(probe.WaitRuns(1));
  std::thread second([&] { b = cache.uplinkKbps(); });
  // The second caller joins the measurement in flight.
  std::this_thread::sleep_for(20ms);
  probe.Release(2500);
  first.join();
  second.join();
  EXPECT_EQ(a, 2500);
  EXPECT_EQ(b, 2500);
  EXPECT_EQ(probe.Runs(), 1);
  EXPECT_EQ(cache.uplinkKbps(), 2500);
  clock.Advance(10min - 1ns);
  EXPECT_EQ(cache.uplinkKbps(), 2500);
  EXPECT_EQ(probe.Runs(), 1);

  // Exactly at the validity time the cache is expired: a failure now.
  clock.Advance(1ns);
  probe.Release(0);
  EXPECT_EQ(cache.uplinkKbps(), 0);
  EXPECT_EQ(probe.Runs(), 2);
  clock.Advance(15s - 1ms);
  EXPECT_EQ(cache.uplinkKbps(), 0);
  EXPECT_EQ(probe.Runs(), 2) << "a failure answers 0 at once for 15 s";
  clock.Advance(1ms);
  probe.Release(3000);
  EXPECT_EQ(cache.uplinkKbps(), 3000);
  EXPECT_EQ(probe.Runs(), 3);
}

TEST(UplinkCacheTest, ACallerWaitsAtMostItsLimitAndTheLateResultIsKept) {
  ScriptedProbe probe;
  kx::testing::FakeClock clock;
  UplinkTimings t;
  t.wait = 100ms;
  t.measure = 60s;
  UplinkCache cache(t, probe.Fn(), &clock);
  const auto start = SteadyClock::now();
  EXPECT_EQ(cache.uplinkKbps(), 0);
  EXPECT_GE(SteadyClock::now() - start, 100ms);
  ASSERT_EQ(probe.Runs(), 1);
  probe.Release(5000);
  cache.Wait();
  EXPECT_EQ(cache.uplinkKbps(), 5000);
  EXPECT_EQ(probe.Runs(), 1);
}

TEST(UplinkCacheTest, AMeasurementEndsAtItsOwnLimit) {
  ScriptedProbe probe;
  kx::testing::FakeClock clock;
  UplinkTimings t;
  t.measure = 100ms;
  t.wait = 30s;
  UplinkCache cache(t, probe.Fn(), &clock);
  EXPECT_EQ(cache.uplinkKbps(), 0);
  EXPECT_EQ(probe.Runs(), 1);
  // Stored as a failure.
  EXPECT_EQ(cache.uplinkKbps(), 0);
  EXPECT_EQ(probe.Runs(), 1);
}

// The real probe through the cache: 1 MiB to the fake, a short count is a
// failure kept for 15 s.
TEST_F(CallsService, RealProbeThroughTheCache) {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::int64_t shortBy = 1;
  srv.Handle("POST", "/api/calls/uplink-probe", [&](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    std::int64_t n;
    {
      std::lock_guard lk(mu);
      sizes.push_back(r.body.size());
      n = static_cast<std::int64_t>(r.body.size()) - shortBy;
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"status":true,"bytes":)" + std::to_string(n) + "}");
  });
  UplinkCache real(UplinkTimings{}, nullptr, &clock);
  EXPECT_EQ(real.uplinkKbps(), 0);
  EXPECT_EQ(real.uplinkKbps(), 0);
  clock.Advance(15s);
  {
    std::lock_guard lk(mu);
    shortBy = 0;
  }
  EXPECT_GT(real.uplinkKbps(), 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(sizes, (std::vector<size_t>{1048576, 1048576}));
}

}  // namespace
}  // namespace kx::server::calls
