// Who may join the running game, chosen on the page: the choice reaches
// the game's presence tracker through the page binding, and the binding
// answers whether a tracker took it. The presence API is the loopback fake.
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "backend/server/system/service.h"
#include "backend/velkapi/state/tracker.h"
#include "backend/velkapi_core/api_fixture.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace kx::server::system {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Holds a launch in its running state for as long as a test needs, so that the page's choice can
// be made in the middle of a game.
class CanConnect : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1", "R1"));
    srv.Reply("POST", "/api/playin/update", 200, R"({"status":true})");
    srv.Reply("POST", "/api/playin/clear", 200, R"({"status":true})");
    Options o;
    o.emit = [](const std::string&, std::string) {};
    o.run = [this](const Context&, mine::StartData) {
      std::unique_lock lk(mu);
      running = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      return Status(Ok());
    };
    o.consumeTargets = [] { return std::vector<mine::playtargets::Segment>{}; };
    svc = std::make_unique<Service>(o);
    launcher::bindSystem(b, svc.get());
    svc->Startup(Context::Background());
  }
  // The order matters: the tracker ends while the clock and the fake API are still there, and the
  // blocked launch is released before the service is destroyed.
  void TearDown() override {
    if (tracker) {
      tracker->Stop();
      tracker->Wait();
    }
    {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    }
    svc.reset();
    APIFixture::TearDown();
  }
  // Gives the binding's raw JSON answer, so a boolean reads as "true" or "false"; a failed call
  // reads as "error: " and its message.
  std::string setCanConnect(const std::string& v) {
    auto r = b.Call("system", "Service", "SetCurrentCanConnect", Json::array({v}).dump());
    return r ? *r : "error: " + r.error().message();
  }
  // Searches every update sent so far, not just the latest, so it proves a change only for a value
  // that was not published earlier.
  bool published(const std::string& canConnect) const {
    for (const auto& r : RequestsTo("/api/playin/update"))
      if (Json::parse(r.body).value("can_connect", "") == canConnect) return true;
    return false;
  }

  kx::testing::FakeClock clock;
  webview::Bindings b;
  std::unique_ptr<Service> svc;
  std::shared_ptr<velkapi::state::Tracker> tracker;
  // The launch uses these, yet they are declared after svc and would be destroyed before it; the
  // reset in TearDown prevents that.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, released = false;
};

TEST_F(CanConnect, TheRunningGamesTrackerTakesThePagesChoice) {
  const Json game = {{"launch", {{"vanilla", "1.20.1"}}}, {"profile", "empty"}, {"nickname", "Steve"}};
  ASSERT_TRUE(b.Call("system", "Service", "SmartStartAsync", Json::array({game}).dump()));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return running; }));
  }
  // No presence yet: nobody takes the choice.
  EXPECT_EQ(setCanConnect("all"), "false");

  // Starting from "invite" means a later "all" can only have come from the page's call.
  auto t = velkapi::state::Start(Context::Background(), {.Version = "1.20.1", .CanConnect = "invite"}, clock);
  ASSERT_TRUE(t) << t.error().message();
  tracker = *t;
  tracker->SetLocalGame("", "", true);
  // The tracker publishes once its debounce has passed on the fake clock.
  auto publishes = [&](const std::string& canConnect) {
    return kx::testing::Eventually([&] {
      // Time moves only once something sleeps on the fake clock, since an advance made earlier
      // would not count towards that sleep. Each retry may advance it again.
      if (clock.WaitForSleepers(1, 10ms)) clock.Advance(velkapi::state::kDebounce);
      return published(canConnect);
    });
  };
  ASSERT_TRUE(publishes("invite"));
  EXPECT_EQ(setCanConnect("all"), "true");
  EXPECT_TRUE(publishes("all"));
}

}  // namespace
}  // namespace kx::server::system
