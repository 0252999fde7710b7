// The QA host share through the peer-to-peer operations of the QA
// bindings: a game folder whose latest.log announces a LAN port that a TCP
// echo serves, the relay's create call and presence on a loopback fake of
// the API, the relay itself speaking the host link with the reference
// yamux server, the real presence tracker, and a room of the test's own.
#include <gtest/gtest.h>

#include <fstream>

#include "app_qa.h"
#include "backend/mine/lan_autohost.h"
#include "backend/mine/qa_hostshare.h"
#include "backend/velkapi/relay/lanhost.h"
#include "backend/velkapi/relay/relay_fakes.h"
#include "backend/velkapi/state/launchpresence.h"
#include "backend/velkapi_core/api_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace kx::launcher {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using velkapi::relay::testing::RefRelay;
using velkapi::relay::testing::TCPEcho;

// The peer-to-peer room the share opens: what it was given, and whether
// it was closed.
struct recordingRooms {
  // Close counts on the owner rather than setting a flag, so closing a room twice would show as 2.
  // The owner is a plain pointer and must outlive the room.
  struct room final : mine::P2PHostRoom {
    explicit room(recordingRooms* o) : owner(o) {}
    void HandleRelayRequest(const Context&, std::string_view) override {}
    void HandleConnectRequested(const Context&, const velkapi::P2PConnectRequestedEvent&) override {}
    void Close() override { ++owner->closed; }
    recordingRooms* owner;
  };
  // Guards opened; closed is atomic because Close counts without taking the lock.
  std::mutex mu;
  std::vector<mine::P2PHostOptions> opened;
  std::atomic<int> closed{0};
  bool refuse = false;
  // Returns a copy taken under the lock. At least one room must have been opened, since back() on
  // an empty vector is undefined.
  mine::P2PHostOptions last() {
    std::lock_guard lk(mu);
    return opened.back();
  }
};

class QAHostShareTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    auto s = SignedIn("T1");
    s.Username = "steve";
    StoreSession(s);
    // Setting empty providers hands back the previous ones, which TearDown puts in place again.
    saved = mine::SetLanHostProviders({});
    velkapi::relay::HostSessionTimings t;
    t.log.poll = 5ms;
    t.tunnel.portCheck = 30ms;
    velkapi::relay::InstallLANHostProviders(t);
    velkapi::state::InstallLaunchPresence();
    // Taken after the installation so that the copy carries the real providers; just startHost and
    // listen are replaced in it before it is set again.
    auto p = mine::CurrentLanHostProviders();
    p.startHost = [this](const Context&, const mine::P2PHostOptions& o) -> Result<std::shared_ptr<mine::P2PHostRoom>> {
      std::lock_guard lk(rooms.mu);
      // A refusal returns before anything is recorded, so opened lists just the rooms that were
      // really handed out.
      if (rooms.refuse) return Fail("no room today");
      rooms.opened.push_back(o);
      return std::make_shared<recordingRooms::room>(&rooms);
    };
    // The room's signalling stays off the network: it listens until its
    // context ends.
    p.listen = [](const Context& ctx, velkapi::friends::WSOptions, velkapi::friends::WSCallbacks) -> Status {
      ctx.Wait();
      return Ok();
    };
    (void)mine::SetLanHostProviders(p);
    srv.Reply("POST", "/api/playin/update", 200, R"({"status":true})");
    srv.Reply("POST", "/api/playin/clear", 200, R"({"status":true})");
    // The public_id 77 given here is what comes back later as userId 77 and roomId room_77.
    srv.Reply("GET", "/api/profile", 200, R"({"status":true,"user":{"login":"steve","public_id":77}})");
  }
  // The startHost provider captures this fixture, so it must not stay installed once the fixture
  // is gone.
  void TearDown() override {
    (void)mine::SetLanHostProviders(saved);
    APIFixture::TearDown();
  }
  // Points the create call at the given relay's port. The relay_id is padded with spaces on
  // purpose: the start result is expected to carry it trimmed, as "r1".
  void CreateReply(const RefRelay& relay) {
    srv.Reply("POST", "/api/relay/create", 200,
              R"({"status":true,"data":{"relay_id":" r1 ","session_id":"sess-1","ip":"127.0.0.1","port":)" +
                  std::to_string(relay.port()) + R"(,"secret_message":"top-secret","network_limit":8}})");
  }
  // A game folder with a world and a log that announces port.
  std::string Game(int port, const std::string& world = "Relay World") {
    (void)tmp.Write("game/saves/" + world + "/level.dat", "x");
    (void)tmp.Write("game/logs/latest.log",
                    "[12:00:00] [Server thread/INFO]: Local game hosted on port " + std::to_string(port) + "\n");
    return tmp / "game";
  }
  // The folder goes through Marshal so that its characters are escaped, while extra is pasted in
  // raw and so has to begin with a comma. The world name "Given" differs from the folder's "Relay
  // World" to show which one is used.
  static std::string body(const std::string& gameDir, const std::string& extra = "") {
    return R"({"gameDir":)" + json::Marshal(gameDir) + R"(,"worldName":"Given","version":"1.20.1")" + extra + "}";
  }

  recordingRooms rooms;
  mine::LanHostProviders saved;
};

TEST_F(QAHostShareTest, StartsPublishesAndStopsOnceInItsOrder) {
  TCPEcho game;
  RefRelay relay;
  CreateReply(relay);
  kx::testing::LogLines log;
  P2POps ops;
  // The service reports two stopped sessions of its own, a number that the share must not change.
  ops.StopAll = [] { return std::int64_t{2}; };
  ops.GetStatus = [] { return json::Value{{"hosts", json::Value::object()}, {"clients", json::Value::object()}}; };
  qaP2PBindings b(ops);

  auto started = b.hostStart(body(Game(game.port()), R"(,"onlineMod":"ONLINE","canConnect":" All ")"));
  ASSERT_FALSE(started.error) << started.error->message();
  EXPECT_EQ(started.result.bytes,
            R"({"userId":77,"roomId":"room_77","lanPort":)" + std::to_string(game.port()) +
                R"(,"relayId":"r1","relaySessionId":"sess-1","worldName":"Relay World"})")
      << "the relay's world name wins over the given one";
  // The start request said "ONLINE" and " All "; the create call must carry them lowercased and
  // trimmed.
  auto create = json::Value::parse(RequestsTo("/api/relay/create").at(0).body);
  EXPECT_EQ(create["online_mod"], "online");
  EXPECT_EQ(create["can_connect"], "all");
  EXPECT_EQ(create["version"], "1.20.1");
  EXPECT_EQ(rooms.last().gameAddress, "127.0.0.1:" + std::to_string(game.port()));
  EXPECT_EQ(rooms.last().relaySessionID, "sess-1");
  // The room can ask for the relay session again, and while the tunnel is up it gets the same
  // session id.
  EXPECT_EQ(rooms.last().ensureRelay(Context::Background()).value_or("?"), "sess-1");
  EXPECT_EQ(log.Matching("[qa] host share started lan_port=" + std::to_string(game.port()) + " relay=r1 session=sess-1").size(), 1u);
  // The create reply's secret_message must not reach the log.
  EXPECT_TRUE(log.Matching("top-secret").empty());
  // The tracker publishes the share's session and world.
  ASSERT_TRUE(Eventually([&] {
    // Publishing runs alongside the test, so it is polled for. Session and world must appear in
    // the same request body; finding them in two separate updates does not count.
    for (const auto& r : RequestsTo("/api/playin/update"))
      if (r.body.find("sess-1") != std::string::npos && r.body.find("Relay World") != std::string::npos) return true;
    return false;
  }));

  auto status = json::Value::parse(b.status().result.bytes);
  EXPECT_EQ(status["hostRelayAlive"], true);
  EXPECT_EQ(status["hostShare"]["relaySessionId"], "sess-1");
  EXPECT_TRUE(status.contains("p2p"));

  auto again = b.hostStart(body(tmp / "game"));
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message(), "host share уже запущен — сначала /p2p/host/stop");
  // Still one create call: the second start was refused before it asked for another relay.
  EXPECT_EQ(RequestsTo("/api/relay/create").size(), 1u);

  // /p2p/stop takes the share down and counts only the service's two.
  auto stopped = b.stopAll();
  EXPECT_EQ(stopped.result.bytes, R"({"stopped":2})");
  EXPECT_EQ(rooms.closed.load(), 1);
  EXPECT_TRUE(relay.hostGone()) << "the relay tunnel closed";
  ASSERT_TRUE(Eventually([&] { return srv.Hits("/api/playin/clear") >= 1; })) << "presence cleared";
  // With the share already gone, hostStop reports false, status drops both hostShare and
  // hostRelayAlive, and the room's close count stays at 1.
  EXPECT_EQ(b.hostStop().result.bytes, R"({"stopped":false})");
  EXPECT_EQ(b.status().result.bytes, R"({"p2p":{"clients":{},"hosts":{}}})");
  EXPECT_EQ(rooms.closed.load(), 1);

  // Stopped, a new start is accepted.
  RefRelay relay2;
  CreateReply(relay2);
  // The log written for the first start is still in the folder and still announces the echo's
  // port, so the folder is used again as it is.
  auto restarted = b.hostStart(body(tmp / "game"));
  ASSERT_FALSE(restarted.error) << restarted.error->message();
  EXPECT_EQ(b.hostStop().result.bytes, R"({"stopped":true})");
  EXPECT_EQ(rooms.closed.load(), 2);
}

TEST_F(QAHostShareTest, ATunnelThatEndsIsSeenThroughRelayAlive) {
  TCPEcho game;
  // Held by pointer so that the test can destroy the relay while the share is still running.
  auto relay = std::make_unique<RefRelay>();
  CreateReply(*relay);
  auto share = mine::StartQAHostShare(nullptr, Game(game.port()), "", "", "", "", 20s);
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_TRUE((*share)->RelayAlive());
  EXPECT_EQ((*share)->Result.worldName, "Relay World");
  relay.reset();
  ASSERT_TRUE(Eventually([&] { return !(*share)->RelayAlive(); }));
  // The callback that the room received at its start now fails, rather than returning the id of
  // the dead session.
  auto ensure = rooms.last().ensureRelay(Context::Background());
  ASSERT_FALSE(ensure);
  EXPECT_EQ(ensure.error().message(), "relay session is closed");
  EXPECT_EQ(rooms.closed.load(), 0) << "nothing restarts or stops by itself";
  (*share)->Stop();
  (*share)->Stop();
  // Stop was called twice, yet the room was closed once.
  EXPECT_EQ(rooms.closed.load(), 1);
}

TEST_F(QAHostShareTest, AWorldNeverOpenedTimesOutAndClearsThePresence) {
  (void)tmp.Write("quiet/logs/latest.log", "[12:00:00] [Server thread/INFO]: Preparing spawn area\n");
  // No service operations are bound here, which is why the status is an empty object and stopAll
  // counts 0.
  qaP2PBindings b(std::nullopt);
  // The log never announces a port, so the start can end just by its 300 ms limit.
  auto r = b.hostStart(R"({"gameDir":)" + json::Marshal(tmp / "quiet") + R"(,"waitTimeoutMs":300})");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("relay host session: ")) << r.error->message();
  EXPECT_TRUE(r.result.empty());
  // The relay is requested after a port is found, so a world that was never opened costs no create
  // call.
  EXPECT_TRUE(RequestsTo("/api/relay/create").empty());
  ASSERT_TRUE(Eventually([&] { return srv.Hits("/api/playin/clear") >= 1; })) << "the presence the tracker began is cleared";
  EXPECT_EQ(b.status().result.bytes, "{}") << "no share kept, no service bound";
  EXPECT_EQ(b.stopAll().result.bytes, R"({"stopped":0})");
}

TEST_F(QAHostShareTest, RefusalsComeBeforeAnythingStarts) {
  kx::testing::EnvGuard local;
  struct Case {
    std::string name, qa, body, want;
  };
  // The first case has a valid folder, so its refusal comes from the environment setting alone. An
  // empty want means that an error is required but its text is left open.
  const std::vector<Case> cases = {
      {"qa off", "0", R"({"gameDir":"/x"})", "qa host share доступен только в QA-режиме (KESTROVA_QA=1)"},
      {"empty body", "1", "", "gameDir обязателен"},
      {"blank folder", "1", R"({"gameDir":"  \t "})", "gameDir обязателен"},
      {"offline", "1", R"({"gameDir":"/x","onlineMod":"offline"})", "onlineMod должен быть online|velkapi"},
      {"not an object", "1", "[1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local.Set("KESTROVA_QA", c.qa);
    qaP2PBindings b(std::nullopt);
    auto r = b.hostStart(c.body);
    ASSERT_TRUE(r.error);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error->message(), c.want);
    }
  }
  // Checked after the loop, so the zero covers the five refusals together.
  EXPECT_EQ(srv.Hits("/api/playin/update") + srv.Hits("/api/relay/create"), 0);
}

TEST_F(QAHostShareTest, WithoutAnAccountTheTrackerRefusesAndNoRelayIsAsked) {
  // Replaces the session stored by SetUp with an empty one. No create reply is prepared, as the
  // tracker has to fail before the relay is asked.
  StoreSession(velkapi::auth::Session{});
  TCPEcho game;
  auto r = mine::StartQAHostShare(nullptr, Game(game.port()), "", "velkapi", "", "", 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("playin tracker: ")) << r.error().message();
  EXPECT_TRUE(RequestsTo("/api/relay/create").empty());
}

TEST_F(QAHostShareTest, ARoomThatDoesNotOpenTakesTheRelayDown) {
  TCPEcho game;
  RefRelay relay;
  CreateReply(relay);
  // Set before the start, so the relay comes up normally and the failure falls on the last step,
  // opening the room. Relay and presence then both have to be undone.
  rooms.refuse = true;
  auto r = mine::StartQAHostShare(nullptr, Game(game.port()), "", "", "", "", 20s);
  ASSERT_FALSE(r);
  // The message names the port read from the log, which shows that the start got as far as finding
  // the game.
  EXPECT_EQ(r.error().message(), "p2p host не поднялся (LAN-порт " + std::to_string(game.port()) + " недоступен?)");
  EXPECT_TRUE(relay.hostGone());
  ASSERT_TRUE(Eventually([&] { return srv.Hits("/api/playin/clear") >= 1; }));
}

}  // namespace
}  // namespace kx::launcher
