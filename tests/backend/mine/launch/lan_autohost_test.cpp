/*
 * Checks LAN hosting against fakes that take the place of its outside services through
 * SetLanHostProviders. The fakes write what they are asked to do into a Journal as text lines, and
 * the tests wait for those lines or count them, because the hosting loop runs on a thread of its
 * own. A fake session's tunnel is a Context which the test cancels to close the world; the loop
 * should then close the room, clear presence and go for the next session. The fixture empties the
 * provider set before each of its tests and restores it afterwards. The first two tests need none
 * of this and check helpers and frame decoding directly.
 */
#include "backend/mine/lan_autohost.h"
#include "backend/mine/launch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "backend/velkapi_core/api_fixture.h"
#include "backend/velkapi_core/ws_fake.h"
#include "support/shared_ws_exit.h"

namespace kx::mine {
namespace {

using namespace std::chrono_literals;

TEST(LanAutoHost, AddressesAndPresence) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {{"", false},          {"localhost", true},    {"LocalHost", true}, {"127.0.0.1", true},
                        {"127.8.9.10", true}, {"::1", true},          {"[::1]", true},     {"10.0.0.1", false},
                        {"mc.example.org", false}, {"localhost.example", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
    EXPECT_EQ(shouldPublishPlayInForLaunch({.Host = std::string(" ") + c.host + " "}), !c.loopback) << c.host;
  }
  // A port of zero or below gives no address, whatever network this machine has.
  EXPECT_EQ(localLANAddress(0), "");
  EXPECT_EQ(localLANAddress(-5), "");
  std::string a = localLANAddress(25565);
  // The address depends on this machine's interfaces and may be empty, so only the port at its end
  // can be checked.
  if (!a.empty()) {
    EXPECT_TRUE(a.ends_with(":25565")) << a;
  }
  EXPECT_EQ(roomIDFor(42), "room_42");
  // User id 0 gives no number to build a room id from, so the id falls back to a local prefix; the
  // test leaves its tail open.
  EXPECT_TRUE(roomIDFor(0).starts_with("room_local_"));
  EXPECT_EQ(launchModeName("official"), "online");
  EXPECT_EQ(launchModeName("velkapi"), "velkapi");
  EXPECT_EQ(launchModeName("empty"), "offline");
}

TEST(LanAutoHost, ConnectRequestDecoding) {
  struct Case {
    const char* frame;
    std::string session;  // "": not usable
  };
  // The session id may sit in "event" or in "data", and an empty one in "event" does not hide the
  // one in "data" (third frame gives s3). Blanks are trimmed, " s1 " to "s1". A "data" that is no
  // object is not a parse failure; it just yields no request.
  const Case cases[] = {
      {R"({"type":"p2p_connect_requested","event":{"session_id":" s1 ","room_id":"r"}})", "s1"},
      {R"({"type":"p2p_connect_requested","event":{"room_id":"r"},"data":{"session_id":"s2"}})", "s2"},
      {R"({"type":"p2p_connect_requested","data":{"session_id":"s3"},"event":{"session_id":""}})", "s3"},
      {R"({"type":"p2p_connect_requested","event":{"room_id":"r"},"data":{"room_id":"r"}})", ""},
      {R"({"type":"p2p_connect_requested","data":"not an object"})", ""},
  };
  for (const auto& c : cases) {
    velkapi::friends::WSMessage m;
    ASSERT_TRUE(json::Unmarshal(c.frame, m)) << c.frame;
    // Raw is set by hand because the message was parsed here directly and not received by a
    // listener.
    m.Raw = c.frame;
    auto ev = decodeP2PConnectRequested(m);
    EXPECT_EQ(ev ? ev->session_id : "", c.session) << c.frame;
  }
}

// What the providers saw, in order, for the test to wait on.
struct Journal {
  // Guards lines, which the hosting threads append to while the test reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  // Counts from the start of the test, so a line recorded earlier satisfies the wait at once and a
  // second occurrence must be asked for with n = 2. After 20 seconds it returns false, so a line
  // that never comes fails the test instead of hanging it.
  bool waitFor(const std::string& line, int n = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return std::count(lines.begin(), lines.end(), line) >= n; });
  }
  // A snapshot that does not wait. Call it after waitFor has seen a later line or after the loop
  // has been joined, or a line still on its way is missed.
  int count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

struct fakeRoom : P2PHostRoom {
  fakeRoom(Journal& j, std::string id) : j(j), id(std::move(id)) {}
  void HandleRelayRequest(const Context&, std::string_view raw) override { j.add(id + " relay " + std::string(raw)); }
  void HandleConnectRequested(const Context&, const velkapi::P2PConnectRequestedEvent& ev) override {
    j.add(id + " connect " + ev.session_id);
  }
  void Close() override { j.add(id + " closed"); }
  // A reference to the fixture's journal: whatever uses a room must have finished before the
  // fixture goes.
  Journal& j;
  std::string id;
};

// A relay host session whose tunnel lives until the test ends it.
struct fakeSession : RelayHostSession {
  // n starts at 1 and all numbered values follow from it: n = 1 gives port 40001 and id sess1 but
  // no world name, which forces the fallback to the display name; n = 2 gives "World 2".
  fakeSession(Journal& j, int n) : j(j), n(n) {}
  std::int64_t LocalPort() const override { return 40000 + n; }
  std::string WorldName() const override { return n == 1 ? "" : "World " + std::to_string(n); }
  std::string SessionID() const override { return "sess" + std::to_string(n); }
  // The blanks are deliberate: the room's options must carry "relay" trimmed.
  std::string RelayID() const override { return " relay "; }
  std::string GameDir() const override { return "/game"; }
  bool HasTunnel() const override { return true; }
  bool TunnelAlive() const override { return !ended.Done(); }
  // Returns when either the caller's context or the tunnel ends. either is derived from ctx, and
  // the registration on ended cancels it too, so a single Wait covers both; the last stop releases
  // it.
  void WaitTunnel(const Context& ctx) override {
    auto [either, stop] = WithCancel(ctx);
    auto reg = ended.OnDone([stop] { stop(); });
    either.Wait();
    stop();
  }
  void Close() override { j.add("session" + std::to_string(n) + " closed"); }
  Journal& j;
  int n;
  // ended and end are the two halves of one WithCancel, tied by the createHostSession fakes after
  // construction. Call end only after that.
  Context ended;
  CancelFunc end;
};

// One whose close ends its tunnel, as the real handle's does.
struct closingSession : fakeSession {
  using fakeSession::fakeSession;
  // The line is recorded before the tunnel ends, so it is already in the journal when a thread
  // waiting on the tunnel wakes.
  void Close() override {
    fakeSession::Close();
    end();
  }
};

struct fakeTracker : PlayInTracker {
  explicit fakeTracker(Journal& j) : j(j) {}
  void SetSession(std::string_view id) override { j.add("presence session " + std::string(id)); }
  // The open flag is part of the line, so a count can tell an open world from a closed one.
  void SetLocalGame(std::string_view world, std::string_view, bool open) override {
    j.add("presence local " + std::string(world) + (open ? " open" : ""));
  }
  void ClearLocalGame() override { j.add("presence cleared"); }
  void RequestUpdate() override { j.add("presence update"); }
  void SetMultiplayer(std::string_view, std::string_view) override {}
  void Stop() override { j.add("presence stop"); }
  Journal& j;
};

class LanHosting : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    // Starting from an empty set means that a service the test does not provide is absent, not the
    // real one.
    saved = SetLanHostProviders({});
  }
  void TearDown() override {
    (void)SetLanHostProviders(saved);
    APIFixture::TearDown();
  }
  LanHostProviders saved;
  Journal j;
};

// A world opened, closed and opened again in one game run: a new relay
// session and room each time, presence following, each room stopped once.
TEST_F(LanHosting, ReopenedWorldGetsANewSessionAndRoom) {
  // The providers append to both vectors on the hosting side. The test reads them without the lock
  // only once a waitFor or the join has placed the read after the write.
  std::mutex mu;
  std::vector<std::shared_ptr<fakeSession>> sessions;
  std::vector<P2PHostOptions> rooms;
  LanHostProviders p;
  p.createHostSession = [&](const Context& ctx, const HostSessionRequest& req)
      -> Result<std::shared_ptr<RelayHostSession>> {
    std::lock_guard lock(mu);
    // Failing at once here could bring one request after another, as the retry pause is only 1 ms.
    if (sessions.size() == 2) {  // the world stays closed from now on
      ctx.Wait();
      return Fail("launch ended");
    }
    auto s = std::make_shared<fakeSession>(j, static_cast<int>(sessions.size()) + 1);
    // The tunnel's context is not a child of ctx, so only end() closes it. That keeps a world that
    // closed apart from a launch that ended.
    std::tie(s->ended, s->end) = WithCancel(Context::Background());
    sessions.push_back(s);
    j.add("create " + req.mode + " " + req.playerName);
    return s;
  };
  p.startHost = [&](const Context&, const P2PHostOptions& o) -> Result<std::shared_ptr<P2PHostRoom>> {
    std::lock_guard lock(mu);
    rooms.push_back(o);
    return std::make_shared<fakeRoom>(j, "room" + std::to_string(rooms.size()));
  };
  p.userID = [](const Context&, const velkapi::auth::Session*) -> std::uint64_t { return 7; };
  // A listener that gets no frames: it stays until the room's context is cancelled, as a live
  // connection would.
  p.listen = [](const Context& ctx, velkapi::friends::WSOptions, velkapi::friends::WSCallbacks) {
    ctx.Wait();
    return Ok();
  };
  (void)SetLanHostProviders(p);

  auto [ctx, cancel] = WithCancel(Context::Background());
  LanHostLoopInput in{.request = {.gameDir = "/game", .gameVersion = "1.20.1", .mode = "velkapi", .playerName = "Steve"},
                      .displayName = "Minecraft", .tracker = std::make_shared<fakeTracker>(j), .retryPause = 1ms};
  HostStopSlot slot;
  // ctx is copied by name because [&] could not capture a structured binding before C++20. in and
  // slot remain references and have to outlive the join.
  std::thread loop([&, ctx = ctx] { runLanHostLoop(ctx, in, slot); });

  ASSERT_TRUE(j.waitFor("presence update"));
  sessions.at(0)->end();  // the world closes: the room goes, presence clears
  ASSERT_TRUE(j.waitFor("room1 closed"));
  ASSERT_TRUE(j.waitFor("presence update", 2));
  cancel();  // the game ends while the second room is open
  loop.join();
  slot.stop();  // the normal end finds the slot already emptied

  // Two paths can close a room, the loop's own ending and slot.stop(), so exactly one line per
  // room shows that the second path found nothing left to do.
  EXPECT_EQ(j.count("room1 closed"), 1);
  EXPECT_EQ(j.count("room2 closed"), 1);
  EXPECT_EQ(j.count("session2 closed"), 1);
  // Only the world that closed clears presence; ending the launch with the second room open adds
  // no further clear.
  EXPECT_EQ(j.count("presence cleared"), 1);
  EXPECT_EQ(j.count("presence session sess1"), 1);
  EXPECT_EQ(j.count("presence session sess2"), 1);
  EXPECT_EQ(j.count("presence local Minecraft open"), 1);  // no world name: the display name
  EXPECT_EQ(j.count("presence local World 2 open"), 1);
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].roomID, "room_7");
  EXPECT_EQ(rooms[0].maxPeers, 8);
  // The room reaches the game over loopback at the session's own port, 40000 + 1, so the second
  // room gets 40002.
  EXPECT_EQ(rooms[0].gameAddress, "127.0.0.1:40001");
  EXPECT_EQ(rooms[1].gameAddress, "127.0.0.1:40002");
  EXPECT_EQ(rooms[0].relayID, "relay");
  EXPECT_EQ(rooms[0].connectMode, "direct_webrtc_relay");
  // ensureRelay asks its own session at the time of the call. fakeSession's Close leaves the
  // tunnel alive, so the second room still answers sess2 after the launch is over.
  EXPECT_EQ(*rooms[1].ensureRelay(Context::Background()), "sess2");
  // The first tunnel has ended: its room may no longer count on the relay.
  EXPECT_EQ(rooms[0].ensureRelay(Context::Background()).error().message(), "relay session is closed");
}

// The player's stop holds for the opening it stopped: the loop waits for
// the game to open its world anew before it asks for another session,
// while a tunnel that ends by itself is offered again at once.
TEST_F(LanHosting, APlayersStopHoldsUntilTheWorldOpensAnew) {
  std::mutex mu;
  std::vector<std::shared_ptr<fakeSession>> sessions;
  // A Context used as a one-time signal: once openAnew has been called it stays done, and a later
  // wait on it would return immediately.
  auto [opened, openAnew] = WithCancel(Context::Background());
  LanHostProviders p;
  p.createHostSession = [&](const Context& ctx, const HostSessionRequest&) -> Result<std::shared_ptr<RelayHostSession>> {
    std::lock_guard lock(mu);
    if (sessions.size() == 3) {
      ctx.Wait();
      return Fail("launch ended");
    }
    // Stopping a share closes the session, and the loop can move on only if that also ends the
    // tunnel; the plain fakeSession would leave it waiting.
    auto s = std::make_shared<closingSession>(j, static_cast<int>(sessions.size()) + 1);
    std::tie(s->ended, s->end) = WithCancel(Context::Background());
    sessions.push_back(s);
    j.add("create");
    return s;
  };
  // Two things wake this wait: the world opening anew, which is success, and the launch ending,
  // which must be returned as an error. ctx is therefore checked after the wait.
  p.awaitLanReopen = [&, opened = opened](const Context& ctx, std::string_view dir, std::int64_t port) -> Status {
    j.add("await " + std::string(dir) + " " + std::to_string(port));
    auto [either, stop] = WithCancel(ctx);
    auto reg = opened.OnDone([stop] { stop(); });
    either.Wait();
    stop();
    if (ctx.Done()) return Fail(*ctx.Err());
    return Ok();
  };
  (void)SetLanHostProviders(p);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // With a pause of an hour, a loop that took it between openings would miss the 20-second limit
  // of waitFor. Both the player's stop and the lost tunnel must therefore lead on without it.
  LanHostLoopInput in{.request = {.gameDir = "/game", .mode = "online"},
                      .tracker = std::make_shared<fakeTracker>(j),
                      .retryPause = 1h};
  HostStopSlot slot;
  std::thread loop([&, ctx = ctx] { runLanHostLoop(ctx, in, slot); });
  // A failed ASSERT returns from the test, and destroying a thread that is still joinable calls
  // std::terminate. This guard cancels and joins on each way out; declared last, it is destroyed
  // before the slot and the thread it needs.
  struct joinAtEnd {
    CancelFunc cancel;
    std::thread& t;
    ~joinAtEnd() {
      cancel();
      if (t.joinable()) t.join();
    }
  } atEnd{cancel, loop};

  ASSERT_TRUE(j.waitFor("presence update"));
  // The result is the number of shares stopped, here the one open world.
  EXPECT_EQ(StopLanHostShares(), 1);
  // The port is that of the stopped session, 40000 + 1, which tells the provider which opening to
  // look beyond.
  ASSERT_TRUE(j.waitFor("await /game 40001"));
  // The loop asks for the next opening before any session: none was made.
  EXPECT_EQ(j.count("create"), 1);
  EXPECT_EQ(j.count("session1 closed"), 1);
  EXPECT_EQ(j.count("presence cleared"), 1);
  EXPECT_EQ(StopLanHostShares(), 0) << "nothing is shared while the loop waits";

  openAnew();
  ASSERT_TRUE(j.waitFor("presence update", 2));
  sessions.at(1)->end();  // the relay went away: no stop of the player's
  ASSERT_TRUE(j.waitFor("presence update", 3));
  // Three sessions with a single await: only the player's stop made the loop wait for the game.
  EXPECT_EQ(j.count("create"), 3);
  EXPECT_EQ(j.count("await /game 40002"), 0);
  EXPECT_EQ(j.count("presence session sess3"), 1);
}

TEST_F(LanHosting, NoProvidersNoHosting) {
  HostStopSlot slot;
  // Runs on the test's own thread with a context that is never cancelled, so a loop that waited
  // here would hang the test.
  runLanHostLoop(Context::Background(), {}, slot);  // returns at once
  // An empty stop function is how the call reports that nothing was started.
  EXPECT_FALSE(startP2PHostForLAN(nullptr, 25565, "w", "s", "r", "/g", nullptr, {}));
}

// The room's listener on a loopback fake of the API's WebSocket: connect
// requests from either part of the frame, signals with blanks around the
// type, frames without a session ignored.
TEST_F(LanHosting, RoomListensOnTheSharedWebSocket) {
  // The fake server, the endpoint and the signed-in session must be in place before the room
  // starts listening further down.
  velkapi::friends::PyWSServer py("L1");
  ASSERT_NE(py.port(), 0);
  SelectEndpoint(py.url());
  StoreSession(SignedIn("L1"));
  velkapi::friends::sharedWSManager m;
  std::vector<std::string> signals, statuses;
  std::optional<velkapi::ConnectInfo> info;
  LanHostProviders p;
  p.startHost = [&](const Context&, const P2PHostOptions&) -> Result<std::shared_ptr<P2PHostRoom>> {
    return std::make_shared<fakeRoom>(j, "room");
  };
  p.userID = [](const Context&, const velkapi::auth::Session*) -> std::uint64_t { return 0; };
  p.ingestSignal = [&](std::string_view raw) { j.add("signal " + std::string(raw)); };
  p.setActivePlayInStatus = [&](std::string_view s) { j.add("status " + std::string(s)); };
  p.setActiveConnectInfo = [&](const velkapi::ConnectInfo& c) {
    info = c;
    j.add("connect info");
  };
  p.listen = [&](const Context& ctx, velkapi::friends::WSOptions o, velkapi::friends::WSCallbacks cb) {
    auto onConnect = cb.OnConnect;
    // Wraps the room's own callback without losing it and adds a line to wait for, since frames
    // sent before the socket is up would have no connection. onConnect is copied because the local
    // variable is gone by the time the callback runs.
    cb.OnConnect = [&, onConnect] {
      if (onConnect) onConnect();
      j.add("ws connected");
    };
    return m.ListenWithOptions(ctx, o, cb);
  };
  (void)SetLanHostProviders(p);

  auto ctx = Context::Background();
  auto stop = startP2PHostForLAN(&ctx, 25565, " My World ", "sess", "relay", "/g", nullptr, {});
  ASSERT_TRUE(stop);
  ASSERT_TRUE(j.waitFor("ws connected"));
  EXPECT_EQ(j.count("status waiting"), 1);
  ASSERT_TRUE(info);
  // userID answered 0, so the room has a local id.
  EXPECT_TRUE(info->room_id->starts_with("room_local_"));
  EXPECT_EQ(info->max_peers, 8);

  // The first two frames reach the room as connect requests, the third has no session and is
  // dropped. The fourth goes to ingestSignal despite the blanks in its type, the fifth to both
  // ingestSignal and the room, and the last to neither.
  const std::vector<std::string> frames = {
      R"({"type":"p2p_connect_requested","event":{"session_id":"from-event"}})",
      R"({"type":"p2p_connect_requested","event":{"room_id":"x"},"data":{"session_id":"from-data"}})",
      R"({"type":"p2p_connect_requested","event":{"room_id":"x"}})",
      R"({"type":" p2p_signal ","event":{"n":1}})",
      R"({"type":"p2p_relay_request","event":{"n":2}})",
      R"({"type":"unrelated"})",
  };
  // The frames travel the whole way: the test asks the fake server over the shared socket to say
  // them, and they come back as received text.
  ASSERT_TRUE(m.SendFrame(Context::Background(), json::Marshal(velkapi::friends::SayFrames{"say", frames})));
  // The fifth frame is the last one to leave a trace, so once the room has it the earlier ones can
  // be counted without waiting. This relies on its signal being recorded before the room's line.
  ASSERT_TRUE(j.waitFor("room relay " + frames[4]));
  EXPECT_EQ(j.count("room connect from-event"), 1);
  EXPECT_EQ(j.count("room connect from-data"), 1);
  EXPECT_EQ(j.count("signal " + frames[3]), 1);
  EXPECT_EQ(j.count("signal " + frames[4]), 1);
  // stop has to close the room before it returns, as the count after it does not wait.
  stop();
  EXPECT_EQ(j.count("room closed"), 1);
  std::lock_guard lock(j.mu);
  for (const auto& l : j.lines) EXPECT_EQ(l.find("room connect  "), std::string::npos) << l;
}

TEST_F(LanHosting, FailedRoomLeavesTheRelayAlone) {
  LanHostProviders p;
  p.startHost = [](const Context&, const P2PHostOptions&) -> Result<std::shared_ptr<P2PHostRoom>> {
    return Fail("no signalling");
  };
  p.userID = [](const Context&, const velkapi::auth::Session*) -> std::uint64_t { return 0; };
  p.setActivePlayInStatus = [&](std::string_view s) { j.add("status " + std::string(s)); };
  (void)SetLanHostProviders(p);
  auto ctx = Context::Background();
  // When the room cannot be created the caller gets an empty stop function, and the status must
  // not have been set to waiting.
  EXPECT_FALSE(startP2PHostForLAN(&ctx, 25565, "w", "", "", "/g", nullptr, {}));
  EXPECT_EQ(j.count("status waiting"), 0);
  // Without a session id the relay cannot be ensured.
  P2PHostOptions seen;
  // The second half keeps the user id and status providers of the first and replaces only
  // startHost; the changed set has to be installed again to take effect.
  p.startHost = [&](const Context&, const P2PHostOptions& o) -> Result<std::shared_ptr<P2PHostRoom>> {
    seen = o;
    return std::make_shared<fakeRoom>(j, "room");
  };
  p.listen = [](const Context& c, velkapi::friends::WSOptions, velkapi::friends::WSCallbacks) {
    c.Wait();
    return Ok();
  };
  (void)SetLanHostProviders(p);
  auto stop = startP2PHostForLAN(&ctx, 25565, "  ", " ", "", "/g", nullptr, {});
  ASSERT_TRUE(stop);
  // A session id of blanks counts as none. The message differs from the "closed" one, which is for
  // a session that existed and ended.
  EXPECT_EQ(seen.ensureRelay(ctx).error().message(), "relay session is not available");
  EXPECT_EQ(j.count("status waiting"), 1);
  stop();
}

}  // namespace
}  // namespace kx::mine
