// What the relay installs for the game launch, and the launch's hosting
// loop driven through it: a game log that announces a LAN world, a loopback
// fake of the API's create call and a relay speaking the host link with the
// reference yamux server, the game being a TCP echo.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "backend/mine/lan_autohost.h"
#include "backend/velkapi/relay/lanhost.h"
#include "backend/velkapi_core/api_fixture.h"
#include "relay_fakes.h"

namespace kx::velkapi::relay {
namespace {

using namespace std::chrono_literals;
using testing::RefRelay;
using testing::TCPEcho;
using testing::readN;

HostSessionTimings fastLanHost() {
  HostSessionTimings t;
  t.log.poll = 5ms;
  t.tunnel.portCheck = 30ms;
  return t;
}

// As the game writes its log: at the end of the open file.
void appendTo(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

std::string lanLine(int port) {
  return "[12:00:00] [Server thread/INFO]: Local game hosted on port " + std::to_string(port) + "\n";
}

// What the loop told presence, in order, for the test to wait on.
struct recordingTracker final : mine::PlayInTracker {
  void SetSession(std::string_view id) override { add("session " + std::string(id)); }
  void SetLocalGame(std::string_view world, std::string_view, bool open) override {
    add("local " + std::string(world) + (open ? " open" : ""));
  }
  void ClearLocalGame() override { add("cleared"); }
  void RequestUpdate() override { add("update"); }
  void SetMultiplayer(std::string_view, std::string_view) override {}
  void Stop() override { add("stop"); }

  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  bool waitFor(const std::string& line, int n = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return std::count(lines.begin(), lines.end(), line) >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

// The game's run: ending it ends the launch's loop, on every way out of
// the test.
struct gameRun {
  CancelFunc end;
  std::thread loop;
  void start(const mine::LanHostLoopInput& in, mine::HostStopSlot& slot) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    end = cancel;
    loop = std::thread([&in, &slot, ctx = ctx] { mine::runLanHostLoop(ctx, in, slot); });
  }
  ~gameRun() {
    if (end.node) end();
    if (loop.joinable()) loop.join();
  }
};

class RelayLANHostTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("T1"));
    saved = mine::SetLanHostProviders({});
  }
  void TearDown() override {
    (void)mine::SetLanHostProviders(saved);
    APIFixture::TearDown();
  }
  // The create call hands out session i on relays[i]; the last repeats.
  void CreateReplies(const std::vector<const RefRelay*>& relays) {
    std::vector<std::pair<int, std::string>> replies;
    for (size_t i = 0; i < relays.size(); ++i) {
      replies.push_back({200, R"({"status":true,"data":{"relay_id":"r1","session_id":"sess-)" + std::to_string(i + 1) +
                                  R"(","ip":"127.0.0.1","port":)" + std::to_string(relays[i]->port()) +
                                  R"(,"secret_message":"sec","network_limit":8}})"});
    }
    Script("POST", "/api/relay/create", replies);
  }
  mine::LanHostProviders saved;
};

// The installer fills in its two providers and leaves the others alone;
// the session it creates reads through to the relay handle.
TEST_F(RelayLANHostTest, InstallerProvidesTheSessionAndTheVoicePorts) {
  mine::LanHostProviders others;
  others.startHost = [](const Context&, const mine::P2PHostOptions&) -> Result<std::shared_ptr<mine::P2PHostRoom>> {
    return Fail("the room of another package");
  };
  (void)mine::SetLanHostProviders(others);
  InstallLANHostProviders(fastLanHost());
  auto p = mine::CurrentLanHostProviders();
  ASSERT_TRUE(p.createHostSession);
  ASSERT_TRUE(p.detectVoicePorts);
  ASSERT_TRUE(p.startHost);
  EXPECT_EQ(p.startHost(Context::Background(), {}).error().message(), "the room of another package");

  TCPEcho game;
  RefRelay relay;
  CreateReplies({&relay});
  tmp.Write("game/logs/latest.log", "Voice chat server started on port 24460\n" + lanLine(game.port()));
  const std::string dir = tmp / "game";
  auto ports = p.detectVoicePorts(dir, game.port());
  std::sort(ports.begin(), ports.end());
  std::vector<std::int64_t> want{24454, 24460, game.port()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ports, want);

  auto s = p.createHostSession(Context::Background(), {.gameDir = dir,
                                                        .gameVersion = "1.20.1",
                                                        .fingerprint = "fp1",
                                                        .mode = "velkapi",
                                                        .canConnect = "all",
                                                        .playerName = "Steve"});
  ASSERT_TRUE(s) << s.error().message();
  auto& h = **s;
  EXPECT_EQ(h.LocalPort(), game.port());
  EXPECT_EQ(h.WorldName(), "Steve");  // no saves: the player's name
  EXPECT_EQ(h.SessionID(), "sess-1");
  EXPECT_EQ(h.RelayID(), "r1");
  EXPECT_EQ(h.GameDir(), dir);
  EXPECT_TRUE(h.HasTunnel());
  EXPECT_TRUE(h.TunnelAlive());
  auto body = json::Value::parse(RequestsTo("/api/relay/create").at(0).body);
  EXPECT_EQ(body["modpack_hash"], "fp1");
  EXPECT_EQ(body["online_mod"], "velkapi");
  EXPECT_EQ(body["can_connect"], "all");
  EXPECT_EQ(body["version"], "1.20.1");
  h.Close();
  EXPECT_FALSE(h.TunnelAlive());
  EXPECT_TRUE(relay.hostGone());
  h.WaitTunnel(Context::Background());  // ended: at once
}

// The launch's loop with only the relay installed: the world the game opens
// is reachable through the relay and stays so (no room provider closes it);
// when the world closes, presence clears and a reopened world gets a new
// session; the game's end closes the last one.
TEST_F(RelayLANHostTest, LaunchedGameSharesItsWorldThroughTheRelay) {
  InstallLANHostProviders(fastLanHost());
  TCPEcho game;
  RefRelay relay1, relay2;
  CreateReplies({&relay1, &relay2});
  tmp.Write("game/logs/latest.log", "[12:00:00] [main/INFO]: Loading the game\n");
  auto tracker = std::make_shared<recordingTracker>();
  mine::LanHostLoopInput in{.request = {.gameDir = tmp / "game",
                                        .gameVersion = "1.20.1",
                                        .mode = "velkapi",
                                        .canConnect = "friends",
                                        .playerName = "Steve"},
                            .displayName = "Minecraft",
                            .tracker = tracker,
                            // A retry here would be a dropped share: it must not happen.
                            .retryPause = 1h};
  mine::HostStopSlot slot;
  gameRun run;
  run.start(in, slot);

  appendTo(tmp / "game/logs/latest.log", lanLine(game.port()));
  ASSERT_TRUE(tracker->waitFor("update"));
  auto player = relay1.join();
  ASSERT_TRUE(player->Write("hello world", 11));
  EXPECT_EQ(readN(*player, 11), "hello world");
  EXPECT_FALSE(relay1.hostGone(0s));
  EXPECT_EQ(RequestsTo("/api/relay/create").size(), 1u);
  auto active = ActiveRuntimeSession();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->Snapshot().Role, "host");
  EXPECT_EQ(active->Snapshot().SessionID, "sess-1");
  EXPECT_EQ(tracker->all(), (std::vector<std::string>{"session sess-1", "local Steve open", "update"}));

  // The world closes: the tunnel ends on its own, presence clears and the
  // loop waits for the world to open again.
  game.Close();
  ASSERT_TRUE(tracker->waitFor("cleared"));
  EXPECT_TRUE(relay1.hostGone());
  EXPECT_EQ(ActiveRuntimeSession(), nullptr);

  TCPEcho reopened;
  appendTo(tmp / "game/logs/latest.log", lanLine(reopened.port()));
  ASSERT_TRUE(tracker->waitFor("update", 2));
  auto again = relay2.join();
  ASSERT_TRUE(again->Write("once more", 9));
  EXPECT_EQ(readN(*again, 9), "once more");
  EXPECT_EQ(relay2.hello(), "{\"secret_message\":\"sec\",\"local_port\":" + std::to_string(reopened.port()) + "}");

  // The game ends: the loop closes the session it holds and returns.
  run.end();
  run.loop.join();
  EXPECT_TRUE(relay2.hostGone());
  EXPECT_EQ(ActiveRuntimeSession(), nullptr);
  EXPECT_EQ(RequestsTo("/api/relay/create").size(), 2u);
  EXPECT_EQ(tracker->all(), (std::vector<std::string>{"session sess-1", "local Steve open", "update", "cleared",
                                                       "session sess-2", "local Steve open", "update"}));
}

// The player stops the share of a world the game still serves: it stays
// stopped until the game opens its world to the network anew, and that
// opening is shared; a share whose relay goes away by itself is offered
// again at once, on the same opening.
TEST_F(RelayLANHostTest, APlayersStopHoldsUntilTheGameOpensItsWorldAnew) {
  InstallLANHostProviders(fastLanHost());
  TCPEcho game, reopened;
  RefRelay relay1, relay3;
  auto relay2 = std::make_unique<RefRelay>();
  CreateReplies({&relay1, relay2.get(), &relay3});
  const std::string log = tmp.Write("game/logs/latest.log", lanLine(game.port()));
  auto tracker = std::make_shared<recordingTracker>();
  mine::LanHostLoopInput in{.request = {.gameDir = tmp / "game", .mode = "velkapi", .playerName = "Steve"},
                            .displayName = "Minecraft",
                            .tracker = tracker,
                            .retryPause = 1h};
  mine::HostStopSlot slot;
  gameRun run;
  run.start(in, slot);
  ASSERT_TRUE(tracker->waitFor("update"));

  EXPECT_EQ(mine::StopLanHostShares(), 1);
  ASSERT_TRUE(tracker->waitFor("cleared"));
  EXPECT_TRUE(relay1.hostGone());
  EXPECT_EQ(ActiveRuntimeSession(), nullptr);

  // The world opened anew: the next session is for that opening, not for
  // the one the player stopped, which answered all along.
  appendTo(log, lanLine(reopened.port()));
  ASSERT_TRUE(tracker->waitFor("update", 2));
  auto creates = RequestsTo("/api/relay/create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(json::Value::parse(creates[1].body)["local_port"], reopened.port());
  auto player = relay2->join();
  ASSERT_TRUE(player->Write("new world", 9));
  EXPECT_EQ(readN(*player, 9), "new world");

  relay2.reset();  // the relay goes away under the share
  ASSERT_TRUE(tracker->waitFor("update", 3));
  creates = RequestsTo("/api/relay/create");
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(json::Value::parse(creates[2].body)["local_port"], reopened.port());
  auto again = relay3.join();
  ASSERT_TRUE(again->Write("back again", 10));
  EXPECT_EQ(readN(*again, 10), "back again");
}

}  // namespace
}  // namespace kx::velkapi::relay
