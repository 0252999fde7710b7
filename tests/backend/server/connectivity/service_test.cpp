#include "backend/server/connectivity/service.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "core/goformat.h"
#include "platform/net/net.h"
#include "support/fake_clock.h"
#include "support/http_server.h"

namespace kx::server::connectivity {
namespace {

using namespace std::chrono_literals;
using kx::testing::FakeClock;
using kx::testing::HttpServer;

int deadPort() {
  auto l = net::ListenTCP("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// What the page would receive.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  EmitFn emit() {
    return [this](const std::string& name, std::string payload) {
      {
        std::lock_guard lk(mu);
        events.emplace_back(name, std::move(payload));
      }
      cv.notify_all();
    };
  }
  bool WaitFor(const std::function<bool(const std::string& payload)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return pred(e.second); });
    });
  }
};

class ConnectivityServiceTest : public ::testing::Test {
 protected:
  kx::connectivity::Options opts() {
    kx::connectivity::Options o;
    o.clock = &clock;
    o.endpoints = &endpoints;
    o.kestrovaHosts = {"api.zone-a.test"};
    o.probeAddresses = {"127.0.0.1:" + std::to_string(deadPort())};
    return o;
  }
  static config::EndpointOptions bases(std::string url) {
    config::EndpointOptions o;
    o.bases = {{"0", std::move(url)}};
    return o;
  }

  HttpServer api;
  FakeClock clock;
  config::EndpointRegistry endpoints{bases(api.url())};
  ScopedContext window{Context::Background()};
};

TEST_F(ConnectivityServiceTest, StartupStartsTheMonitorAndForwardsChangesToThePage) {
  api.Reply("GET", "/", 503, "");
  kx::connectivity::Monitor monitor(opts());
  Page page;
  Service svc(page.emit(), &monitor);
  svc.Startup(window);

  // The start-up check fails; the page hears of it.
  ASSERT_TRUE(page.WaitFor([](const std::string& p) { return p.find(R"("online":false)") != std::string::npos; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lk(page.mu);
    for (const auto& [name, payload] : page.events) EXPECT_EQ(name, "connectivity:changed");
  }
  kx::connectivity::Status st = svc.Status();
  EXPECT_FALSE(st.Online);
  EXPECT_EQ(st.LastError, "http 503");
  EXPECT_EQ(st.Since, UnixMilli(clock.Now()));
  EXPECT_EQ(json::Marshal(st), Sprintf(R"({"online":false,"internetOnline":false,"since":%d,"lastOnlineAt":0,)"
                                       R"("checking":false,"lastError":"http 503"})",
                                       st.Since));

  // A success reported elsewhere reaches the page with the error gone.
  monitor.ReportKestrovaSuccess();
  ASSERT_TRUE(page.WaitFor([](const std::string& p) {
    return p.find(R"("online":true,"internetOnline":true)") != std::string::npos &&
           p.find("lastError") == std::string::npos;
  }));
}

TEST_F(ConnectivityServiceTest, CheckNowAnswersAtOnceAndTheOutcomeArrivesLater) {
  api.Reply("GET", "/", 200, "");
  kx::connectivity::Monitor monitor(opts());
  Page page;
  Service svc(page.emit(), &monitor);
  svc.Startup(window);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_EQ(api.Hits("/"), 1);

  // Within 10 s of the start-up check: the current status, and no check.
  kx::connectivity::Status st = svc.CheckNow();
  EXPECT_TRUE(st.Online);
  EXPECT_EQ(st, svc.Status());

  // 10 s later the API and the internet have gone: CheckNow still answers
  // with the status of the moment, and the failed check shows up as an
  // event (one failure so soon after a success leaves it online).
  // The failing reply is held until CheckNow has answered, so that answer
  // cannot already be the outcome of the check it asked for.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool answered = false;
  api.Handle("GET", "/", [&](const auto&, auto& w) {
    std::unique_lock lk(gateMu);
    gateCv.wait_for(lk, 10s, [&] { return answered; });
    w.WriteHeader(502);
  });
  clock.Advance(10s);
  st = svc.CheckNow();
  {
    std::lock_guard lk(gateMu);
    answered = true;
  }
  gateCv.notify_all();
  EXPECT_EQ(st.LastError, "");
  ASSERT_TRUE(page.WaitFor([](const std::string& p) {
    return p.find(R"("online":true,"internetOnline":false)") != std::string::npos &&
           p.find(R"("lastError":"http 502")") != std::string::npos;
  }));
  EXPECT_EQ(api.Hits("/"), 2);
  EXPECT_EQ(svc.Status().LastError, "http 502");
}

TEST_F(ConnectivityServiceTest, NothingIsEmittedBeforeStartup) {
  kx::connectivity::Monitor monitor(opts());
  Page page;
  Service svc(page.emit(), &monitor);
  monitor.ReportKestrovaFailure(Error("down"));
  EXPECT_FALSE(svc.Status().Online);
  EXPECT_EQ(svc.Status().LastError, "down");
  std::lock_guard lk(page.mu);
  EXPECT_TRUE(page.events.empty());
}

}  // namespace
}  // namespace kx::server::connectivity
