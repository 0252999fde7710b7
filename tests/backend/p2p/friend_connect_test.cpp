/*
 * Checks how a launcher joins a friend's world, from the choice of transport to the texts shown
 * when it fails. The fixture replaces the API calls behind ConnectToFriend with lambdas that hand
 * out the test's parameters and record reports. Each test sets those parameters first, connects,
 * and then dials the handle's local port as the game would. That connection is followed over the
 * relay, through a failed direct dial, and over WebRTC to a host room in the same process. Much of
 * the outcome arrives from other threads, so it is awaited before it is compared.
 */
#include "backend/p2p/session/friend_connect.h"

#include <gtest/gtest.h>

#include "backend/p2p/session/host_room.h"
#include "backend/p2p/session/lan.h"
#include "backend/p2p/session/trace.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi/relay/relay_fakes.h"
#include "backend/velkapi/relay/relay_join_fakes.h"
#include "backend/velkapi/relay/status.h"
#include "backend/velkapi_core/api_fixture.h"
#include "p2p_join_support.h"
#include "support/eventually.h"
#include "support/node_peer.h"
#include "support/python_server.h"

namespace kx::p2p::session {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using velkapi::ConnectParams;

constexpr std::uint64_t kHost = 7, kGuest = 9;

TEST(FriendConnect, FriendlyErrorTexts) {
  const std::string ascii(300, 'a');
  // One ASCII byte first puts byte 160 in the middle of a two-byte letter.
  std::string cyr = "x";
  for (int i = 0; i < 100; ++i) cyr += "ж";
  // The expected cut is 1 + 79 * 2 = 159 bytes. The 80th letter would take bytes 160 and 161, so
  // it is dropped whole and the text stays valid UTF-8.
  std::string cyrCut = "x";
  for (int i = 0; i < 79; ++i) cyrCut += "ж";
  struct Case {
    std::optional<Error> err;
    std::string want;
  };
  // The first rows wrap a known error with %w and are recognised through the wrapping; the later
  // ones are plain messages recognised by their words, in whatever letter case. Order matters
  // between them: the message about the unavailable relay also contains "timeout" and must get the
  // proxy text, not the general timeout one. Whatever matches nothing is shown as it is, up to 160
  // bytes.
  std::vector<Case> cases = {
      {std::nullopt, ""},
      {Errorf("dial: %w (target_not_connected)", ErrHostOffline()),
       "Лаунчер друга не в сети: нет связи с сервером Kestrova. Попросите друга проверить подключение и открыть мир "
       "заново."},
      {Errorf("%w: 404", ErrRelaySessionGone()),
       "Друг закрыл мир или сессия устарела. Попросите друга открыть мир для сети ещё раз."},
      {Errorf("%w: bad_token", ErrSignalRejected()), "Сессия подключения устарела. Попробуйте подключиться к другу ещё раз."},
      {Errorf("%w: x", ErrPeerDeclined()),
       "Друг не смог принять прямое подключение. Попробуйте ещё раз — лаунчер переключится на прокси."},
      {Error("Identity Mismatch for player"),
       "Аккаунт в игре не совпадает с аккаунтом лаунчера. Перезайдите в лаунчер и попробуйте снова."},
      {Error("POST /api/relay/join http 403: Forbidden"),
       "Хост не разрешил подключение (доступ только друзьям или по приглашению)."},
      {Error("webrtc direct failed: x; relay fallback unavailable: relay_ready timeout"),
       "Не удалось соединиться напрямую, а прокси-сервер недоступен. Попробуйте ещё раз через минуту."},
      {Error("dial tcp: i/o Timeout"),
       "Не удалось установить соединение с другом за отведённое время. Попробуйте ещё раз."},
      {Error("Refused"), "Не удалось подключиться к другу: Refused"},
      {Error(ascii), "Не удалось подключиться к другу: " + ascii.substr(0, 160) + "…"},
      {Error(cyr), "Не удалось подключиться к другу: " + cyrCut + "…"},
  };
  for (auto& tc : cases) EXPECT_EQ(friendlyConnectError(tc.err), tc.want);

  struct T {
    ConnectParams p;
    std::string want;
  };
  // With no type given, the blocks present decide, and a direct address goes before p2p. A given
  // type is trimmed and compared without regard to case, and it is enough even with no relay block
  // beside it.
  ConnectParams both;
  both.direct = velkapi::DirectConnectParams{"203.0.113.5", 25565};
  both.p2p = velkapi::P2PConnectParams{};
  ConnectParams p2pOnly;
  p2pOnly.p2p = velkapi::P2PConnectParams{};
  ConnectParams typed;
  typed.type = " RELAY ";
  ConnectParams relayBlock;
  relayBlock.relay = velkapi::RelayConnectParams{.session_id = "r"};
  for (auto& [p, want] : {T{both, "direct_ip"}, T{p2pOnly, "webrtc_direct"}, T{typed, "relay"},
                          T{relayBlock, "relay"}, T{ConnectParams{}, "none"}})
    EXPECT_EQ(preferredJoinTransport(p), want);
}

// A joining launcher against fakes of the connect API and the relay; the
// host, where a test needs one, is a room of this process on its own bus.
class FriendConnectTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    // Node searches NODE_PATH for packages, and the game peer script lies outside the tree of that
    // node_modules folder, so it would not find them by itself.
    env.Set("NODE_PATH", kx::testing::SourceDir() + "/tests/node/node_modules");
    env.Unset("KESTROVA_P2P_TRANSPORTS");
    velkapi::auth::Session s = SignedIn("tok-9");
    s.Username = "Steve";
    s.UUID = "uuid-steve";
    StoreSession(s);
    SetP2PTraceOptions({tmp / "bin/kestrova", nullptr});
    PackageRefs refs;
    // These lambdas can be called from the connector's threads while the test body runs, hence the
    // lock in each one that touches the fixture's state. The parameters are returned by value, and
    // the counter lets a test prove that they were not asked for again.
    refs.fetchConnectParams = [this](const Context&, std::uint64_t host) -> Result<ConnectParams> {
      std::lock_guard lk(mu);
      ++fetches;
      EXPECT_EQ(host, kHost);
      return params;
    };
    refs.friendName = [this](const Context&, std::uint64_t) {
      std::lock_guard lk(mu);
      return friendName;
    };
    refs.playWithReport = [this](const Context&, std::uint64_t, std::string_view type, std::string_view status,
                                 std::string_view mode) {
      std::lock_guard lk(mu);
      // Reports become "type/status/mode" strings. A disconnect has no mode, so it ends in a
      // slash, and tests have to match "proxy/disconnected/" exactly.
      reports.push_back(Sprintf("%s/%s/%s", type, status, mode));
      return Ok();
    };
    refs.playWithReportDisconnect = [this](const Context&, std::uint64_t, std::string_view type) {
      std::lock_guard lk(mu);
      reports.push_back(Sprintf("%s/disconnected/", type));
      return Ok();
    };
    refs.playWithRequestList = [](const Context&, std::uint64_t) { return Ok(); };
    refs.setPlayInStatus = [](std::string_view) {};
    refs.setConnectInfo = [](const std::optional<velkapi::ConnectInfo>&) {};
    // Both setters return what was installed before. It is kept for TearDown, because these
    // lambdas capture the fixture and must not be called once it is gone.
    prevRefs = SetPackageRefs(refs);
    // Keeps just the name under which the world would be announced and returns a stop function
    // that does nothing.
    prevStarter = SetLanAnnouncerStarter([this](const Context&, std::string_view name, int) {
      std::lock_guard lk(mu);
      announced.emplace_back(name);
      return velkapi::relay::LanAnnouncerStop([] {});
    });
  }
  void TearDown() override {
    SetLanAnnouncerStarter(prevStarter);
    SetPackageRefs(prevRefs);
    SetP2PTraceOptions({});
    APIFixture::TearDown();
  }
  // The ids and the mode are written over the caller's options, so a test can vary only the rest.
  // A failed connect is recorded and gives null, which is why callers assert the handle before
  // using it.
  std::shared_ptr<ClientHandle> connect(ClientConnectOptions o = {}) {
    o.HostUserID = kHost;
    o.UserID = kGuest;
    o.OnlineMod = "online";
    auto h = ConnectToFriend(Context::Background(), o);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? *h : nullptr;
  }
  // Returns a copy taken under the lock, so a test can search it while further reports still come
  // in.
  std::vector<std::string> reportsSeen() {
    std::lock_guard lk(mu);
    return reports;
  }

  std::mutex mu;
  ConnectParams params;
  int fetches = 0;
  std::string friendName = "Alex";
  std::vector<std::string> reports, announced;
  PackageRefs prevRefs;
  LanAnnouncerStarter prevStarter;
  velkapi::relay::testing::FakeJoinRelay relay;
  // Has to stay below the relay: members are initialised in the order of declaration, and this one
  // needs the relay's port.
  velkapi::relay::testing::JoinAPI joinAPI{srv, relay.port()};
};

TEST_F(FriendConnectTest, RelayOnlyParametersGoStraightToTheRelayAndTwoConnectionsClearOnce) {
  // The type and the relay block leave no direct or p2p route to try first. The blank friend name
  // makes the LAN announcement fall back to "Kestrova Friend".
  params.type = "relay";
  params.session_id = "sess_c1";
  params.relay = velkapi::RelayConnectParams{.session_id = "r-1"};
  friendName = "  ";
  std::string hardErr;
  ClientConnectOptions opts;
  opts.OnProxyError = [&](const Error& e) { hardErr = e.message(); };
  auto h = connect(opts);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Transport, "relay");
  // Transport is the route planned from the parameters; CurrentTransport() stays empty until a
  // game connection has really been carried.
  EXPECT_EQ(h->CurrentTransport(), "");
  // The relay choice is fixed before the first game connection. Its reason "relay_only" comes back
  // in the runtime status as "sticky_relay_only".
  auto sticky = h->connector->stickyRelay();
  EXPECT_TRUE(sticky.ok);
  EXPECT_EQ(sticky.session, "r-1");
  EXPECT_EQ(sticky.reason, "relay_only");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(announced, std::vector<std::string>{"Kestrova Friend"});
  }
  // Two game connections at once (a status ping and a login).
  auto a = net::Dial(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(h->LocalPort));
  auto b = net::Dial(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(h->LocalPort));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Write("hello-a", 7));
  ASSERT_TRUE((*b)->Write("hello-b", 7));
  // The relay echoes: read it back, so each close is a clean one.
  EXPECT_EQ(velkapi::relay::testing::readN(**a, 7), "hello-a");
  EXPECT_EQ(velkapi::relay::testing::readN(**b, 7), "hello-b");
  auto links = relay.GameLinks(2);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(h->CurrentTransport(), "relay");
  EXPECT_EQ(fetches, 1) << "the first parameters named the relay";
  EXPECT_TRUE(Eventually([&] { return h->ActiveConnections() == 2; }));
  auto status = velkapi::relay::GetRuntimeStatus();
  EXPECT_EQ(status.Transport, "relay");
  EXPECT_EQ(status.FallbackReason, "sticky_relay_only");
  EXPECT_EQ(status.TransportLabel, "Прокси");
  auto peers = SnapshotPeers(h->Session.get());
  // Both connections belong to the same guest, so they share one peer entry.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Status, "relay_connected");
  (void)(*a)->Close();
  // The first close must leave the relay status alone, since the other connection still uses it.
  // The status, the peer entry and the disconnect report are settled only by the last one.
  ASSERT_TRUE(Eventually([&] { return h->ActiveConnections() == 1; }));
  EXPECT_EQ(velkapi::relay::GetRuntimeStatus().Transport, "relay");
  (void)(*b)->Close();
  // The peer's state is awaited before the status and the reports are read, as the closing is
  // noticed on another thread.
  ASSERT_TRUE(Eventually([&] { return SnapshotPeers(h->Session.get())[0].Status == "disconnected"; }));
  EXPECT_EQ(hardErr, "");
  EXPECT_EQ(velkapi::relay::GetRuntimeStatus().Transport, "");
  auto seen = reportsSeen();
  // Connects are reported for each connection, but the disconnect once for the whole session: two
  // against one here.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "proxy/disconnected/"), 1) << strings::Join(seen, ",");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "proxy/connected/online"), 2);
  // Closing twice only marks the session closed again.
  h->Close();
  h->Close();
  EXPECT_EQ(h->Session->Status, "closed");
  // Closing the handle also frees the local port, so a game can no longer reach it.
  EXPECT_FALSE(net::Dial(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(h->LocalPort)));
}

TEST_F(FriendConnectTest, DirectAndP2PParametersPreferDirectAndAFailedDialReachesTheHook) {
  // Nothing accepts connections on this port, so the direct dial fails at once, and the 404 below
  // then makes the relay fail as well. With both routes gone the error has to reach the hook.
  velkapi::relay::testing::RefusingPort refusing;
  params.session_id = "sess_c1";
  params.direct = velkapi::DirectConnectParams{"127.0.0.1", refusing.port()};
  velkapi::P2PConnectParams b;
  b.room_id = "room_7";
  b.peer_id = "friend_9";
  b.host_peer_id = "host_7";
  b.signaling_url = "wss://api.example/api/ws";
  b.timeout_ms = 200;
  params.p2p = b;
  params.relay = velkapi::RelayConnectParams{.session_id = "r-1"};
  joinAPI.Set(404, R"({"status":false,"message":"session not found"})");
  // A promise takes one value and throws on a second, so the test also relies on the hook being
  // called once for this connection.
  std::promise<std::string> hookErr;
  ClientConnectOptions o;
  // The list leaves WebRTC out although the parameters carry a p2p block. The room id of the
  // session is still taken from that block.
  o.AllowedTransports = {"direct_ip", "relay"};
  o.OnProxyError = [&](const Error& e) { hookErr.set_value(e.message()); };
  auto h = connect(o);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Transport, "direct_ip");
  EXPECT_EQ(h->Session->RoomID, "room_7");
  auto c = net::Dial(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(h->LocalPort));
  ASSERT_TRUE(c);
  // The length is passed explicitly because the second byte is zero and would end a C string
  // there.
  ASSERT_TRUE((*c)->Write("\x0f\x00\x2f\x09localhost\x63\xdd\x02", 16));
  auto f = hookErr.get_future();
  // The limit turns a hook that is never called into a failure; without it the test would hang.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(strings::HasPrefix(f.get(), "relay session is gone")) ;
  ASSERT_TRUE(Eventually([&] { return SnapshotPeers(h->Session.get())[0].Status == "failed"; }));
  // The peer entry holds a short code, while the hook gets the full message.
  EXPECT_EQ(SnapshotPeers(h->Session.get())[0].LastError, "relay_session_gone");
  h->Close();
}

TEST_F(FriendConnectTest, ARealGameJoinsTheHostsWorldOverWebRTC) {
  // The script plays the game server here and the joining game further down. The second argument
  // is the text it kicks the player with, which has to match the "kick" value expected at the end.
  kx::testing::PythonServer mc(std::string("tests/backend/p2p/mc_game_peer.js"), {"server", "Хост закрыл мир"},
                               "/usr/bin/node");
  ASSERT_NE(mc.port(), 0);
  // Joins the two signal buses, so host and guest exchange their signals inside this process. It
  // is declared before the buses and the sessions and therefore outlives them.
  testing::PairLink pair(kHost, kGuest);
  p2pSignalBusState hostBus{pair.linkA()}, guestBus{pair.linkB()};
  HostOptions ho;
  ho.RoomID = "room_7";
  ho.UserID = kHost;
  ho.MinecraftAddr = "127.0.0.1:" + std::to_string(mc.port());
  ho.bus = &hostBus;
  auto host = StartHost(Context::Background(), ho);
  ASSERT_TRUE(host) << host.error().message();
  // Stands in for the event that tells the host about a guest. Room, session and peer ids must
  // equal those in the guest's parameters below, or the two sides would not be speaking of the
  // same connection; the tokens differ for each side.
  velkapi::P2PConnectRequestedEvent ev;
  ev.room_id = "room_7";
  ev.session_id = "sess_1";
  ev.friend_user_id = kGuest;
  ev.host_peer_id = "host_7";
  ev.friend_peer_id = "friend_9";
  ev.signaling_url = "wss://api.example/api/ws";
  ev.token = "sig-host";
  ev.timeout_ms = 15000;
  (*host)->HandleConnectRequested(Context::Background(), ev);

  params.type = "p2p";
  params.session_id = "sess_1";
  velkapi::P2PConnectParams b;
  b.room_id = "room_7";
  b.peer_id = "friend_9";
  b.host_peer_id = "host_7";
  b.target_peer_id = "host_7";
  b.target_user_id = kHost;
  b.signaling_url = "wss://api.example/api/ws";
  b.token = "sig-guest";
  b.timeout_ms = 15000;
  params.p2p = b;
  ClientConnectOptions o;
  o.Bus = &guestBus;
  auto h = connect(o);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Transport, "webrtc_direct");
  // The client logs in through the local port, so its traffic crosses the WebRTC link and the
  // host's room before it reaches the game server.
  auto seen = kx::testing::RunNodePeer("../backend/p2p/mc_game_peer.js", {"client", std::to_string(h->LocalPort)});
  ASSERT_TRUE(seen) << seen.error().message();
  auto out = json::Value::parse(*seen);
  EXPECT_EQ(out["loggedIn"], true);
  // The first line shows data flowing from the server to the player; the second exists only if the
  // player's own message also got through the other way.
  EXPECT_EQ(out["chats"], json::Value({"welcome from server", "server got: hello from client"}));
  EXPECT_EQ(out["kick"], json::Value({{"text", "Хост закрыл мир"}}));
  EXPECT_EQ(h->CurrentTransport(), "webrtc_direct");
  auto peers = SnapshotPeers((*host)->Session.get());
  ASSERT_EQ(peers.size(), 1u);
  // The game has already been kicked by now, so the host may have marked the peer as disconnected.
  // Either state is accepted.
  EXPECT_EQ(peers[0].Transport == "webrtc_direct" || peers[0].Status == "disconnected", true);
  EXPECT_GT(pair.sent("\"offer\""), 0);
  auto reports = reportsSeen();
  // Reports use names of their own: "webrtc_direct" is reported as "webrtc_p2p", just as the relay
  // is reported as "proxy".
  EXPECT_NE(std::find(reports.begin(), reports.end(), "webrtc_p2p/connected/online"), reports.end());
  h->Close();
  (*host)->Close();
}

}  // namespace
}  // namespace kx::p2p::session
