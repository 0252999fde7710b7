#include "backend/server/p2p/service.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "backend/mine/lan_autohost.h"
#include "backend/p2p/session/lan_host.h"
#include "backend/p2p/session/playwith_sync.h"
#include "backend/p2p/session/refs.h"
#include "backend/p2p/session/trace.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/net/tcp.h"
#include "support/eventually.h"
#include "support/shared_ws_exit.h"

namespace kx::server::p2p {
namespace {

using namespace std::chrono_literals;

using kx::testing::Eventually;

// The page's service with the API WebSocket scripted: frames reach every
// listener and registration the service made. The API endpoint is a
// loopback fake, so the rooms' own signalling stays on this machine.
class P2PServiceTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    ps::SetP2PTraceOptions({tmp / "bin/kestrova", nullptr});
    ps::PackageRefs refs;
    refs.playWithRequestList = [this](const Context&, std::uint64_t host) {
      std::lock_guard lk(mu);
      ++listRequests[host];
      return Ok();
    };
    refs.setPlayInStatus = [](std::string_view) {};
    refs.setConnectInfo = [](const std::optional<velkapi::ConnectInfo>&) {};
    refs.friendName = [](const Context&, std::uint64_t) { return std::string("Alex"); };
    refs.fetchConnectParams = [](const Context&, std::uint64_t host) -> Result<velkapi::ConnectParams> {
      if (host == 404) return Fail("friend is not playing");
      velkapi::ConnectParams p;
      p.type = "relay";
      p.relay = velkapi::RelayConnectParams{.session_id = "r-1"};
      return p;
    };
    refs.playWithReport = [](const Context&, std::uint64_t, std::string_view, std::string_view, std::string_view) {
      return Ok();
    };
    prevRefs = ps::SetPackageRefs(refs);
    prevTimings = ps::SetSyncTimings({.hostPlayWith = 10ms, .tunnelStatus = 500ms});
    auto ln = net::ListenTCP("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    game = *ln;
    WSLink ws;
    ws.registerShared = [this](velkapi::friends::WSOptions, velkapi::friends::WSCallbacks cb) {
      std::lock_guard lk(mu);
      shared.push_back(cb);
      return std::function<void()>([] {});
    };
    ws.listen = [this](const Context& ctx, velkapi::friends::WSOptions, velkapi::friends::WSCallbacks cb) {
      {
        std::lock_guard lk(mu);
        listeners.push_back(cb);
        ++live;
      }
      ctx.Wait();
      std::lock_guard lk(mu);
      --live;
      listeners.pop_back();
      return Ok();
    };
    svc = std::make_unique<Service>(
        [this](const std::string& ev, std::string payload) {
          std::lock_guard lk(mu);
          events.emplace_back(ev, json::Value::parse(payload));
        },
        ws);
    svc->hostOptionsHook = [this](ps::HostOptions& o) {
      std::lock_guard lk(mu);
      lastOptions = o;
    };
  }
  void TearDown() override {
    svc.reset();
    ps::waitSyncMonitors();
    ps::SetP2PTraceOptions({});
    ps::SetSyncTimings(prevTimings);
    ps::SetPackageRefs(prevRefs);
    velkapi::playwith::DefaultStore().Reset();
    APIFixture::TearDown();
  }
  void frame(const json::Value& v) {
    velkapi::friends::WSMessage m;
    m.Type = v.value("type", "");
    if (v.contains("event")) m.Event.bytes = v["event"].dump();
    m.Raw = v.dump();
    std::vector<velkapi::friends::WSCallbacks> all;
    {
      std::lock_guard lk(mu);
      all = shared;
      all.insert(all.end(), listeners.begin(), listeners.end());
    }
    for (auto& cb : all)
      if (cb.OnEvent) cb.OnEvent(m);
  }
  std::vector<std::pair<std::string, json::Value>> eventsNamed(std::string_view name) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, json::Value>> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  size_t eventCount() {
    std::lock_guard lk(mu);
    return events.size();
  }
  HostStartRequest host(std::uint64_t user) {
    HostStartRequest r;
    r.userId = user;
    r.minecraftAddr = game->Addr();
    return r;
  }
  int liveListeners() {
    std::lock_guard lk(mu);
    return live;
  }

  std::shared_ptr<net::TCPListener> game;
  ps::PackageRefs prevRefs;
  ps::SyncTimings prevTimings;
  std::mutex mu;
  std::vector<velkapi::friends::WSCallbacks> shared, listeners;
  int live = 0;
  std::map<std::uint64_t, int> listRequests;  // by host user id
  int asks(std::uint64_t host) {
    std::lock_guard lk(mu);
    return listRequests[host];
  }
  std::vector<std::pair<std::string, json::Value>> events;
  std::optional<ps::HostOptions> lastOptions;
  std::unique_ptr<Service> svc;
};

TEST_F(P2PServiceTest, NothingStartsBeforeStartup) {
  auto h = svc->HostStart(host(42));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "service not started (ctx is nil)");
  auto c = svc->ConnectFriend({.hostUserId = 7});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "service not started (ctx is nil)");
  EXPECT_EQ(eventCount(), 0u);
}

TEST_F(P2PServiceTest, HostStartFillsTheAddressAndRoomAndStopEndsItsListener) {
  svc->Startup(Context::Background());
  struct Case {
    std::string addr;
    int port;
    std::string roomID;
    std::uint64_t user;
    std::string wantAddr, wantRoom;
  };
  std::vector<Case> cases = {
      {"", 0, "", 42, "127.0.0.1:25565", "room_42"},
      {"", 25999, " mine ", 42, "127.0.0.1:25999", "mine"},
      {" 10.0.0.5:1 ", 7, "", 0, "10.0.0.5:1", ""},
  };
  for (auto& tc : cases) {
    HostStartRequest r;
    r.minecraftAddr = tc.addr;
    r.minecraftPort = tc.port;
    r.roomId = tc.roomID;
    r.userId = tc.user;
    // The hook names the game this test listens as, after recording.
    svc->hostOptionsHook = [&](ps::HostOptions& o) {
      std::lock_guard lk(mu);
      lastOptions = o;
      o.MinecraftAddr = game->Addr();
    };
    auto h = svc->HostStart(r);
    ASSERT_TRUE(h) << h.error().message();
    std::lock_guard lk(mu);
    EXPECT_EQ(lastOptions->MinecraftAddr, tc.wantAddr);
    EXPECT_EQ(lastOptions->RoomID, tc.wantRoom);
    EXPECT_EQ(h->roomId, tc.wantRoom);
    EXPECT_TRUE(strings::HasPrefix(h->id, "p2ph-"));
    EXPECT_EQ(h->status.value("role", ""), "host");
  }
  ASSERT_TRUE(Eventually([&] { return liveListeners() == 3; }));
  EXPECT_EQ(eventsNamed("p2p:session:status").size(), 3u);
  auto status = svc->GetStatus();
  ASSERT_EQ(status["hosts"].size(), 3u);
  std::string first = status["hosts"].begin().key();

  size_t before = eventCount();
  EXPECT_FALSE(svc->HostStop("p2ph-unknown"));
  EXPECT_EQ(eventCount(), before);
  EXPECT_TRUE(svc->HostStop(first));
  ASSERT_TRUE(Eventually([&] { return liveListeners() == 2; }));
  EXPECT_EQ(eventsNamed("p2p:session:status").back().second.value("status", ""), "closed");
  EXPECT_FALSE(svc->HostStop(first));
}

TEST_F(P2PServiceTest, FramesReachTheRoomAndThePage) {
  svc->Startup(Context::Background());
  auto h = svc->HostStart(host(7));
  ASSERT_TRUE(h);
  ASSERT_TRUE(Eventually([&] { return liveListeners() == 1; }));
  size_t updates = eventsNamed("playwith:updated").size();
  // Any frame at all refreshes the page's play-with view.
  frame({{"type", "pong"}});
  EXPECT_EQ(eventsNamed("playwith:updated").size(), updates + 1);
  EXPECT_EQ(eventsNamed("playwith:updated").back().second, json::Value({{"active", true}}));

  json::Value req = {{"session_id", "s-data"}, {"friend_user_id", 9}, {"friend_peer_id", "friend_9"},
                     {"host_peer_id", "host_7"}, {"signaling_url", "wss://api.example/api/ws"}};
  struct Case {
    std::string name;
    json::Value frame;
    std::string wantSession;  // "" = not routed
  };
  std::vector<Case> cases = {
      {"UnderData", {{"type", "p2p_connect_requested"}, {"data", req}}, "s-data"},
      {"UnderEvent", {{"type", "p2p_connect_requested"}, {"event", {{"sessionId", "s-event"}, {"friendUserId", 11}}}},
       "s-event"},
      {"BlankEverywhere", {{"type", "p2p_connect_requested"}, {"data", {{"session_id", " "}}}, {"event", {{"session_id", ""}}}},
       ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t n = eventsNamed("p2p:peer:status").size();
    frame(tc.frame);
    auto peers = eventsNamed("p2p:peer:status");
    if (tc.wantSession.empty()) {
      EXPECT_EQ(peers.size(), n);
      continue;
    }
    ASSERT_EQ(peers.size(), n + 1);
    EXPECT_EQ(peers.back().second["hostId"], h->id);
    EXPECT_EQ(peers.back().second["event"].value("session_id", ""), tc.wantSession);
  }
  auto st = svc->GetStatus()["hosts"][h->id];
  EXPECT_EQ(st["peers"].size(), 2u) << st.dump();
  // The page's own hand-over of a request, and one for no host.
  velkapi::P2PConnectRequestedEvent ev;
  ev.session_id = "s-page";
  ev.friend_user_id = 12;
  EXPECT_TRUE(svc->HandleConnectRequested(h->id, ev));
  EXPECT_FALSE(svc->HandleConnectRequested("p2ph-none", ev));
  // Listener errors reach the page.
  velkapi::friends::WSCallbacks listener;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(listeners.size(), 1u);
    listener = listeners[0];
  }
  listener.OnError(Error("socket closed"));
  auto errs = eventsNamed("p2p:session:error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].second, json::Value({{"hostId", h->id}, {"error", "socket closed"}}));
}

TEST_F(P2PServiceTest, ClientsKicksAndStopAll) {
  svc->Startup(Context::Background());
  auto bad = svc->ConnectFriend({.hostUserId = 404, .userId = 9});
  ASSERT_FALSE(bad);
  auto errs = eventsNamed("p2p:session:error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].second, json::Value({{"error", "friend is not playing"}, {"hostUserId", 404}}));

  auto c = svc->ConnectFriend({.hostUserId = 7, .userId = 9, .onlineMod = "online", .transports = {"relay"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(strings::HasPrefix(c->id, "p2pc-"));
  EXPECT_EQ(c->transport, "relay");
  EXPECT_GT(c->localPort, 0);
  auto cs = svc->GetStatus()["clients"][c->id];
  EXPECT_EQ(cs["localPort"], c->localPort);
  EXPECT_EQ(cs["currentTransport"], "");
  EXPECT_EQ(cs["activeConnections"], 0);

  EXPECT_EQ(svc->KickPeerUser(0).error().message(), "empty user id");
  auto h1 = svc->HostStart(host(7));
  auto h2 = svc->HostStart(host(8));
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(svc->KickPeerUser(9).error().message(), "connected player not found");
  velkapi::P2PConnectRequestedEvent ev;
  ev.session_id = "s-1";
  ev.friend_user_id = 9;
  ASSERT_TRUE(svc->HandleConnectRequested(h2->id, ev));
  // Once its acceptor has marked the peer, the kick is what stays.
  ASSERT_TRUE(Eventually([&] {
    return strings::Contains(kx::testing::Slurp(ps::p2pTracePath()), "host_acceptor_start room=room_8 session=s-1");
  }));
  EXPECT_TRUE(svc->KickPeerUser(9));
  EXPECT_EQ(svc->GetStatus()["hosts"][h2->id]["peers"][0].value("lastError", ""), "kicked");

  // A stopped host's play-with monitor asks no more, while another one
  // goes on asking every period.
  ASSERT_TRUE(Eventually([&] { return asks(7) >= 2; }));
  EXPECT_TRUE(svc->HostStop(h1->id));
  int asked = asks(7);
  int other = asks(8);
  ASSERT_TRUE(Eventually([&] { return asks(8) >= other + 5; }));
  EXPECT_EQ(asks(7), asked);
  ASSERT_TRUE(svc->HostStart(host(10)));
  size_t before = eventCount();
  EXPECT_EQ(svc->StopAll(), 3);
  EXPECT_EQ(eventCount(), before) << "StopAll emits nothing";
  EXPECT_EQ(svc->GetStatus(), json::Value({{"hosts", json::Value::object()}, {"clients", json::Value::object()}}));
  EXPECT_FALSE(svc->ClientStop(c->id));
  EXPECT_EQ(svc->StopAll(), 0);
}

TEST(P2PServiceParse, ConnectRequestedFromEventOrFrame) {
  auto ev = parseP2PConnectRequested(R"({"session_id":"s-e","friend_user_id":5})", "{}");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->session_id, "s-e");
  // A blank event member falls back to the frame's data, then its event.
  ev = parseP2PConnectRequested(R"({"session_id":" "})",
                                R"({"type":"p2p_connect_requested","event":{"session_id":"s-x"},"data":{"session_id":"s-d"}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->session_id, "s-d");
  ev = parseP2PConnectRequested("", R"({"event":{"session_id":"s-x"},"data":{}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->session_id, "s-x");
  EXPECT_FALSE(parseP2PConnectRequested("", "not json"));
  EXPECT_NE(newServiceID("p2ph-"), newServiceID("p2ph-"));
}

}  // namespace
}  // namespace kx::server::p2p

namespace kx::server::p2p {
namespace {

// The launch opens its rooms through its own provider interface.
class LanHostRoomTest : public kx::testing::APIFixture {};

TEST_F(LanHostRoomTest, TheLaunchsProviderOpensAndClosesARoom) {
  std::vector<std::string> presence;
  ps::PackageRefs refs;
  refs.setPlayInStatus = [&](std::string_view st) { presence.emplace_back(st); };
  refs.setConnectInfo = [](const std::optional<velkapi::ConnectInfo>&) {};
  auto prevRefs = ps::SetPackageRefs(refs);
  auto prev = mine::CurrentLanHostProviders();
  ps::InstallLanHostRoom();
  auto p = mine::CurrentLanHostProviders();
  ASSERT_TRUE(p.startHost);
  ASSERT_TRUE(p.ingestSignal);
  EXPECT_EQ(static_cast<bool>(p.createHostSession), static_cast<bool>(prev.createHostSession))
      << "the relay's providers stay";
  auto game = net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(game);
  mine::P2PHostOptions o;
  o.roomID = "room_7";
  o.userID = 7;
  o.gameAddress = (*game)->Addr();
  o.ensureRelay = [](const Context&) -> Result<std::string> { return Fail("relay session is closed"); };
  auto room = p.startHost(Context::Background(), o);
  ASSERT_TRUE(room) << room.error().message();
  ASSERT_TRUE(*room);
  (*room)->Close();
  ASSERT_FALSE(presence.empty());
  EXPECT_EQ(presence.front(), "waiting");
  EXPECT_EQ(presence.back(), "closed");
  o.gameAddress = "127.0.0.1:1";
  EXPECT_FALSE(p.startHost(Context::Background(), o));
  mine::SetLanHostProviders(prev);
  ps::SetPackageRefs(prevRefs);
}

}  // namespace
}  // namespace kx::server::p2p
