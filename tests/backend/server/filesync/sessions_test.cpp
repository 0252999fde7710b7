// Transfer sessions between a host and a receiver in this process: the
// sessions API on the loopback fake, the direct transport over loopback
// TCP and the WebRTC mode through an injected tunnel hook.
#include <gtest/gtest.h>

#include <thread>

#include "backend/p2p/session/webrtc_hook.h"
#include "backend/p2p_webrtc/signal_fake.h"
#include "platform/webrtc/webrtc.h"
#include "support/python_server.h"
#include "support/shared_ws_exit.h"
#include "backend/server/filesync/transfer.h"
#include "platform/net/pipe.h"
#include "platform/net/tcp.h"
#include "transfer_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace vs = velkapi::sessions;

constexpr std::int64_t kSyncHost = 7;

// A data channel's byte stream: no deadlines.
class NoDeadlines final : public net::Conn {
 public:
  explicit NoDeadlines(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(void* b, size_t n) override { return c_->Read(b, n); }
  Result<size_t> Write(const void* b, size_t n) override { return c_->Write(b, n); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  Status SetDeadline(net::Deadline) override { return Fail("deadlines not supported"); }
  Status SetReadDeadline(net::Deadline) override { return Fail("deadlines not supported"); }
  Status SetWriteDeadline(net::Deadline) override { return Fail("deadlines not supported"); }
  std::string LocalAddr() const override { return "webrtc"; }
  std::string RemoteAddr() const override { return "webrtc"; }

 private:
  std::shared_ptr<net::Conn> c_;
};

// Both sides of the negotiation meet in one pipe; the parameters each side
// gave are kept.
struct FakeWebRTC {
  FakeWebRTC() {
    auto [a, b] = net::Pipe();
    host = std::make_shared<NoDeadlines>(a);
    client = std::make_shared<NoDeadlines>(b);
    saved = kx::p2p::session::SetWebRTCHooks(
        {[this](const Context&, const kx::p2p::session::WebRTCParams& p) -> Result<std::shared_ptr<net::Conn>> {
           clientParams = p;
           return client;
         },
         [this](const Context&, const kx::p2p::session::WebRTCParams& p) -> Result<std::shared_ptr<net::Conn>> {
           hostParams = p;
           return host;
         }});
  }
  ~FakeWebRTC() { kx::p2p::session::SetWebRTCHooks(saved); }
  std::shared_ptr<net::Conn> host, client;
  kx::p2p::session::WebRTCParams hostParams, clientParams;
  kx::p2p::session::WebRTCHooks saved;
};

class Sessions : public TransferFixture {
 protected:
  Sessions()
      : TransferFixture({{"mods/a.jar", std::string(70000, 'a')}, {"config/b.toml", "x = 1\n"}, {"empty.txt", ""}}) {}
  void SetUp() override {
    TransferFixture::SetUp();
    pack.PackID = "b1";
    link.isFriend = [this](std::int64_t) { return Result<bool>(friendly); };
    link.waitInvite = [this](std::int64_t user, std::string_view build, Duration) -> Result<filesSessionInvite> {
      EXPECT_EQ(user, kSyncHost);
      EXPECT_EQ(build, "b1");
      if (!invite) return Fail("session_requested timeout");
      return *invite;
    };
    link.signals = &bus;
    link.directAccept = 3s;
    api.Handle("POST", "/api/sessions/s1/report", [this](const kx::testing::HttpRequest& r, auto& w) {
      auto j = Json::parse(r.body);
      std::lock_guard lk(mu);
      reports.push_back(j.value("status", "") + " " + j.value("transport", "") + " " + j.value("reason", ""));
      w.Write(R"({"status":true})");
    });
    api.Reply("POST", "/api/files/channel/create", 500, "no relay here");
  }
  // The report handler uses members that go before the base's fake does.
  void TearDown() override {
    api.Close();
    TransferFixture::TearDown();
  }

  // The host's side: a loopback listener, announced in the connect data,
  // and the session as the API created it.
  std::shared_ptr<hostFilesSession> HostSession(const Json& connect, const Json& session = Json::object()) {
    auto s = std::make_shared<hostFilesSession>();
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln);
    s->direct = directFilesListener{*ln};
    port = std::stoi((*ln)->Addr().substr((*ln)->Addr().rfind(':') + 1));
    Json sess = {{"session_id", "s1"}, {"peer_user_id", kMe}, {"files", {{"build_uuid", "b1"}}}};
    if (session.is_object()) sess.update(session);
    Json conn = connect;
    conn["direct"] = Direct();
    Json resp = {{"status", true}, {"session", sess}, {"connect", conn}};
    EXPECT_TRUE(kx::json::Unmarshal(resp.dump(), s->createResp));
    return s;
  }
  // The receiver joins with connect; the invite names the session.
  void Joinable(const Json& connect, const Json& session = Json::object()) {
    Json sess = {{"session_id", "s1"}, {"host_user_id", kSyncHost}};
    if (session.is_object()) sess.update(session);
    api.Reply("POST", "/api/sessions/s1/join", 200,
              Json{{"status", true}, {"session", sess}, {"connect", connect}}.dump());
    invite = filesSessionInvite{kSyncHost, {}};
    invite->Session.session_id = "s1";
  }
  Json Direct() const { return {{"ip", "127.0.0.1"}, {"port", port}}; }
  static Json P2P(const std::string& token = "tok") {
    return {{"room_id", "r"},        {"peer_id", "peer_42"},   {"target_user_id", kSyncHost},
            {"target_peer_id", "peer_7"}, {"signaling_url", "https://api.example/api/ws"}, {"token", token}};
  }
  std::vector<std::string> Reports() {
    std::lock_guard lk(mu);
    return reports;
  }

  // Frames the session signals put on the shared API WebSocket.
  std::mutex framesMu;
  std::vector<Json> signalFrames;
  kx::p2p::session::p2pSignalBusState bus{[this] {
    kx::p2p::session::SignalLink l;
    l.subscribe = [](std::function<void(std::string_view)>) { return std::function<void()>([] {}); };
    l.send = [this](const Context&, std::string frame) -> Status {
      std::lock_guard lk(framesMu);
      signalFrames.push_back(Json::parse(frame));
      return Ok();
    };
    return l;
  }()};

  bool friendly = true;
  std::optional<filesSessionInvite> invite;
  int port = 0;
  std::vector<std::string> reports;
};

TEST_F(Sessions, TransportsInTheSessionsOrder) {
  struct Case {
    const char* name;
    bool hook;
    Json order;
    bool p2p;
    std::string mode;
  } cases[] = {
      {"direct first", false, {"direct", "webrtc"}, true, "direct"},
      {"webrtc first through the hook", true, {"webrtc", "direct"}, true, "webrtc"},
      {"webrtc without a hook is passed over", false, {"webrtc", "direct"}, true, "direct"},
      {"no p2p data: direct only", true, Json::array(), false, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pack.Folder);
    {
      std::lock_guard lk(mu);
      reports.clear();
    }
    std::optional<FakeWebRTC> rtc;
    if (c.hook) rtc.emplace();
    // The process's own negotiation is installed by default: this case
    // takes it away.
    auto saved = c.hook ? kx::p2p::session::WebRTCHooks{} : kx::p2p::session::SetWebRTCHooks({});
    Json connect = {{"session_id", "s1"}, {"preferred_order", c.order}};
    if (c.p2p) connect["p2p"] = P2P();
    auto host = HostSession(connect);
    connect["direct"] = Direct();
    Joinable(connect, {{"peer_peer_id", "peer_42"}, {"host_peer_id", "peer_7"}});
    std::thread hostTask([&] { runHostFilesSession(link, hostDir, host, files); });
    auto got = tryReceiveFilesViaSession(link, {.TargetUserID = kSyncHost, .BuildUUID = "b1"}, pack, files);
    hostTask.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.mode);
    ExpectReceived();
    auto r = Reports();
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::string>{"active " + c.mode + " ", "active " + c.mode + " ",
                                           "completed " + c.mode + " ", "completed " + c.mode + " "}));
    if (rtc && c.mode == "webrtc") {
      EXPECT_EQ(rtc->clientParams.SignalEnvelope, "session");
      EXPECT_EQ(rtc->clientParams.DataChannelLabel, "files-data");
      EXPECT_EQ(rtc->clientParams.ConnectedSignal, "webrtc_connected");
      EXPECT_EQ(rtc->clientParams.FailureSignal, "webrtc_failed");
      EXPECT_EQ(rtc->clientParams.SessionID, "s1");
      EXPECT_EQ(rtc->clientParams.RemotePeerID, "peer_7");
      EXPECT_EQ(rtc->clientParams.RemoteUserID, static_cast<std::uint64_t>(kSyncHost));
      EXPECT_EQ(rtc->hostParams.PeerID, "peer_42");
    }
    EXPECT_FALSE(host->direct->ln->Accept()) << "the listener is closed when the run ends";
    if (!c.hook) kx::p2p::session::SetWebRTCHooks(saved);
  }
}

TEST_F(Sessions, ReceiverFailures) {
  struct Case {
    const char* name;
    bool friendly = true;
    bool invite = true;
    Json connect;
    bool hostRuns = false;  // a host that refuses the hello (another peer id)
    std::string err;
    bool directFailedSignal = false;
  } cases[] = {
      {"not a friend", false, true, {{"session_id", "s1"}}, false, "host is not a friend: relay-only transfer"},
      {"no invite", true, false, {{"session_id", "s1"}}, false, "session_requested timeout"},
      {"nothing to try", true, true, {{"session_id", "s1"}}, false, "session transfer fallback"},
      {"p2p without token", true, true, {{"session_id", "s1"}, {"p2p", P2P("")}}, false,
       "missing session p2p token from join response"},
      {"direct refused by the host", true, true, {{"session_id", "s1"}, {"p2p", P2P()}}, true,
       "unexpected ready frame", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeWebRTC> rtc;
    if (std::string(c.name) == "p2p without token") rtc.emplace();
    friendly = c.friendly;
    Json connect = c.connect;
    std::shared_ptr<hostFilesSession> host;
    std::thread hostTask;
    if (c.hostRuns) {
      host = HostSession({{"session_id", "s1"}, {"preferred_order", {"direct"}}}, {{"peer_peer_id", "someone_else"}});
      connect["direct"] = Direct();
      connect["preferred_order"] = {"direct"};
      hostTask = std::thread([&] { (void)sendFilesOverDirectSession(link, *host, hostDir, files); });
    }
    Joinable(connect);
    if (!c.invite) invite.reset();
    {
      std::lock_guard lk(framesMu);
      signalFrames.clear();
    }
    {
      std::lock_guard lk(mu);
      reports.clear();
    }
    auto got = tryReceiveFilesViaSession(link, {.TargetUserID = kSyncHost, .BuildUUID = "b1"}, pack, files);
    if (hostTask.joinable()) hostTask.join();
    ASSERT_FALSE(got);
    if (c.hostRuns) {
      // The host closes on a foreign hello: the receiver's read of the
      // ready frames ends with the connection.
      EXPECT_FALSE(got.error().message().empty());
    } else {
      EXPECT_EQ(got.error().message(), c.err);
    }
    std::lock_guard lk(framesMu);
    if (c.directFailedSignal) {
      ASSERT_EQ(signalFrames.size(), 1u);
      const Json& f = signalFrames[0];
      EXPECT_EQ(f["type"], "session_signal");
      EXPECT_EQ(f["target_user_id"], kSyncHost);
      EXPECT_TRUE(f["request_id"].get<std::string>().starts_with("session_"));
      EXPECT_EQ(f["data"]["type"], "direct_failed");
      EXPECT_EQ(f["data"]["session_id"], "s1");
      EXPECT_EQ(f["data"]["to_peer_id"], "peer_7");
      EXPECT_EQ(f["data"]["from_peer_id"], "peer_42");
      EXPECT_EQ(f["data"]["token"], "tok");
      EXPECT_FALSE(f["data"].contains("room_id"));
      EXPECT_EQ(f["data"]["payload"]["reason"], got.error().message());
    } else {
      EXPECT_TRUE(signalFrames.empty());
    }
    const bool joined = c.friendly && c.invite;
    EXPECT_EQ(Reports(), joined ? std::vector<std::string>{"failed none fallback_to_relay"}
                                : std::vector<std::string>{});
  }
}

TEST_F(Sessions, HostChecksTheHello) {
  struct Case {
    const char* name;
    Json session;  // peer ids of the session
    Json hello;
    std::string err;  // empty: accepted
  } cases[] = {
      {"exact", {{"peer_peer_id", "p_42"}, {"host_peer_id", "p_7"}},
       {{"session_id", "s1"}, {"from_peer_id", "p_42"}, {"to_peer_id", "p_7"}}, ""},
      {"session id in other case", {}, {{"session_id", " S1 "}}, ""},
      {"no peer ids in the session", {}, {{"session_id", "s1"}, {"from_peer_id", "x"}, {"to_peer_id", "y"}}, ""},
      {"another session", {}, {{"session_id", "s2"}}, "unexpected direct session id"},
      {"peer id in other case", {{"peer_peer_id", "p_42"}},
       {{"session_id", "s1"}, {"from_peer_id", "P_42"}}, "unexpected direct peer id"},
      {"another target", {{"host_peer_id", "p_7"}},
       {{"session_id", "s1"}, {"to_peer_id", "p_8"}}, "unexpected direct target peer id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = HostSession({{"session_id", "s1"}}, c.session);
    Status sent = Ok();
    std::thread hostTask([&] { sent = sendFilesOverDirectSession(link, *host, hostDir, files); });
    auto conn = net::Dial(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write(c.hello.dump().append("\n").data(), c.hello.dump().size() + 1));
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    (void)(*conn)->Close();
    hostTask.join();
    host->closeDirect();
    if (c.err.empty()) {
      EXPECT_TRUE(sent) << sent.error().message();
      EXPECT_TRUE(got.starts_with(R"({"type":"handshake","status":"accepted","channel_id":"s1","total_bytes":70006})"))
          << got.substr(0, 200);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.err);
      EXPECT_EQ(got, "") << "nothing is sent to a foreign peer";
    }
  }
}

TEST_F(Sessions, WebRTCNeedsItsConnectData) {
  FakeWebRTC rtc;
  auto host = HostSession({{"session_id", "s1"}});
  auto st = sendFilesOverWebRTCSession(link, *host, hostDir, files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing host session p2p connect params");
  host->closeDirect();
  vs::JoinResponse joined;
  joined.session.session_id = "s1";
  st = receiveFilesOverWebRTCSession(link, files, pack.Folder, joined);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing session p2p connect params");
  EXPECT_TRUE(rtc.clientParams.SessionID.empty() && rtc.hostParams.SessionID.empty()) << "no negotiation started";
}

TEST_F(Sessions, HostWithoutReceiverFallsBackToRelay) {
  link.directAccept = 200ms;
  Json created;
  api.Handle("POST", "/api/files/channel/create", [&](const kx::testing::HttpRequest& r, auto& w) {
    created = Json::parse(r.body);
    w.Write(R"({"channel_id":"ch-9","ip":"127.0.0.1","port":1,"expires_at":1})");
  });
  std::vector<std::thread> spawned;
  link.spawn = [&](std::function<void()> t) { spawned.emplace_back(std::move(t)); };
  auto host = HostSession({{"session_id", "s1"}}, {{"files", {{"build_uuid", "b1"}, {"build_fingerprint", "fp"}}}});
  runHostFilesSession(link, hostDir, host, files);
  for (auto& t : spawned) t.join();
  EXPECT_EQ(Reports(), (std::vector<std::string>{"failed none fallback_to_relay"}));
  EXPECT_EQ(created["receiver_user_id"], kMe);
  EXPECT_EQ(created["build_uuid"], "b1");
  EXPECT_EQ(created["build_fingerprint"], "fp");
  EXPECT_EQ(created["files"].size(), files.size());
  std::lock_guard lk(mu);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "failed") << "the relay sender cannot reach port 1";
  EXPECT_EQ(events.back()["channelId"], "ch-9");
}

// Both launchers' sides of a session over a real WebRTC data channel: each
// has its own socket to the loopback fake of the API's WebSocket, which
// relays their session signals; the pack arrives byte for byte.
TEST_F(Sessions, WebRTCModeBetweenTwoLaunchers) {
  webrtc::FactoryOptions o;
  o.AllowLoopback = true;
  webrtc::SetDefaultFactoryOptions(o);
  kx::testing::PythonServer relay("tests/backend/p2p/signal_relay_fake.py", {R"({"tokH":7,"tokR":42})"});
  kx::p2p::testing::LauncherLink hostSocket(relay.port(), "tokH"), receiverSocket(relay.port(), "tokR");
  TransferLink hostLink = link, receiverLink = link;
  hostLink.signals = &hostSocket.bus();
  receiverLink.signals = &receiverSocket.bus();

  Json hostP2P = {{"room_id", "r"},          {"peer_id", "peer_7"},   {"target_user_id", kMe},
                  {"target_peer_id", "peer_42"}, {"signaling_url", "https://api.example/api/ws"}, {"token", "tokH"}};
  auto host = HostSession({{"session_id", "s1"}, {"preferred_order", {"webrtc"}}, {"p2p", hostP2P}});
  Joinable({{"session_id", "s1"}, {"preferred_order", {"webrtc"}}, {"p2p", P2P()}},
           {{"peer_peer_id", "peer_42"}, {"host_peer_id", "peer_7"}});
  std::thread hostTask([&] { runHostFilesSession(hostLink, hostDir, host, files); });
  auto got = tryReceiveFilesViaSession(receiverLink, {.TargetUserID = kSyncHost, .BuildUUID = "b1"}, pack, files);
  hostTask.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "webrtc");
  ExpectReceived();
  auto r = Reports();
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"active webrtc ", "active webrtc ", "completed webrtc ", "completed webrtc "}));
  // The negotiation's own words went through the relay as session signals.
  // The host sent its word before its first byte of the pack, yet the
  // relay may hand it on only after the whole transfer.
  EXPECT_TRUE(receiverSocket.WaitFrame([](std::string_view f) {
    auto j = Json::parse(f, nullptr, false);
    return j.is_object() && j.value("type", "") == "session_signal" && j["data"].is_object() &&
           j["data"].value("type", "") == "webrtc_connected";
  }));
}

}  // namespace
}  // namespace kx::server::filesync
