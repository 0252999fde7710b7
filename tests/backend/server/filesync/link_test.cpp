// The pack-sync service's own WebSocket: dial rules and the token refresh
// against a loopback "/api/ws", the keep-alive and a stalled peer against
// an independent python3-websockets server, reconnects, status events,
// reply tables and frame dispatch.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/server/filesync/service.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/relay/status.h"
#include "core/base64.h"
#include "platform/ws/ws.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace kx::server::filesync {
namespace {

using namespace std::chrono_literals;
using kx::testing::EnvGuard;
using kx::testing::TempDir;
using Json = nlohmann::json;

// Page events as they were emitted, waitable.
class Events {
 public:
  // The returned callback keeps a pointer to this object, so the object must outlive any service
  // that was given it. The lock allows emitting from the service's own threads.
  EmitFn fn() {
    return [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu_);
      got_.emplace_back(name, std::move(payload));
      // Pushed under the same lock as the event, so index i in at_ belongs to index i in got_.
      at_.push_back(SteadyClock::now());
      cv_.notify_all();
    };
  }
  // Payloads of name, waiting (10 s at most) until there are n.
  std::vector<std::string> Wait(const std::string& name, size_t n) {
    // Running out of time is not an error here: the caller gets what has arrived, possibly fewer
    // than n or more, and has to check the size itself.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return of(name).size() >= n; });
    return of(name);
  }
  // When the first event of name was emitted.
  SteadyClock::time_point FirstAt(const std::string& name) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < got_.size(); ++i)
      if (got_[i].first == name) return at_[i];
    // A name not seen yet gives the clock's zero point, so callers wait for the event first.
    return {};
  }
  // Looks without waiting, for checks that an event did not come or that a count has not grown.
  std::vector<std::string> Of(const std::string& name) {
    std::lock_guard lk(mu_);
    return of(name);
  }

 private:
  // Expects mu_ to be held. The mutex is not recursive, so the public methods, which have locked
  // it already, go through this one.
  std::vector<std::string> of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, p] : got_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
  std::vector<SteadyClock::time_point> at_;
};

// Points the session store, the endpoint and the configuration at values of the test's own and
// puts the process-wide ones back afterwards. Services are locals of the test bodies, so they are
// gone before the members their callbacks use.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "store");
    // Taken before a test can call Endpoint, which changes the global configuration; TearDown
    // writes this copy back.
    savedCfg = config::Cfg();
  }
  void TearDown() override {
    config::Global().Modify([this](config::Config& c) { c = savedCfg; });
    velkapi::auth::SetSessionStoreRoot(savedRoot);
  }
  // The variable is set first and then applied to the configuration. It may be called again to
  // move to another server, which affects services started after that.
  void Endpoint(const std::string& url) {
    env.Set("VELKAPI_URL", url);
    config::ApplyQAOverrides();
  }
  // Stores a session in the temporary root. With an empty refresh token a refused launcher token
  // cannot be renewed, which some dial cases depend on. The assertions leave only this function,
  // not the calling test.
  static void SignIn(const std::string& launcher, const std::string& refresh = "") {
    velkapi::auth::Session s;
    s.LauncherToken = launcher;
    s.RefreshToken = refresh;
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }
  std::unique_ptr<Service> NewService(LinkTimings t = {}) {
    ServiceOptions o;
    o.emit = events.fn();
    o.timings = t;
    // Reports the outcome of each status clear task: true when it cleared the status, false when a
    // later status had taken its place.
    o.onStatusClearCheck = [this](bool cleared) {
      std::lock_guard lk(clearMu);
      clears.push_back(cleared);
      clearCv.notify_all();
    };
    return std::make_unique<Service>(std::move(o));
  }

  TempDir tmp;
  EnvGuard env;
  std::string savedRoot;
  config::Config savedCfg;
  Events events;
  std::mutex clearMu;
  std::condition_variable clearCv;
  std::vector<bool> clears;
  // Like Events::Wait, gives up after 10 s and returns a copy of what there is.
  std::vector<bool> WaitClears(size_t n) {
    std::unique_lock lk(clearMu);
    clearCv.wait_for(lk, 10s, [&] { return clears.size() >= n; });
    return clears;
  }
};

// A loopback "/api/ws" of our own, for what needs the handshake in hand:
// it records each upgrade's path and bearer and answers the refresh call.
class OwnAPI {
 public:
  // Bearer that is upgraded; any other is refused with refusal.
  OwnAPI(std::string accepted, int refusal) : accepted_(std::move(accepted)), refusal_(refusal) {
    // Port 0 lets the system choose, and url() reads the choice back. The handler uses this
    // object's members, so the destructor closes the server before they go.
    srv_ = std::move(*ws::Server::Listen("127.0.0.1:0", [this](ws::Exchange& ex) { handle(ex); }));
  }
  ~OwnAPI() {
    {
      // Closing the connections ends the ReadMessage calls in which the handlers sit. The lock is
      // released before the server is closed, because a handler may still need it on its way out.
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->Close();
    }
    srv_->Close();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + path; }
  // With the default of 0 the condition holds at once and the list is returned as it stands; a
  // larger number waits for redials.
  std::vector<std::string> upgrades(size_t waitFor = 0) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return upgrades_.size() >= waitFor; });
    return upgrades_;
  }
  int refreshes() {
    std::lock_guard lk(mu_);
    return refreshes_;
  }
  // Text frames the launcher sent.
  std::vector<std::string> Received(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return received_.size() >= n; });
    return received_;
  }
  void Send(const std::string& frame) {
    std::shared_ptr<ws::Conn> c;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 10s, [&] { return !conns_.empty(); });
      c = conns_.back();
    }
    ASSERT_TRUE(c->WriteText(frame));
  }
  // Read by the handler without the lock, so a test sets it before it starts a service.
  std::string newLauncherToken = "fresh";

 private:
  void handle(ws::Exchange& ex) {
    const auto& r = ex.request();
    // Matched by its ending, because the base URL may carry a path of its own such as "/base/".
    if (r.path.ends_with("/user/refresh/launcher")) {
      {
        std::lock_guard lk(mu_);
        ++refreshes_;
      }
      return ex.Reply(200, Json{{"status", true}, {"LauncherToken", newLauncherToken}, {"RefreshToken", "r2"}}.dump(),
                      "application/json");
    }
    const std::string auth = r.Header("Authorization").value_or("");
    {
      std::lock_guard lk(mu_);
      // Noted before the bearer is judged, so refused upgrades are listed as well as accepted
      // ones.
      upgrades_.push_back(r.path + " " + auth);
      cv_.notify_all();
    }
    if (auth != "Bearer " + accepted_) return ex.Reply(refusal_, "no\n");
    auto c = ex.Upgrade({});
    if (!c) return;
    {
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      cv_.notify_all();
    }
    // Keeps this handler busy until the connection ends. The read happens without the lock, which
    // is taken only to store the message; otherwise an idle link would block the other methods.
    for (;;) {
      auto m = (*c)->ReadMessage();
      if (!m) return;
      std::lock_guard lk(mu_);
      received_.push_back(m->data);
      cv_.notify_all();
    }
  }

  std::string accepted_;
  int refusal_;
  std::unique_ptr<ws::Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> upgrades_, received_;
  std::vector<std::shared_ptr<ws::Conn>> conns_;
  int refreshes_ = 0;
};

TEST(LinkURL, SchemeAndPathRule) {
  struct Case {
    std::string base, want;
  };
  // Only http, in any case, becomes ws; other schemes, even ftp, become wss. The path is put
  // before an existing query: "/x?a=1" turns into "/x/api/ws?a=1".
  for (const auto& c : std::vector<Case>{
           {"http://h.example:8080/base/", "ws://h.example:8080/base/api/ws"},
           {"https://api.example.com", "wss://api.example.com/api/ws"},
           {"HTTP://h.example", "ws://h.example/api/ws"},
           {" http://h.example/x?a=1 ", "ws://h.example/x/api/ws?a=1"},
           {"ftp://h.example/", "wss://h.example/api/ws"},
       })
    EXPECT_EQ(packSyncWSURL(c.base).value_or("error"), c.want) << c.base;
  // Trimming the blanks and then the slash leaves nothing, which is an error and not a relative
  // address.
  EXPECT_EQ(packSyncWSURL(" / ").error().message(), "empty VelkAPI base URL");
}

TEST_F(LinkTest, DialRefreshesOnceOnARefusedToken) {
  struct Case {
    std::string name;
    int refusal;
    std::string refresh;     // stored refresh token
    std::string newToken;    // what the refresh hands out
    bool wantUp;
    int wantRefreshes;
    std::vector<std::string> wantBearers;
  };
  // Only 401 and 403 lead to a refresh, only with a stored refresh token, and only once: in the
  // last case the new token is refused as well and that refusal stands. A 500 says nothing about
  // the token, so it costs no refresh.
  const std::vector<Case> cases = {
      {"401 with a refresh token", 401, "r1", "good", true, 1, {"Bearer old", "Bearer good"}},
      {"403 with a refresh token", 403, "r1", "good", true, 1, {"Bearer old", "Bearer good"}},
      {"500 is returned", 500, "r1", "good", false, 0, {"Bearer old"}},
      {"401 without a refresh token", 401, "", "good", false, 0, {"Bearer old"}},
      {"second 401 is returned", 401, "r1", "still-bad", false, 1, {"Bearer old", "Bearer still-bad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the service, so it is destroyed after it and the link's peer outlives the
    // link.
    OwnAPI api("good", c.refusal);
    api.newLauncherToken = c.newToken;
    Endpoint(api.url("/base/"));
    SignIn("old", c.refresh);
    auto svc = NewService();
    svc->Startup(Context::Background());
    // Startup makes its first dial before it returns, so the state can be read without waiting.
    EXPECT_EQ(svc->connected(), c.wantUp);
    std::vector<std::string> want;
    for (const auto& b : c.wantBearers) want.push_back("/base/api/ws " + b);
    // The whole list is compared, which rules out a third attempt as well as a wrong bearer.
    EXPECT_EQ(api.upgrades(), want);
    EXPECT_EQ(api.refreshes(), c.wantRefreshes);
    if (c.wantRefreshes) {
      // Read back from the store: both new tokens must have been saved, or the next start would
      // present the old ones again.
      auto s = velkapi::auth::microsoft::LoadSession();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->LauncherToken, c.newToken);
      EXPECT_EQ(s->RefreshToken, "r2");
    }
  }
}

TEST_F(LinkTest, BeforeStartupNothingDialsOrEmits) {
  auto svc = NewService();
  // Without a startup context the dial, the reconnect loop and the page events are each held back.
  // Only the calls that return a status say so; scheduleReconnect and emitStatus just do nothing.
  EXPECT_EQ(svc->ensureWS().error().message(), "service not started");
  svc->scheduleReconnect("x");
  EXPECT_EQ(svc->reconnectLoopsStarted(), 0);
  EXPECT_EQ(svc->sendWS("meta_request", "id", 5, "").error().message(), "ws not connected");
  svc->emitStatus("completed");
  EXPECT_TRUE(events.Of("filesync:status").empty());
}

TEST_F(LinkTest, FailuresDuringALoopStartNoSecondLoop) {
  OwnAPI api("good", 500);
  Endpoint(api.url());
  SignIn("bad");
  LinkTimings t;
  // Far longer than the test, so the later failures are reported while the first loop is still
  // pending.
  t.reconnect = {10s};  // the loop stays in its first wait
  auto svc = NewService(t);
  svc->Startup(Context::Background());  // fails: starts the loop
  EXPECT_EQ(svc->reconnectLoopsStarted(), 1);
  svc->scheduleReconnect("write failed");
  svc->scheduleReconnect("readLoop ended");
  EXPECT_EQ(svc->reconnectLoopsStarted(), 1);
}

TEST_F(LinkTest, ReconnectsAfterADroppedLinkAndSendsFramesWithTheirEnvelope) {
  OwnAPI api("good", 401);
  Endpoint(api.url());
  SignIn("good");
  LinkTimings t;
  t.reconnect = {50ms};
  auto svc = NewService(t);
  svc->Startup(Context::Background());
  ASSERT_TRUE(svc->connected());
  ASSERT_TRUE(svc->sendWSData("meta_request", "r1", 7, metaRequestData{"b", "fp"}));
  // Empty data leaves the "data" key out altogether, as the second expected frame shows; it is not
  // sent as null or as an empty object.
  ASSERT_TRUE(svc->sendWS("files_response", "r2", 8, ""));
  auto got = api.Received(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"type":"meta_request","request_id":"r1","target_user_id":7,"data":{"build_uuid":"b","fingerprint":"fp"}})");
  EXPECT_EQ(got[1], R"({"type":"files_response","request_id":"r2","target_user_id":8})");

  svc->dropConnectionForTest();
  // The dropped link has to be announced to the page before the redial is looked at.
  auto errs = events.Wait("filesync:ws:error", 1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(Json::parse(errs[0]).contains("error"));
  // The loop redials by itself.
  ASSERT_EQ(api.upgrades(2).size(), 2u);
  ASSERT_TRUE(svc->sendWS("ping_test", "r3", 1, ""));
  // Two frames came over the first connection, so the third proves that the new one carries data.
  EXPECT_EQ(api.Received(3).size(), 3u);
}

// ------------------------------------------------------------ independent peer

// deaf: reads nothing (so no ping is answered) and sends a tick every 20
// ms; stall: reads nothing and sends nothing.
class PyPackSyncWS : public kx::testing::PythonServer {
 public:
  explicit PyPackSyncWS(const std::string& mode)
      : PythonServer("tests/backend/server/filesync/packsync_ws_fake.py", {mode}) {}
};

TEST_F(LinkTest, DataWithoutPongsEndsTheLinkAfterTheReadWaitAndTheFirstRedialFollows) {
  PyPackSyncWS py("deaf");
  ASSERT_GT(py.port(), 0);
  Endpoint(py.url());
  SignIn("t");
  LinkTimings t;
  // Pings go out every 100 ms and none is answered, while a tick arrives every 20 ms. If plain
  // data extended the read deadline, the link would never end; only a pong may do so.
  t.readWait = 600ms;
  t.pingEvery = 100ms;
  // The first redial waits 300 ms and the one after it 10 s, which keeps the dial count at exactly
  // two while the test looks.
  t.reconnect = {300ms, 10s};
  std::mutex mu;
  std::vector<SteadyClock::time_point> dials;
  std::condition_variable cv;
  // Built by hand because NewService sets no dial hook. The mutex, list and condition variable are
  // declared before the service, so its callback does not outlive them.
  ServiceOptions o;
  o.emit = events.fn();
  o.timings = t;
  o.onDial = [&] {
    std::lock_guard lk(mu);
    dials.push_back(SteadyClock::now());
    cv.notify_all();
  };
  auto svc = std::make_unique<Service>(std::move(o));
  // Taken before the dial, so the link's life is at most this span and the lower bound of 600 ms
  // cannot fail through slow connecting.
  const auto start = SteadyClock::now();
  svc->Startup(Context::Background());
  ASSERT_TRUE(svc->connected());
  auto errs = events.Wait("filesync:ws:error", 1);
  // The time of emission, not of waking up here; a late wake-up would shorten the measured gap
  // before the redial.
  const auto ended = events.FirstAt("filesync:ws:error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("timeout"), std::string::npos) << errs[0];
  // Ticks kept arriving, yet the link ended with the read wait.
  EXPECT_GE(ended - start, 600ms);
  EXPECT_LT(ended - start, 6s);
  // Declared after the service, so it unlocks first when the test ends and a late dial callback is
  // not left blocked while the service is destroyed.
  std::unique_lock lk(mu);
  cv.wait_for(lk, 10s, [&] { return dials.size() >= 2; });
  ASSERT_EQ(dials.size(), 2u);
  // Entry 0 is the startup dial. The redial must keep the first configured wait, counted from the
  // end of the link.
  EXPECT_GE(dials[1] - ended, 300ms);
}

TEST_F(LinkTest, AStalledPeerFailsASendWithinTheWriteDeadline) {
  PyPackSyncWS py("stall");
  ASSERT_GT(py.port(), 0);
  Endpoint(py.url());
  SignIn("t");
  LinkTimings t;
  t.write = 300ms;
  t.reconnect = {10s};
  auto svc = NewService(t);
  svc->Startup(Context::Background());
  ASSERT_TRUE(svc->connected());
  // A valid JSON string, since the data goes into the envelope as it is: 1 MiB of letters plus two
  // quotes.
  const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  Status st = Ok();
  SteadyClock::duration took{};
  // The first sends succeed by filling the socket buffers. Once those are full a write blocks
  // until its 300 ms deadline. The limit of 256 rounds only keeps the loop finite.
  for (int i = 0; i < 256 && st; ++i) {
    const auto s = SteadyClock::now();
    st = svc->sendWS("files_response", "r", 1, big);
    // Overwritten in each round, so after the loop it holds the duration of the failing send
    // alone.
    took = SteadyClock::now() - s;
  }
  ASSERT_FALSE(st) << "the peer took 256 MiB without reading";
  EXPECT_LT(took, 3s);  // 10x the write deadline
  EXPECT_FALSE(events.Wait("filesync:ws:error", 1).empty());
  // A failed write can be noticed by the sender and by the read loop; both together still start a
  // single loop.
  EXPECT_EQ(svc->reconnectLoopsStarted(), 1);
}

// ------------------------------------------------------------ status

TEST_F(LinkTest, StatusClearRules) {
  LinkTimings t;
  t.statusClear = 100ms;
  t.reconnect = {10s};
  // The dial is meant to fail. Startup is needed for the context, without which no status reaches
  // the page.
  Endpoint("http://127.0.0.1:1");
  SignIn("t");
  auto svc = NewService(t);
  svc->Startup(Context::Background());
  // A terminal status followed by another is not cleared by the first's
  // clear task; the lone last one is.
  svc->emitStatus("failed", Json::object({{"error", "x"}}));
  svc->emitStatus("waiting");
  svc->emitStatus(" Completed ");
  // Three statuses are emitted but only two are terminal, \"failed\" and \"Completed\", so two
  // clear tasks run. They may report in either order, hence the sort before comparing.
  auto checks = WaitClears(2);
  std::sort(checks.begin(), checks.end());
  EXPECT_EQ(checks, (std::vector<bool>{false, true}));
  // Three emitted statuses and one clear, which reaches the page as a plain null. The first task's
  // check adds no event.
  auto st = events.Wait("filesync:status", 4);
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(Json::parse(st[0]), Json::parse(R"({"error":"x","status":"failed"})"));
  EXPECT_EQ(Json::parse(st[1]), Json::parse(R"({"status":"waiting"})"));
  EXPECT_EQ(st[3], "null");
}

TEST(StatusWords, Tables) {
  // Blanks and case do not matter here, and an unknown or empty word counts as failed.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" Ready ", "waiting"}, {"pending_sender", "waiting"}, {"WAITING_RECEIVER", "waiting"},
           // The file stream's own word once the relay paired both sides.
           {"waiting", "waiting"},
           {"connecting", "connecting"}, {"Transferring", "transferring"}, {"completed", "completed"},
           {"", "failed"}, {"weird", "failed"}})
    EXPECT_EQ(normalizeUIStatus(in), want) << in;
  // Unlike the table above, this one is case-sensitive after trimming, and its fallback is
  // \"waiting\": \"Channel_created\" is therefore an unknown word.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"channel_created", "connecting"}, {" channel_joined ", "connecting"},
           {"channel_progress", "transferring"}, {"channel_completed", "completed"},
           {"channel_failed", "failed"}, {"channel_cancelled", "failed"}, {"channel_disconnected", "failed"},
           {"Channel_created", "waiting"}, {"x", "waiting"}})
    EXPECT_EQ(mapChannelStatus(in), want) << in;
  for (auto s : {"failed", " Disconnected", "cancelled", "COMPLETED"}) EXPECT_TRUE(isTerminalChannelStatus(s)) << s;
  for (auto s : {"waiting", "", "transferring"}) EXPECT_FALSE(isTerminalChannelStatus(s)) << s;
}

TEST(Helpers, IdsKeysAndAddresses) {
  const std::string a = newID(), b = newID();
  // 32 lower-case hex digits stand for 16 bytes.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(channelWaitKey(7, 9, " ab "), "7|9|ab");
  EXPECT_EQ(netJoinHostPort(" 10.0.0.5 ", 25565), "10.0.0.5:25565");
  // An IPv6 address needs brackets, or its last group could not be told from the port. One that
  // already has them is not wrapped twice.
  EXPECT_EQ(netJoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(netJoinHostPort("fe80::1", 443), "[fe80::1]:443");
  EXPECT_EQ(netJoinHostPort("[::1]", 80), "[::1]:80");
  EXPECT_EQ(netJoinHostPort("relay.example", 1), "relay.example:1");
  // Empty input gives null, text that is not JSON comes back as a trimmed string, and only valid
  // JSON is parsed.
  EXPECT_EQ(decodeAny(""), nullptr);
  EXPECT_EQ(decodeAny(" not json "), "not json");
  EXPECT_EQ(decodeAny(R"({"a":1})"), Json::parse(R"({"a":1})"));
}

// ------------------------------------------------------------ tables and frames

TEST(ReplyTables, ReplyChanChecksTheAskedUser) {
  Service svc;
  auto ch = std::make_shared<Mailbox<metaResponseResult>>();
  svc.registerMetaWait("req", {ch, 5});
  // A wait that names user 0 matches nobody, not even a sender of 0; otherwise a frame without a
  // sender could answer it.
  svc.registerMetaWait("zero", {std::make_shared<Mailbox<metaResponseResult>>(), 0});
  // The table is read under the service's lock, which replyChan leaves to its caller. The
  // registrations above are done before it is taken.
  std::lock_guard lk(svc.lock());
  EXPECT_EQ(svc.replyChan(svc.metaWait, " req ", 5), ch);
  EXPECT_EQ(svc.replyChan(svc.metaWait, "req", 6), nullptr);
  EXPECT_EQ(svc.replyChan(svc.metaWait, "req", 0), nullptr);
  EXPECT_EQ(svc.replyChan(svc.metaWait, "other", 5), nullptr);
  EXPECT_EQ(svc.replyChan(svc.metaWait, "zero", 0), nullptr);
}

TEST(ReplyTables, ChannelCreatedGoesOnlyToItsBuild) {
  Service svc;
  auto b1 = std::make_shared<Mailbox<channelCreatedEvent>>();
  auto b2 = std::make_shared<Mailbox<channelCreatedEvent>>();
  // Registered first and for the same pair of users, so a lookup that ignored the build would be
  // likely to hand it the event meant for b2.
  svc.registerChannelWait(channelWaitKey(7, 9, "b1"), b1);
  channelCreatedEvent ev;
  ev.sender_user_id = 7;
  ev.receiver_user_id = 9;
  ev.build_uuid = "b2";
  ev.channel_id = "c1";
  svc.registerChannelWait(channelWaitKey(7, 9, "b2"), b2);
  svc.deliverChannelCreated(ev);
  // Delivery happens inside the call, so a zero wait is enough to tell whether the mailbox was
  // filled.
  EXPECT_FALSE(b1->Take(Context(), 0ms));
  EXPECT_EQ(b2->Take(Context(), 0ms)->channel_id, "c1");
  // With nobody waiting for b2, the wait for b1 of the same pair still
  // does not take it: that channel belongs to another sync.
  svc.deleteChannelWait(channelWaitKey(7, 9, "b2"));
  svc.deliverChannelCreated(ev);
  EXPECT_FALSE(b1->Take(Context(), 0ms));
  // The blanks in the event's build are trimmed before the key is formed, so it meets the wait
  // registered as \"b1\".
  ev.build_uuid = " b1 ";
  svc.deliverChannelCreated(ev);
  EXPECT_EQ(b1->Take(Context(), 0ms)->channel_id, "c1");
}

// Builds an incoming frame. The sender is an object merged into the top level, so a case can
// choose which key names the user. Passing {} gives a null value and leaves the sender out, and
// null data leaves out the \"data\" key.
std::string Frame(const std::string& type, const std::string& id, const Json& sender, const Json& data) {
  Json f = {{"type", type}, {"request_id", id}, {"target_user_id", 42}};
  if (sender.is_object()) f.update(sender);
  if (!data.is_null()) f["data"] = data;
  return f.dump();
}

// Zero index and zero count are left out, as the real frames leave out a zero chunk_index, so
// chunk 0 arrives without its index. The payload is a plain marker: reassembly joins the text and
// does not unpack it.
Json Chunk(const std::string& payload, int index, int count, bool allow = true) {
  Json d = {{"allow", allow}, {"compression", "gzip"}, {"payload", payload}};
  if (index) d["chunk_index"] = index;
  if (count) d["chunk_count"] = count;
  return d;
}

TEST(MetaFrames, CuttingIntoFramesOfAtMost8192Bytes) {
  const std::string payload(20000, 'Q');
  auto frames = buildMetaResponseMessages(" 0123456789abcdef0123456789abcdef ", 12345, payload);
  ASSERT_TRUE(frames);
  // Two frames hold at most 16384 bytes, envelope included, which is too little for 20000. Three
  // hold up to 24576, which leaves room for the envelopes.
  ASSERT_EQ(frames->size(), 3u);
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    const std::string wire = kx::json::Marshal((*frames)[i]);
    // The limit applies to the marshalled frame and not to the payload alone.
    EXPECT_LE(wire.size(), kMaxMetaMessageBytes);
    auto f = Json::parse(wire);
    EXPECT_EQ(f["request_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(f["data"]["chunk_count"], 3);
    // The first frame has no chunk_index key, so the default of 0 stands in for it.
    EXPECT_EQ(f["data"].value("chunk_index", 0), static_cast<int>(i));
    joined += f["data"]["payload"].get<std::string>();
  }
  EXPECT_EQ(joined, payload);
  // One frame: chunk_count 1 and no chunk_index key.
  auto one = buildMetaResponseMessages("r", 1, "abc");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(kx::json::Marshal((*one)[0]),
            R"({"type":"meta_response","request_id":"r","target_user_id":1,"data":{"allow":true,"compression":"gzip","payload":"abc","chunk_count":1}})");
  EXPECT_EQ(splitMetaResponsePayloadByMessageSize("r", 1, "abc", 1, 0).error().message(),
            "invalid max meta_response message size: 0");
  // The envelope alone is longer than 20 bytes, so not even one payload byte would fit; an error
  // is returned instead of cutting forever.
  EXPECT_EQ(splitMetaResponsePayloadByMessageSize("r", 1, "abc", 1, 20).error().message(),
            "meta_response chunk 0 does not fit into 20 bytes");
}

TEST(MetaFrames, ReassemblyEdgeCases) {
  const Json from7 = {{"from_user_id", 7}};
  struct Case {
    std::string name;
    std::vector<std::string> frames;  // for request "req", asked of user 7
    std::string wantPayload;          // complete reply; empty: see wantError
    std::string wantError;            // empty and no payload: still waiting
    bool wantAllow = true;
  };
  // Chunks count by distinct index: C at 2, A at 0, A again and B at 1 make \"ABC\" on the fourth
  // frame, while A, A, B is three frames but only two chunks. Indexes run from 0 to count - 1, so
  // 3 of 3 is out of range, and a count must stay the same within a reply.
  const std::vector<Case> cases = {
      {"order 2, 0, 1 with a repeat",
       {Frame("meta_response", "req", from7, Chunk("C", 2, 3)), Frame("meta_response", "req", from7, Chunk("A", 0, 3)),
        Frame("meta_response", "req", from7, Chunk("A", 0, 3)), Frame("meta_response", "req", from7, Chunk("B", 1, 3))},
       "ABC", ""},
      {"repeat does not complete early",
       {Frame("meta_response", "req", from7, Chunk("A", 0, 3)), Frame("meta_response", "req", from7, Chunk("A", 0, 3)),
        Frame("meta_response", "req", from7, Chunk("B", 1, 3))},
       "", ""},
      {"single frame without chunk_index", {Frame("meta_response", "req", from7, Chunk("whole", 0, 1))}, "whole", ""},
      {"count mismatch",
       {Frame("meta_response", "req", from7, Chunk("A", 0, 4)), Frame("meta_response", "req", from7, Chunk("B", 1, 3))},
       "", "meta response chunk count mismatch for request req"},
      {"count 32769", {Frame("meta_response", "req", from7, Chunk("A", 0, 32769))}, "",
       "invalid meta response chunk count 32769"},
      {"count -1", {Frame("meta_response", "req", from7, Chunk("A", 0, -1))}, "", "invalid meta response chunk count -1"},
      {"index 3 of 3", {Frame("meta_response", "req", from7, Chunk("A", 3, 3))}, "",
       "invalid meta response chunk index 3 of 3"},
      {"wrong sender ignored", {Frame("meta_response", "req", {{"from_user_id", 8}}, Chunk("x", 0, 1))}, "", ""},
      {"unknown id ignored", {Frame("meta_response", "other", from7, Chunk("x", 0, 1))}, "", ""},
      {"refusal drops buffered chunks",
       {Frame("meta_response", "req", from7, Chunk("A", 0, 3)),
        Frame("meta_response", "req", from7, Json{{"allow", false}})},
       "", "", false},
      {"sender only as user_id", {Frame("meta_response", "req", {{"user_id", 7}}, Chunk("u", 0, 1))}, "u", ""},
      {"from_user_id 0, sender_user_id 7",
       {Frame("meta_response", "req", {{"from_user_id", 0}, {"sender_user_id", 7}}, Chunk("s", 0, 1))}, "s", ""},
      {"ws_error ends the wait", {Frame("ws_error", "req", {}, Json{{"request_id", "req"}, {"code", " offline "}})},
       "", "ws_error: offline"},
      {"ws_error names the request only in its data",
       {Frame("ws_error", "", {}, Json{{"request_id", " req "}, {"code", "target_offline"}})}, "",
       "ws_error: target_offline"},
      {"ws_error of another request leaves the wait",
       {Frame("ws_error", "req", {}, Json{{"request_id", "other"}, {"code", "x"}})}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    auto ch = std::make_shared<Mailbox<metaResponseResult>>();
    svc.registerMetaWait("req", {ch, 7});
    // Handled on this thread from start to end, so the mailbox can be read right after the loop.
    // Replies are matched even though the service was never started.
    for (const auto& f : c.frames) svc.handleWSMessage(f);
    auto got = ch->Take(Context(), 0ms);
    // A refusal has neither payload nor error and would look like \"still waiting\" in the table,
    // so wantAllow marks it.
    const bool refusal = !c.wantAllow;
    if (c.wantPayload.empty() && c.wantError.empty() && !refusal) {
      EXPECT_FALSE(got) << "a reply arrived";
      continue;
    }
    ASSERT_TRUE(got);
    if (!c.wantError.empty()) {
      ASSERT_TRUE(got->Err);
      EXPECT_EQ(got->Err->message(), c.wantError);
      std::lock_guard lk(svc.lock());
      // An error has to drop the chunks collected so far too, or they would stay in the table
      // after their wait has ended.
      EXPECT_TRUE(svc.metaChunks.empty());
      continue;
    }
    ASSERT_FALSE(got->Err) << got->Err->message();
    EXPECT_EQ(got->Data.allow, c.wantAllow);
    EXPECT_EQ(got->Data.payload, c.wantPayload);
    std::lock_guard lk(svc.lock());
    EXPECT_TRUE(svc.metaChunks.empty());
  }
}

TEST(MetaFrames, ReassemblyStopsAtTheRecordCap) {
  // Two parts of a three-part reply already hold more than a record may
  // inflate to: buffering the rest would only grow memory for a reply that
  // is refused later anyway.
  const std::string part((kMaxRemoteMeta / 2) + 1, 'Q');
  Service svc;
  auto ch = std::make_shared<Mailbox<metaResponseResult>>();
  svc.registerMetaWait("req", {ch, 7});
  svc.handleWSMessage(Frame("meta_response", "req", {{"from_user_id", 7}}, Chunk(part, 0, 3)));
  // Still waiting: the first part is within the cap, so the error must come from the running
  // total.
  EXPECT_FALSE(ch->Take(Context(), 0ms));
  svc.handleWSMessage(Frame("meta_response", "req", {{"from_user_id", 7}}, Chunk(part, 1, 3)));
  auto got = ch->Take(Context(), 0ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Err);
  EXPECT_EQ(got->Err->message(), "meta response for request req exceeds 67108864 bytes");
  std::lock_guard lk(svc.lock());
  EXPECT_TRUE(svc.metaChunks.empty());
}

TEST_F(LinkTest, FilesResponsesAndChannelFramesReachWaitersAndThePage) {
  // No link is needed, as the frames are handed in directly. Startup runs for its context, and the
  // long reconnect wait keeps the loop quiet.
  Endpoint("http://127.0.0.1:1");
  SignIn("t");
  LinkTimings t;
  t.reconnect = {10s};
  auto svc = NewService(t);
  svc->Startup(Context::Background());
  auto files = std::make_shared<Mailbox<filesResponseResult>>();
  svc->registerFilesWait("f1", {files, 7});
  // The id is right but user 7 was asked, so user 8's answer is dropped and the wait stays in
  // place for the next frame.
  svc->handleWSMessage(Frame("files_response", "f1", {{"from_user_id", 8}}, Json{{"allow", true}}));
  EXPECT_FALSE(files->Take(Context(), 0ms));
  // The sender may also be named by source_user_id, and the request id is trimmed before the
  // lookup.
  svc->handleWSMessage(Frame("files_response", " f1 ", {{"source_user_id", 7}},
                             Json{{"allow", true}, {"files", {{{"path", "a"}, {"size", 1}, {"sha256", "h"}}}}}));
  auto got = files->Take(Context(), 0ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Data.allow);
  ASSERT_EQ(got->Data.files.size(), 1u);

  // One channel frame gives two page events: the frame itself and a status derived from its type,
  // which carries the same event along.
  svc->handleWSMessage(Json{{"type", "channel_progress"}, {"event", {{"channel_id", "c9"}, {"transferred_bytes", 5}}}}.dump());
  auto ev = events.Wait("filesync:channel:event", 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Json::parse(ev[0])["type"], "channel_progress");
  auto st = events.Wait("filesync:status", 1);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(Json::parse(st[0])["status"], "transferring");
  EXPECT_EQ(Json::parse(st[0])["event"]["channel_id"], "c9");

  auto created = std::make_shared<Mailbox<channelCreatedEvent>>();
  svc->registerChannelWait(channelWaitKey(3, 4, "b"), created);
  svc->handleWSMessage(Json{{"type", "channel_created"},
                            {"event", {{"channel_id", "c1"}, {"sender_user_id", 3}, {"receiver_user_id", 4},
                                       {"build_uuid", "b"}}}}.dump());
  auto c = created->Take(Context(), 0ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, "channel_created");  // filled from the frame
  EXPECT_EQ(c->channel_id, "c1");

  svc->handleWSMessage("not json");
  svc->handleWSMessage(R"({"type":"unknown"})");
  // The two are channel_progress and channel_created; the malformed text and the unknown type
  // added nothing.
  EXPECT_EQ(events.Of("filesync:channel:event").size(), 2u);
}

// Bytes that are not UTF-8, from the server or a peer, reach the page as
// U+FFFD, one for each bad byte as Go decodes them: the event is still
// JSON, and the frame cannot end the process.
TEST_F(LinkTest, BytesThatAreNotUTF8ReachThePageAsReplacementCharacters) {
  Endpoint("http://127.0.0.1:1");
  SignIn("t");
  LinkTimings t;
  t.reconnect = {10s};
  auto svc = NewService(t);
  svc->Startup(Context::Background());
  // 0xff can never begin a character. 0xc3 opens a two-byte one, but the bracket does not continue
  // it, so the bracket survives and there are two replacements.
  const std::string bad = "c\xff\xc3(";
  // Joined as raw text, because the JSON library throws when it is asked to dump a string that is
  // not UTF-8.
  svc->handleWSMessage(R"({"type":"channel_progress","event":{"channel_id":")" + bad + R"("}})");
  svc->handleWSMessage(R"({"type":"ws_error","request_id":"r1","data":{"code":")" + bad + R"("}})");
  auto ev = events.Wait("filesync:channel:event", 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Json::parse(ev[0])["event"]["channel_id"], "c\uFFFD\uFFFD(") << ev[0];
  auto st = events.Wait("filesync:status", 1);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(Json::parse(st[0])["event"]["channel_id"], "c\uFFFD\uFFFD(");
  // Nobody waits for r1, yet the page still hears of the error.
  auto errs = events.Wait("filesync:ws:error", 1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(Json::parse(errs[0])["data"]["code"], "c\uFFFD\uFFFD(");
}

// ------------------------------------------------------------ policy

class PolicyTest : public LinkTest {
 protected:
  // The base goes first: it saves the configuration that Endpoint and Mode then change, and its
  // TearDown restores it.
  void SetUp() override {
    LinkTest::SetUp();
    Endpoint(api.url());
    SignIn("t");
    api.Reply("GET", "/api/friends", 200, R"({"status":true,"friends":[{"user_id":5,"login":"f"}]})");
  }
  void Mode(const std::string& m) {
    config::Global().Modify([&](config::Config& c) { c.ModpackGet = m; });
  }
  kx::testing::HttpServer api;
};

TEST_F(PolicyTest, SettingFriendsListAndOpenRelayWorld) {
  struct Case {
    std::string name, mode;
    std::int64_t user;
    bool friendsDown;
    bool wantAuto, wantAllow, wantErr;
  };
  // wantAuto without wantAllow means refused without asking, as for a stranger under \"friends\".
  // \"nothing\" answers no request by itself and leaves it to the user. A list that cannot be read
  // is an error and not a refusal.
  const std::vector<Case> cases = {
      {"all", "all", 99, false, true, true, false},
      {"friends: a friend", "friends", 5, false, true, true, false},
      {"friends: not a friend", "friends", 6, false, true, false, false},
      {"friends: user 0", "friends", 0, false, true, false, false},
      {"friends: list down", "friends", 5, true, false, false, true},
      {"nothing", "nothing", 5, false, false, false, false},
  };
  // Shared by the cases, so by the time the list is down this service has already read it once;
  // the expected error means that the earlier answer is not reused.
  auto svc = NewService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mode(c.mode);
    if (c.friendsDown) api.Reply("GET", "/api/friends", 502, "down");
    auto d = svc->decideIncomingRequestPolicy(c.user);
    EXPECT_EQ(d.autoAnswer, c.wantAuto);
    EXPECT_EQ(d.allow, c.wantAllow);
    EXPECT_EQ(d.err.has_value(), c.wantErr);
    // The page's method follows the same decision and fails exactly when that one carries an
    // error.
    auto p = svc->GetIncomingRequestPolicy(c.user);
    EXPECT_EQ(p.has_value(), !c.wantErr);
    if (c.friendsDown) api.Reply("GET", "/api/friends", 200, R"({"status":true,"friends":[]})");
  }
  // Hosting a relay world open to all allows everything, whatever the setting.
  Mode("nothing");
  // User 6 is no friend and the setting is \"nothing\", so only the world can allow this. \"ALL \"
  // matches despite its case and trailing blank.
  auto rs = velkapi::relay::BeginRuntimeSession("host", "sess-policy", "World", "ALL ", 0, "");
  rs->SetShare(true, "World", "");
  auto d = svc->decideIncomingRequestPolicy(6);
  EXPECT_TRUE(d.autoAnswer);
  EXPECT_TRUE(d.allow);
  // With sharing off the setting decides again, even though the runtime session still exists.
  rs->SetShare(false, "", "");
  EXPECT_FALSE(svc->decideIncomingRequestPolicy(6).autoAnswer);
  // The runtime session is held outside this fixture, so it is removed here to keep it from
  // opening the policy in later tests.
  velkapi::relay::ClearRuntimeSession("sess-policy");
}

TEST_F(PolicyTest, RequestsAnsweredByPolicyOrPutBeforeThePage) {
  // Takes the place of the fixture's server as the endpoint, because the sent frames have to be
  // seen. The modes used here need no friends list.
  OwnAPI ws("t", 401);
  Endpoint(ws.url());
  auto svc = NewService();
  svc->Startup(Context::Background());
  ASSERT_TRUE(svc->connected());
  Mode("nothing");
  svc->handleWSMessage(Frame("meta_request", "m1", {{"from_user_id", 6}}, Json{{"build_uuid", " b "}, {"fingerprint", "fp"}}));
  auto prompts = events.Wait("filesync:prompt:meta_request", 1);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(Json::parse(prompts[0]),
            Json::parse(R"({"requestId":"m1","fromUserId":6,"buildUuid":"b","fingerprint":"fp"})"));
  svc->handleWSMessage(Frame("files_request", "f1", {{"from_user_id", 6}},
                             Json{{"build_uuid", "b"}, {"files", {{{"path", "a"}, {"size", 1}, {"sha256", "h"}}}}}));
  auto fprompts = events.Wait("filesync:prompt:files_request", 1);
  ASSERT_EQ(fprompts.size(), 1u);
  EXPECT_EQ(Json::parse(fprompts[0])["files"][0]["path"], "a");
  // "all": a refusal-free automatic answer; a missing pack sends nothing.
  Mode("all");
  svc->handleWSMessage(Frame("meta_request", "m2", {{"from_user_id", 6}}, Json{{"build_uuid", "missing"}}));
  // Still only the prompt for m1, so m2 was taken by the policy and not shown to the user.
  EXPECT_EQ(events.Of("filesync:prompt:meta_request").size(), 1u);
  // An explicit refusal from the page goes out as {"allow": false}.
  ASSERT_TRUE(svc->RespondMeta(" m1 ", 6, "b", false));
  // Frames are kept in the order they came. The refusal for m1 being the first one also shows that
  // m2 sent nothing.
  auto sent = ws.Received(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"type":"meta_response","request_id":"m1","target_user_id":6,"data":{"allow":false}})");
  // Allowing a request needs the pack, so an unknown one is reported to the page's caller; the
  // refusal above did not look for it.
  EXPECT_EQ(svc->RespondMeta("m3", 6, "missing", true).error().message(), "pack missing not found");
}

}  // namespace
}  // namespace kx::server::filesync
