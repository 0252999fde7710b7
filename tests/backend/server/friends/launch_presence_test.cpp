// The launch's presence operations as the start-up installs them: a launch
// that publishes starts a real tracker against loopback fakes of
// "/api/playin/update" and "/api/playin/clear", the LAN host code's status
// and connect information reach it as the active tracker, its end withdraws
// the presence, and the providers other packages installed stay.
#include "backend/velkapi/state/launchpresence.h"

#include <gtest/gtest.h>

#include "backend/mine/lan_autohost.h"
#include "backend/velkapi/state/tracker.h"
#include "backend/velkapi_core/api_fixture.h"
#include "webview/harness.h"

namespace kx::velkapi::state {
namespace {

using namespace std::chrono_literals;

class LaunchPresence : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    env.Unset("KESTROVA_PLAYIN_KEEPALIVE_MIN");
    StoreSession(SignedIn("L1", "R1"));
    srv.Reply("POST", "/api/playin/update", 200, R"({"status":true})");
    srv.Reply("POST", "/api/playin/clear", 200, R"({"status":true})");
    saved = mine::CurrentLanHostProviders();
  }
  void TearDown() override {
    (void)mine::SetLanHostProviders(saved);
    APIFixture::TearDown();
  }
  bool waitHits(std::string_view path, int n) {
    return webview::testing::WaitUntil([&] { return srv.Hits(path) >= n; }, 30s);
  }
  mine::LanHostProviders saved;
};

TEST_F(LaunchPresence, InstalledBesideTheOtherProviders) {
  auto others = saved;
  bool hostAsked = false;
  others.createHostSession = [&](const Context&, const mine::HostSessionRequest&)
      -> Result<std::shared_ptr<mine::RelayHostSession>> {
    hostAsked = true;
    return Fail(Error("not here"));
  };
  others.detectVoicePorts = [](std::string_view, std::int64_t) { return std::vector<std::int64_t>{24454}; };
  (void)mine::SetLanHostProviders(others);

  InstallLaunchPresence();
  auto p = mine::CurrentLanHostProviders();
  ASSERT_TRUE(p.startPlayIn && p.setActivePlayInStatus && p.setActiveConnectInfo);
  ASSERT_TRUE(p.createHostSession && p.detectVoicePorts);
  EXPECT_FALSE(p.createHostSession(Context::Background(), {}));
  EXPECT_TRUE(hostAsked);
  EXPECT_EQ(p.detectVoicePorts("", 0), std::vector<std::int64_t>{24454});

  // No tracker yet: the room's marks change nothing and send nothing.
  p.setActivePlayInStatus("waiting");
  p.setActiveConnectInfo(ConnectInfo{.room_id = "r-0"});
  EXPECT_FALSE(SetActivePlayInStatus("waiting"));
  EXPECT_EQ(srv.Hits("/api/playin/update"), 0);
}

TEST_F(LaunchPresence, ALaunchPublishesAndWithdraws) {
  InstallLaunchPresence();
  auto p = mine::CurrentLanHostProviders();
  auto [launch, endLaunch] = WithCancel(Context::Background());
  PlayInModpack pack{.name = "Pack", .version = "2", .author = "ann", .fingerprint = "fp"};
  auto t = p.startPlayIn(launch, mine::PlayInStart{"Online", " 1.21 ", tmp / "game", "Pack", "all", pack,
                                                   "ann"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(srv.Hits("/api/playin/update"), 0) << "nothing is published before a world or server";

  // What the LAN host loop and its room do once the world is open.
  (*t)->SetSession(" relay-1 ");
  (*t)->SetLocalGame("World", "10.0.0.5:25565", true);
  p.setActivePlayInStatus(" Waiting ");
  p.setActiveConnectInfo(ConnectInfo{.room_id = " r-1 ", .max_peers = 8});
  (*t)->RequestUpdate();
  ASSERT_TRUE(waitHits("/api/playin/update", 1));
  auto sent = RequestsTo("/api/playin/update");
  ASSERT_EQ(sent.size(), 1u) << "the marks within the debounce make one publish";
  EXPECT_EQ(json::Value::parse(sent[0].body),
            json::Value::parse(R"({"status":"waiting","connect":{"room_id":"r-1","max_peers":8},"online_mod":"online",)"
                               R"("server_name":"World","is_local_game":true,"ip":"10.0.0.5:25565","version":"1.21",)"
                               R"("session_id":"relay-1","can_connect":"all",)"
                               R"("modpack":{"name":"Pack","version":"2","author":"ann","fingerprint":"fp"}})"));
  EXPECT_EQ(sent[0].header.Get("Authorization"), "Bearer L1");

  // The game ends: the launch stops the tracker and its context ends.
  (*t)->Stop();
  endLaunch();
  EXPECT_TRUE(waitHits("/api/playin/clear", 1));
  EXPECT_FALSE(SetActivePlayInStatus("active")) << "the stopped tracker is no longer the active one";
}

}  // namespace
}  // namespace kx::velkapi::state
