// The shared API WebSocket against a server written with python3's
// websockets library: plain, over TLS with a test certificate authority,
// and through tinyproxy as the environment's proxy.
#include "backend/velkapi/friends/ws.h"

#include <gtest/gtest.h>

#include <future>

#include "backend/velkapi_core/api_fixture.h"
#include "backend/velkapi_core/tinyproxy.h"
#include "backend/velkapi_core/ws_fake.h"
#include "platform/proc/process.h"
#include "support/tls_front.h"

namespace kx::velkapi::friends {
namespace {

using namespace std::chrono_literals;

// Collects what the callbacks see and lets the test wait for it.
class Recorder {
 public:
  WSCallbacks Callbacks() {
    WSCallbacks cb;
    cb.OnConnect = [this] { add("connect"); };
    cb.OnDisconnect = [this] { add("disconnect"); };
    cb.OnHello = [this](std::int64_t ts) { add("hello " + std::to_string(ts)); };
    cb.OnEvent = [this](const WSMessage& m) {
      std::lock_guard lk(mu_);
      messages_.push_back(m);
      log_.push_back("event " + m.Type);
      cv_.notify_all();
    };
    cb.OnError = [this](const Error& e) { add("error " + e.message()); };
    return cb;
  }
  // Waits until an entry starting with prefix has been seen n times.
  bool WaitFor(const std::string& prefix, int n = 1, Duration limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(prefix) >= n; });
  }
  int Count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    return countLocked(prefix);
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::vector<WSMessage> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(s));
    cv_.notify_all();
  }
  int countLocked(const std::string& prefix) const {
    int n = 0;
    for (auto& l : log_) n += l.starts_with(prefix);
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<WSMessage> messages_;
};

WSOptions Shrunk() {
  WSOptions o;
  o.ReconnectMin = 20ms;
  o.ReconnectMax = 200ms;
  return o;
}

class SharedWSTest : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    trace.SetOptions({.dir = tmp / "logs"});
  }
  std::string TraceText() {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(tmp / "logs")) all += kx::testing::Slurp(e.path());
    return all;
  }
  DayTrace trace{"p2p-trace-"};
};

// How the client reaches the python server.
enum class Route { Plain, TLS, Proxy, ProxyTLS };

class SharedWSRoutes : public SharedWSTest, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    SharedWSTest::SetUp();
    const Route r = GetParam();
    const bool tls = r == Route::TLS || r == Route::ProxyTLS;
    const bool viaProxy = r == Route::Proxy || r == Route::ProxyTLS;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "SSL_CERT_DIR"})
      env.Unset(v);
    if (tls) {
      ASSERT_TRUE(ca.WriteBundle(tmp / "ca.pem"));
      env.Set("SSL_CERT_FILE", tmp / "ca.pem");
    }
    py = std::make_unique<PyWSServer>("L1", tls ? tmp.Write("cert.pem", ca.ServerCertPEM()) : "",
                                      tls ? tmp.Write("key.pem", ca.ServerKeyPEM()) : "");
    ASSERT_NE(py->port(), 0);
    // Through the proxy the client asks for a name only the proxy resolves.
    host = viaProxy ? kProxiedHost : "localhost";
    if (viaProxy) {
      if (!testing::TinyProxy::Available()) GTEST_SKIP() << "tinyproxy's mount namespace needs root";
      proxy = std::make_unique<testing::TinyProxy>(std::vector<std::string>{kProxiedHost});
      ASSERT_NE(proxy->Port(), 0) << "tinyproxy did not start";
      env.Set(tls ? "HTTPS_PROXY" : "http_proxy", proxy->URL());
    }
    SelectEndpoint(std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(py->port()));
  }

  static constexpr const char* kProxiedHost = "api.kestrova.test";
  kx::testing::TestCA ca{{"localhost", kProxiedHost}};
  std::unique_ptr<PyWSServer> py;
  std::unique_ptr<testing::TinyProxy> proxy;
  std::string host;
};

TEST_P(SharedWSRoutes, HandshakeHelloEventsAndRaw) {
  StoreSession(SignedIn("L1"));
  sharedWSManager m({}, &trace);
  Recorder a, b;
  auto offA = m.RegisterSharedCallbacks(Shrunk(), a.Callbacks());
  auto offB = m.RegisterSharedCallbacks({}, b.Callbacks());
  ASSERT_TRUE(a.WaitFor("event Hello"));
  ASSERT_TRUE(b.WaitFor("event Hello"));
  auto log = a.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "connect");
  EXPECT_EQ(log[1], "hello 1712345678");
  EXPECT_EQ(log[2], "event Hello");

  auto hello = a.Messages().at(0);
  auto headers = json::Parse<std::map<std::string, std::map<std::string, std::string>>>(hello.Event.bytes);
  ASSERT_TRUE(headers);
  EXPECT_EQ((*headers)["headers"]["Authorization"], "Bearer L1");
  EXPECT_EQ((*headers)["headers"]["X-Client-Kind"], "launcher");
  EXPECT_FALSE((*headers)["headers"]["X-Device-Id"].empty());

  // Raw byte for byte, unknown keys and spacing kept; a frame that is not
  // JSON fails each subscriber's decoding and keeps the connection.
  const std::string raw = R"({ "type" : "note", "extra": [1, 2.50],"ts":7 })";
  ASSERT_TRUE(m.SendFrame(Context::Background(), json::Marshal(SayFrames{"say", {raw, "not json", R"({"ts":"x"})"}})));
  ASSERT_TRUE(a.WaitFor("event note"));
  ASSERT_TRUE(a.WaitFor("error ws decode json: ", 2));
  ASSERT_TRUE(b.WaitFor("error ws decode json: ", 2));
  auto note = a.Messages().back();
  EXPECT_EQ(note.Raw, raw);
  EXPECT_EQ(note.TS, 7);
  EXPECT_EQ(a.Count("disconnect"), 0);
  offA();
  offB();
  offA();
  if (proxy) {
    EXPECT_EQ(proxy->Tunnels(host + ":" + std::to_string(py->port())), 1);
  }
}

std::string routeName(const ::testing::TestParamInfo<Route>& i) {
  static const char* const names[] = {"Plain", "TLS", "Proxy", "ProxyTLS"};
  return names[static_cast<int>(i.param)];
}
INSTANTIATE_TEST_SUITE_P(Routes, SharedWSRoutes,
                         ::testing::Values(Route::Plain, Route::TLS, Route::Proxy, Route::ProxyTLS), routeName);


TEST_F(SharedWSTest, FramesQueuedWhileDownGoOutAfterConnect) {
  PyWSServer py("L1");
  SelectEndpoint(py.url());
  sharedWSManager m({}, &trace);
  Recorder r;
  // Signed out: the loop keeps failing while frames wait.
  auto off = m.RegisterSharedCallbacks(Shrunk(), r.Callbacks());
  ASSERT_TRUE(r.WaitFor("error empty launcher bearer token (not authorized)"));
  ASSERT_TRUE(m.SendFrame(Context::Background(), R"({"type":"first","data":{"token":"secret-1"}})"));
  ASSERT_TRUE(m.SendFrame(Context::Background(), R"({"type":"second"})"));
  StoreSession(SignedIn("L1"));
  ASSERT_TRUE(r.WaitFor("event echo", 2));
  std::vector<std::string> order;
  for (auto& l : r.Log())
    if (l == "connect" || l.starts_with("event")) order.push_back(l);
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "connect");
  auto msgs = r.Messages();
  EXPECT_EQ(msgs[1].Event.bytes, R"({"type":"first","data":{"token":"secret-1"}})");
  EXPECT_EQ(msgs[2].Event.bytes, R"({"type":"second"})");
  off();

  std::string t = TraceText();
  EXPECT_EQ(t.find("secret-1"), std::string::npos);
  EXPECT_NE(t.find(R"(ws_shared_send_write type=first json={"data":{"token":"\u003credacted\u003e"},"type":"first"})"),
            std::string::npos);
  EXPECT_NE(t.find("ws_shared_error empty launcher bearer token (not authorized)"), std::string::npos);
  EXPECT_NE(t.find("ws_shared_connected"), std::string::npos);
}

// A server that echoes what it got carries the session's own token under
// names no key rule knows and inside free text: the trace keeps the frames
// without the value.
TEST_F(SharedWSTest, TheSessionTokenLeavesTheTraceWhateverCarriesIt) {
  const std::string token = "L-9f2c7a4e1b8d5063";
  PyWSServer py(token);
  SelectEndpoint(py.url());
  StoreSession(SignedIn(token));
  sharedWSManager m({}, &trace);
  Recorder r;
  auto off = m.RegisterSharedCallbacks(Shrunk(), r.Callbacks());
  ASSERT_TRUE(r.WaitFor("connect"));
  const std::string seen = R"({"type":"seen","data":{"values":[")" + token + R"("],"note":"X-Session )" + token + R"("}})";
  ASSERT_TRUE(m.SendFrame(Context::Background(), json::Marshal(SayFrames{"say", {seen}})));
  ASSERT_TRUE(r.WaitFor("event seen"));
  off();
  const std::string t = TraceText();
  EXPECT_EQ(t.find(token), std::string::npos) << t;
  EXPECT_NE(t.find(R"(ws_shared_recv type=seen json={"data":{"note":"X-Session <redacted>","values":["<redacted>"]},"type":"seen"})"),
            std::string::npos)
      << t;
}

// The refresh and the dial share one base, so one server answers both:
// the platform's own WebSocket server, which also answers plain requests.
TEST_F(SharedWSTest, RejectedHandshakeRefreshesOnceAndDialsAgain) {
  std::atomic<int> refreshes{0}, dials{0};
  std::mutex connsMu;
  std::vector<std::shared_ptr<ws::Conn>> conns;
  auto server = ws::Server::Listen("127.0.0.1:0", [&](ws::Exchange& ex) {
    const auto& req = ex.request();
    if (req.path == "/user/refresh/launcher") {
      ++refreshes;
      return ex.Reply(200, R"({"status":true,"LauncherToken":"fresh","RefreshToken":"R2"})", "application/json");
    }
    ++dials;
    if (req.Header("Authorization").value_or("") != "Bearer fresh") return ex.Reply(401, "unauthorized\n");
    auto c = ex.Upgrade({});
    if (!c) return;
    (void)(*c)->WriteText(R"({"type":"hello","ts":1})");
    std::lock_guard lk(connsMu);
    conns.push_back(*c);
  });
  ASSERT_TRUE(server) << server.error().message();
  SelectEndpoint("http://" + (*server)->Addr());
  StoreSession(SignedIn("stale", "R1"));
  {
    sharedWSManager m({}, &trace);
    Recorder r;
    auto off = m.RegisterSharedCallbacks(Shrunk(), r.Callbacks());
    ASSERT_TRUE(r.WaitFor("hello 1"));
    off();
  }
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(StoredSession().LauncherToken, "fresh");
  EXPECT_EQ(StoredSession().RefreshToken, "R2");
  {
    std::lock_guard lk(connsMu);
    for (auto& c : conns) c->Close();
  }
  (*server)->Close();
}

TEST_F(SharedWSTest, RejectedHandshakeWithoutRefreshTokenBacksOff) {
  PyWSServer py("other");
  SelectEndpoint(py.url());
  StoreSession(SignedIn("stale"));
  sharedWSManager m({}, &trace);
  Recorder r;
  auto off = m.RegisterSharedCallbacks(Shrunk(), r.Callbacks());
  ASSERT_TRUE(r.WaitFor("error websocket: bad handshake", 2));
  EXPECT_EQ(r.Count("connect"), 0);
  off();
}

TEST_F(SharedWSTest, QueueFullTimesOutOrEndsWithContext) {
  SelectEndpoint(kx::testing::RefusedURL());
  SharedWSTimings t;
  t.sendTimeout = 50ms;
  t.queueCapacity = 2;
  sharedWSManager m(t, &trace);
  ASSERT_TRUE(m.SendFrame(Context::Background(), "[1]"));
  ASSERT_TRUE(m.SendFrame(Context::Background(), "[2]"));
  auto full = m.SendFrame(Context::Background(), "[3]");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "velkapi ws send timeout");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = m.SendFrame(ctx, "[4]");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled()));
  EXPECT_NE(TraceText().find("ws_shared_send_enqueue raw_len=3"), std::string::npos);
}

TEST_F(SharedWSTest, ReconnectAndConnectivityKicks) {
  PyWSServer py("L1");
  SelectEndpoint(py.url());
  StoreSession(SignedIn("L1"));
  sharedWSManager m({}, &trace);
  Recorder r;
  auto off = m.RegisterSharedCallbacks(Shrunk(), r.Callbacks());
  ASSERT_TRUE(r.WaitFor("event Hello"));
  m.ReconnectShared();
  ASSERT_TRUE(r.WaitFor("event Hello", 2));
  EXPECT_EQ(r.Count("disconnect"), 1);
  EXPECT_EQ(r.Count("connect"), 2);

  m.connectivityChanged(true);   // first status online: nothing
  m.connectivityChanged(false);
  m.connectivityChanged(true);   // back online: one kick
  ASSERT_TRUE(r.WaitFor("event Hello", 3));
  EXPECT_EQ(r.Count("disconnect"), 2);
  off();
  EXPECT_NE(TraceText().find("ws_shared_kick_reconnect"), std::string::npos);
}

// A frame over the read limit ends the connection. So does a server that
// stops answering pings once the pong wait passes, even while it still
// sends: data frames do not stand in for pongs. The loop dials again after
// each.
TEST_F(SharedWSTest, ReadLimitAndMissingPongsEndTheConnection) {
  PyWSServer py("L1");
  SelectEndpoint(py.url());
  StoreSession(SignedIn("L1"));
  sharedWSManager m({}, &trace);
  Recorder r;
  WSOptions o = Shrunk();
  o.ReadLimit = 200;  // the hello (about 150 bytes) fits
  // Pongs answered well within the wait keep the link even on a loaded
  // machine; without them it ends two seconds after the last one.
  o.PingInterval = 50ms;
  o.PongWait = 2s;
  auto off = m.RegisterSharedCallbacks(o, r.Callbacks());
  ASSERT_TRUE(r.WaitFor("event Hello"));
  ASSERT_TRUE(m.SendFrame(Context::Background(), R"({"type":"big","pad":")" + std::string(300, 'x') + R"("})"));
  ASSERT_TRUE(r.WaitFor("error websocket: read limit exceeded"));
  ASSERT_TRUE(r.WaitFor("event Hello", 2));
  EXPECT_EQ(r.Count("disconnect"), 1);

  ASSERT_TRUE(m.SendFrame(Context::Background(), R"({"type":"deaf"})"));
  ASSERT_TRUE(r.WaitFor("disconnect", 2));
  ASSERT_TRUE(r.WaitFor("event Hello", 3));
  off();
  auto log = r.Log();
  auto second = std::find(log.begin(), log.end(), "event Hello") + 1;
  second = std::find(second, log.end(), "event Hello");
  auto cut = std::find(second, log.end(), "disconnect");
  ASSERT_NE(cut, log.end());
  EXPECT_GT(std::count(second, cut, "event tick"), 0) << "the server sent nothing while deaf";
  ASSERT_NE(cut + 1, log.end());
  EXPECT_TRUE(cut[1].starts_with("error read tcp ") && cut[1].ends_with(": i/o timeout")) << cut[1];
}

TEST(SharedWSPure, MakeWSURL) {
  EXPECT_EQ(makeWSURL("http://127.0.0.1:8080", "/api/ws").value_or("?"), "ws://127.0.0.1:8080/api/ws");
  EXPECT_EQ(makeWSURL(" https://h.example/x/?q=1#f ", "/api/ws").value_or("?"), "wss://h.example/x/api/ws");
  EXPECT_EQ(makeWSURL("api.example", "/api/ws").value_or("?"), "wss://api.example/api/ws");
}

TEST(SharedWSPure, TraceSummaries) {
  struct Case {
    std::string frame, want;
  } cases[] = {
      {R"({"type":"call_signal","data":{"token":"abc","to":5}})",
       R"(type=call_signal json={"data":{"to":5,"token":"\u003credacted\u003e"},"type":"call_signal"})"},
      {"[1,2]", "raw_len=5"},
      {R"({"type":"p2p","event":{"token":"t","payload":{"sdp":"v=0","candidate":"c"},)"
       R"("channel":{"secret_message":"s","ice":[{"credential":"x","password":"p"}]}}})",
       R"(type=p2p json={"event":{"channel":{"ice":[{"credential":"\u003credacted\u003e","password":"\u003credacted\u003e"}],)"
       R"("secret_message":"\u003credacted\u003e"},"payload":{"candidate":"\u003ccandidate\u003e","sdp":"\u003csdp\u003e"},)"
       R"("token":"\u003credacted\u003e"},"type":"p2p"})"},
      // Every kind of token and HTTP secret, in any letter case, at any
      // depth; keys that only look alike stay.
      {R"({"type":"x","Authorization":"Bearer a","data":{"access_token":"b","Refresh_Token":"c",)"
       R"("id_token":"d","list":[{"deep":{"COOKIE":"e","launcherToken":"f","TOKEN":"g","Password":"h"}}],)"
       R"("tokens":2,"token_count":3,"SDP":"v=0"}})",
       R"(type=x json={"Authorization":"\u003credacted\u003e","data":{"Refresh_Token":"\u003credacted\u003e",)"
       R"("SDP":"\u003csdp\u003e","access_token":"\u003credacted\u003e","id_token":"\u003credacted\u003e",)"
       R"("list":[{"deep":{"COOKIE":"\u003credacted\u003e","Password":"\u003credacted\u003e",)"
       R"("TOKEN":"\u003credacted\u003e","launcherToken":"\u003credacted\u003e"}}],"token_count":3,"tokens":2},)"
       R"("type":"x"})"},
      {R"({"type":"echo","headers":["Host: x","authorization: bearer tok.A-1 and BEARER  tok2"]})",
       R"(type=echo json={"headers":["Host: x","authorization: bearer \u003credacted\u003e and BEARER  \u003credacted\u003e"],)"
       R"("type":"echo"})"},
      // Characters before the word whose lower case has another length
      // in UTF-8 (İ and ẞ shorter, Ⱥ longer) leave the whole token masked.
      {R"({"type":"echo","note":"İİİ ẞẞ Authorization: Bearer secretTokenValue1"})",
       R"(type=echo json={"note":"İİİ ẞẞ Authorization: Bearer \u003credacted\u003e","type":"echo"})"},
      {R"({"type":"echo","note":"ȺȺȺȺ bearer secretTokenValue2, ẞ BEARER secretTokenValue3"})",
       R"(type=echo json={"note":"ȺȺȺȺ bearer \u003credacted\u003e, ẞ BEARER \u003credacted\u003e","type":"echo"})"},
      {R"({"type":7})", R"(type=7 json={"type":7})"},
      {"{}", "type= json={}"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeSharedWSPayload(c.frame), c.want);
}

TEST(SharedWSPure, Defaults) {
  WSOptions o = applyDefaults({.ReconnectMin = -1s, .PongWait = 5s});
  EXPECT_EQ(o.ReconnectMin, 500ms);
  EXPECT_EQ(o.ReconnectMax, 10s);
  EXPECT_EQ(o.PingInterval, 25s);
  EXPECT_EQ(o.PongWait, 5s);
  EXPECT_EQ(o.ReadLimit, 1 << 20);
}

}  // namespace
}  // namespace kx::velkapi::friends
