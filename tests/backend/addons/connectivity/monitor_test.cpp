/*
 * Tests the connectivity monitor on loopback sockets and a fake clock, so that its timing rules
 * run without long real waits. Reports, health checks and internet probes feed one status, which
 * the tests read back through Status() or through subscribers. Tests of the loop call Start(),
 * wait until the loop is blocked in its next clock wait, then advance the clock and wait again;
 * advancing earlier could miss the waiter. A monitor that was not started still applies reports to
 * its status. Refusing ports play a dead API or a missing internet.
 */
#include "backend/addons/connectivity/monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/goformat.h"
#include "core/unique_fd.h"
#include "platform/http/client.h"
#include "platform/http/curl_transport.h"
#include "platform/net/net.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/socket_io.h"

namespace kx::connectivity {
namespace {

using namespace std::chrono_literals;
using kx::testing::FakeClock;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;

// A port that refuses connections for the rest of the test process: bound
// and never listening. A port only found free and let go again could be
// handed to another test's server before the probe dials it.
int deadPort() {
  // The descriptors stay open until the process ends, so each call returns a port that differs
  // from the earlier ones. Tests rely on that when they look for one port in an error text.
  static std::mutex mu;
  static std::vector<UniqueFd> held;
  auto b = kx::testing::BindLoopback();
  EXPECT_TRUE(b.fd);
  std::lock_guard lk(mu);
  held.push_back(std::move(b.fd));
  return b.port;
}

// Accepts connections (the kernel does the handshake): a reachable
// "public resolver" for the internet probe.
struct LiveListener {
  std::shared_ptr<net::TCPListener> l;
  std::string addr;
  LiveListener() {
    // Port 0 lets the kernel pick a free port, so the address to dial is known from Addr() once
    // the listener exists.
    auto r = net::ListenTCP("tcp", "127.0.0.1:0");
    EXPECT_TRUE(r.has_value());
    l = *r;
    addr = l->Addr();
  }
  ~LiveListener() { (void)l->Close(); }
};

// The fake clock, plus a record of every wait the check loop asks for.
class LoopClock final : public Clock {
 public:
  WallTime Now() const override { return fake.Now(); }
  SteadyClock::time_point SteadyNow() const override { return fake.SteadyNow(); }
  // Records the wait, then drops the lock before blocking: the fake's Sleep can last until a test
  // advances the clock, and WaitForSleep and sleeps() need the lock meanwhile.
  kx::Status Sleep(const Context& ctx, Duration d) const override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    cv_.notify_all();
    return fake.Sleep(ctx, d);
  }
  // Waits until the loop has begun its n-th wait and is blocked in it, so
  // that an Advance() that follows reaches it.
  bool WaitForSleep(size_t n) const {
    std::unique_lock lk(mu_);
    // The ten seconds are real time, a bound for a hung loop. Sleep records first and blocks
    // after, so the count alone does not prove that the loop is waiting; the fake is asked for a
    // sleeper as well.
    if (!cv_.wait_for(lk, 10s, [&] { return sleeps_.size() >= n; })) return false;
    lk.unlock();
    return fake.WaitForSleepers(1);
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  Duration lastSleep() const {
    std::lock_guard lk(mu_);
    return sleeps_.empty() ? Duration{} : sleeps_.back();
  }

  FakeClock fake;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Duration> sleeps_;
};

// Collects what subscribers receive.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> seen;
  Subscriber fn() {
    return [this](const Status& s) {
      {
        std::lock_guard lk(mu);
        seen.push_back(s);
      }
      cv.notify_all();
    };
  }
  bool WaitFor(const std::function<bool(const Status&)>& pred) {
    std::unique_lock lk(mu);
    // Searches the whole history, so a state that lasted a moment is still found after it has
    // passed. WaitLast looks at the newest entry alone.
    return cv.wait_for(lk, 10s, [&] { return std::any_of(seen.begin(), seen.end(), pred); });
  }
  // Waits until the latest status received satisfies pred.
  bool WaitLast(const std::function<bool(const Status&)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return !seen.empty() && pred(seen.back()); });
  }
  std::vector<Status> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

const std::vector<std::string> kFixedHosts{"api.zone-a.test", "zone-b.test", "monitoring.zone-a.test",
                                           "monitoring.zone-b.test"};

// A monitor with its own clock and endpoints; no loop unless a test starts
// one.
class MonitorTest : public ::testing::Test {
 protected:
  Options opts(config::EndpointRegistry& eps) {
    Options o;
    o.clock = &clock;
    o.endpoints = &eps;
    o.kestrovaHosts = kFixedHosts;
    // The default probe target refuses connections, so a failed check finds no internet, and no
    // real resolver is dialled unless a test asks for it.
    o.probeAddresses = {"127.0.0.1:" + std::to_string(deadPort())};
    return o;
  }
  static config::EndpointOptions bases(std::map<std::string, std::string> table) {
    config::EndpointOptions o;
    o.bases = std::move(table);
    return o;
  }

  LoopClock clock;
  config::EndpointRegistry endpoints{bases({{"0", "https://api.zone-a.test"}})};
};

TEST_F(MonitorTest, StartsOnlineWithNothingRecorded) {
  Monitor m(opts(endpoints));
  Status s = m.Status();
  EXPECT_TRUE(s.Online);
  EXPECT_TRUE(s.InternetOnline);
  EXPECT_EQ(s.Since, 0);
  EXPECT_EQ(s.LastOnlineAt, 0);
  EXPECT_FALSE(s.Checking);
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(json::Marshal(s), R"({"online":true,"internetOnline":true,"since":0,"lastOnlineAt":0,"checking":false})");
}

// Before any success one failure is enough to go offline. Afterwards it takes three failures with
// the last success at least 45 s ago, or one failure at least 300 s after it. Each step advances
// the clock, reports, then checks, so the advances add up: 1 s + 1 s + 43 s puts the third failure
// exactly at 45 s.
TEST_F(MonitorTest, OfflineRuleBeforeAndAfterTheFirstSuccess) {
  enum Act { Ok, Fail };
  struct Step {
    Duration advance;
    Act act;
    bool wantOnline;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the reset case the success at 3 s is followed by failures at 48 s and 49 s. More than 45 s
  // have passed by the last one, but the count since that success is just 2, so the monitor stays
  // online.
  const Case cases[] = {
      {"first failure before any success", {{0s, Fail, false}}},
      {"two failures within 45 s stay online", {{0s, Ok, true}, {10s, Fail, true}, {34s, Fail, true}}},
      {"third failure at 45 s goes offline",
       {{0s, Ok, true}, {1s, Fail, true}, {1s, Fail, true}, {43s, Fail, false}}},
      {"third failure before 45 s stays online",
       {{0s, Ok, true}, {1s, Fail, true}, {1s, Fail, true}, {42s, Fail, true}, {1s, Fail, false}}},
      {"one failure at 299 s stays online, at 300 s goes offline",
       {{0s, Ok, true}, {299s, Fail, true}, {1s, Fail, false}}},
      {"a lone failure long after the success goes offline", {{0s, Ok, true}, {300s, Fail, false}}},
      {"a success resets the count",
       {{0s, Ok, true}, {1s, Fail, true}, {1s, Fail, true}, {1s, Ok, true}, {45s, Fail, true}, {1s, Fail, true}}},
      {"back online after offline", {{0s, Fail, false}, {5s, Ok, true}, {1s, Fail, true}}},
  };
  for (const auto& c : cases) {
    // The clock runs on from case to case; the new monitor is what drops the earlier success and
    // failure count.
    Monitor m(opts(endpoints));
    int i = 0;
    for (const auto& st : c.steps) {
      clock.fake.Advance(st.advance);
      if (st.act == Ok) m.ReportKestrovaSuccess();
      else m.ReportKestrovaFailure(Error("boom"));
      EXPECT_EQ(m.Status().Online, st.wantOnline) << c.name << ", step " << i;
      ++i;
    }
  }
}

TEST_F(MonitorTest, TimesAndErrorTextFollowTheRecords) {
  Monitor m(opts(endpoints));
  clock.fake.Advance(5s);
  const std::int64_t t1 = UnixMilli(clock.Now());
  m.ReportKestrovaFailure(Error("dial tcp: refused"));
  Status s = m.Status();
  // The first failure flips the state, so Since takes the time of that report, while LastOnlineAt
  // stays 0 for want of a success.
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.Since, t1);
  EXPECT_EQ(s.LastOnlineAt, 0);
  EXPECT_EQ(s.LastError, "dial tcp: refused");

  clock.fake.Advance(1500ms);
  const std::int64_t t2 = UnixMilli(clock.Now());
  m.ReportKestrovaSuccess();
  s = m.Status();
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.Since, t2);
  EXPECT_EQ(s.LastOnlineAt, t2);
  EXPECT_EQ(s.LastError, "");

  // A later success moves only LastOnlineAt.
  clock.fake.Advance(2s);
  m.ReportKestrovaSuccess();
  EXPECT_EQ(m.Status().Since, t2);
  EXPECT_EQ(m.Status().LastOnlineAt, t2 + 2000);

  // A failure that does not go offline still keeps its text.
  m.ReportKestrovaFailure(Error("http 503"));
  EXPECT_TRUE(m.Status().Online);
  EXPECT_EQ(m.Status().LastError, "http 503");
  EXPECT_EQ(json::Marshal(m.Status()), Sprintf(R"({"online":true,"internetOnline":true,"since":%d,)"
                                               R"("lastOnlineAt":%d,"checking":false,"lastError":"http 503"})",
                                               t2, t2 + 2000));
}

TEST_F(MonitorTest, ExplicitFailureIgnoresMissingErrorsAndCancellation) {
  Monitor m(opts(endpoints));
  m.ReportKestrovaFailure(std::nullopt);
  m.ReportKestrovaFailure(ErrCanceled());
  // The cancellation has to be recognised through the %w wrapping, not just as the outermost
  // error.
  m.ReportKestrovaFailure(Errorf("velkapi ws: %w", ErrCanceled()));
  EXPECT_TRUE(m.Status().Online) << "ignored reports must not count as the first failure";
  // A deadline is not a cancellation: it counts.
  m.ReportKestrovaFailure(Errorf("ping: %w", ErrDeadlineExceeded()));
  EXPECT_FALSE(m.Status().Online);
  EXPECT_EQ(m.Status().LastError, "ping: context deadline exceeded");
}

TEST_F(MonitorTest, MakersHostsAreTheFixedNamesAndTheSelectedEndpoint) {
  // Blanks, scheme, capitals, port and path all have to go before the comparison: this base yields
  // the host sel.zone-c.test.
  config::EndpointRegistry eps(bases({{"0", " https://Sel.Zone-C.test:8443/api "}}));
  Monitor m(opts(eps));
  struct Case {
    std::string host;
    bool want;
  };
  // Names match whole, with blanks trimmed and case ignored. zone-a.test is refused although
  // api.zone-a.test is listed, so neither a parent domain nor a sibling such as mp.zone-a.test
  // counts.
  const Case cases[] = {
      {"api.zone-a.test", true},     {" API.Zone-A.test\t", true}, {"zone-b.test", true},
      {"monitoring.zone-a.test", true}, {"MONITORING.ZONE-B.TEST", true}, {"sel.zone-c.test", true},
      {"zone-a.test", false},        {"mp.zone-a.test", false},    {"other.test", false},
      {"", false},                   {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.isKestrovaHost(c.host), c.want) << '"' << c.host << '"';

  // With no usable endpoint host, an empty host is still never the maker's.
  config::EndpointOptions blank;
  blank.bases = {};
  blank.builtinBase = "";
  config::EndpointRegistry none(blank);
  Monitor m2(opts(none));
  EXPECT_FALSE(m2.isKestrovaHost(""));
  EXPECT_TRUE(m2.isKestrovaHost("zone-b.test"));
}

TEST(HostOfURL, StripsSchemePortAndPath) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://API.Example.test/x", "api.example.test"},
      {"  http://h.test:8080/p ", "h.test"},
      {"h.test/path", "h.test"},
      {"https://http://h.test", "h.test"},
      {"ftp://h.test", "ftp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOfURL(c.url), c.want) << c.url;
}

TEST_F(MonitorTest, HostReportsCountOnlyForTheMaker) {
  Monitor m(opts(endpoints));
  // A counted failure here would be the first before any success and would go offline; staying
  // online shows that the report was dropped.
  m.ReportHostFailure("cdn.other.test", Error("connection refused"));
  m.ReportHostSuccess("cdn.other.test");
  Status s = m.Status();
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.LastOnlineAt, 0) << "a success of another host is not a success of the API";
  EXPECT_EQ(s.LastError, "");

  m.ReportHostFailure("API.ZONE-A.TEST", Error("connection refused"));
  EXPECT_FALSE(m.Status().Online);
  EXPECT_EQ(m.Status().LastError, "connection refused");
  m.ReportHostSuccess("other.test");
  EXPECT_FALSE(m.Status().Online);
  EXPECT_EQ(m.Status().LastError, "connection refused") << "another host's success clears no error";
  // A fixed name counts even though it is not the selected endpoint's host, so its success ends
  // the offline state.
  m.ReportHostSuccess("monitoring.zone-b.test");
  EXPECT_TRUE(m.Status().Online);
}

// The check loop against a loopback API whose health reply is scripted.
class CheckLoopTest : public MonitorTest {
 protected:
  void SetUp() override {
    // The handler runs while the test thread changes the status and later reads the agents, hence
    // the atomic and the lock.
    api.Handle("GET", "/", [this](const HttpRequest& r, HttpResponseWriter& w) {
      {
        std::lock_guard lk(mu);
        agents.push_back(r.header.Get("User-Agent"));
      }
      w.WriteHeader(status.load());
      w.Write(std::string(100000, 'x'));
    });
  }
  Options loopOpts() {
    Options o = opts(apiEndpoints);
    o.probeAddresses = {"127.0.0.1:" + std::to_string(deadPort())};
    return o;
  }
  void start(Monitor& m) {
    // Once the first wait is seen, the start-up check has finished and its status and hits are
    // settled. Another check then needs an Advance or a request.
    m.Start(run);
    ASSERT_TRUE(clock.WaitForSleep(1));
  }
  int hits() const { return api.Hits("/"); }

  // Declared before the fake: its handler uses them until the fake is closed.
  std::atomic<int> status{200};
  std::mutex mu;
  std::vector<std::string> agents;
  HttpServer api;
  // The base ends in a slash and hits() counts requests for "/", so the check must not double the
  // slash.
  config::EndpointRegistry apiEndpoints{bases({{"0", api.url() + "/"}})};
  ScopedContext run{Context::Background()};
};

TEST_F(CheckLoopTest, HealthReplyDecidesOnlineOnlyForGatewayFailures) {
  struct Case {
    int status;
    bool online;
    std::string lastError;
  };
  // A 404 or 500 shows that the API was reached and counts as a success; 502, 503 and 504 are the
  // replies of a gateway that got no proper answer and count as failures.
  const Case cases[] = {{200, true, ""},          {404, true, ""},          {500, true, ""},
                        {502, false, "http 502"}, {503, false, "http 503"}, {504, false, "http 504"}};
  for (const auto& c : cases) {
    status = c.status;
    // Each case needs its own clock, since WaitForSleep counts waits from the clock's creation and
    // an earlier case's wait would satisfy it at once. Clock and context are declared before the
    // monitor so that they outlast it.
    LoopClock localClock;
    Options o = loopOpts();
    o.clock = &localClock;
    ScopedContext ctx(Context::Background());
    Monitor m(o);
    int before = hits();
    m.Start(ctx);
    ASSERT_TRUE(localClock.WaitForSleep(1)) << c.status;
    Status s = m.Status();
    EXPECT_EQ(s.Online, c.online) << c.status;
    EXPECT_EQ(s.LastError, c.lastError) << c.status;
    EXPECT_EQ(s.LastOnlineAt != 0, c.online) << c.status;
    EXPECT_FALSE(s.InternetOnline && !c.online) << "the probe found no internet";
    EXPECT_FALSE(s.Checking);
    EXPECT_EQ(hits() - before, 1) << "start-up runs exactly one check";
    EXPECT_EQ(localClock.lastSleep(), c.online ? Duration(30s) : Duration(5s)) << c.status;
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(agents.empty());
  for (const auto& a : agents) EXPECT_EQ(a, "KestrovaLauncher-HealthCheck");
}

TEST_F(CheckLoopTest, RequestsWithinTenSecondsOfTheLastCheckAreDropped) {
  Monitor m(loopOpts());
  start(m);
  ASSERT_EQ(hits(), 1);

  // Right after the check, and 9.9 s later: nothing starts, and the wait
  // for the timer goes on with what was left of it.
  m.CheckNow();
  // A dropped request still wakes the loop, which goes back to waiting; that second wait is the
  // sign that the request was handled. The clock has not moved, so the full 30 s remain.
  ASSERT_TRUE(clock.WaitForSleep(2));
  EXPECT_EQ(hits(), 1);
  EXPECT_EQ(clock.sleeps()[1], Duration(30s));
  clock.fake.Advance(9900ms);
  m.CheckNow();
  ASSERT_TRUE(clock.WaitForSleep(3));
  EXPECT_EQ(hits(), 1);
  // 30 s minus 9.9 s leaves 20.1 s. If the wait restarted at 30 s, frequent requests could put off
  // the timer's check without end.
  EXPECT_EQ(clock.sleeps()[2], Duration(30s - 9900ms));

  // At 10 s the request runs a check, which restarts the timer.
  clock.fake.Advance(100ms);
  m.CheckNow();
  ASSERT_TRUE(clock.WaitForSleep(4));
  EXPECT_EQ(hits(), 2);
  EXPECT_EQ(clock.sleeps()[3], Duration(30s));

  // Failure reports ask for a check too, and obey the same gap.
  m.ReportKestrovaFailure(Error("x"));
  ASSERT_TRUE(clock.WaitForSleep(5));
  EXPECT_EQ(hits(), 2);
}

TEST_F(CheckLoopTest, TimerBacksOffWhileOfflineAndReturnsToThirtySeconds) {
  status = 502;
  Monitor m(loopOpts());
  start(m);
  // Each offline wait is 1.5 times the one before, capped at 15 s: 5, 7.5, 11.25, then 16.875 cut
  // to 15.
  std::vector<Duration> want{5s, 7500ms, 11250ms, 15s, 15s};
  for (size_t i = 1; i < want.size(); ++i) {
    // Advancing by exactly the wait just recorded runs one check per turn: the start-up check and
    // four turns make the five hits.
    clock.fake.Advance(clock.lastSleep());
    ASSERT_TRUE(clock.WaitForSleep(i + 1));
  }
  EXPECT_EQ(clock.sleeps(), want);
  EXPECT_EQ(hits(), 5);

  status = 200;
  clock.fake.Advance(15s);
  ASSERT_TRUE(clock.WaitForSleep(6));
  EXPECT_EQ(clock.lastSleep(), Duration(30s));
  EXPECT_TRUE(m.Status().Online);

  // Failing again: online checks keep their 30 s until the offline rule
  // holds (the third failure, 90 s after the success), then the back-off
  // starts over at 5 s.
  status = 503;
  // Waits 7 and 8 follow the failures at 30 s and 60 s. The second is past 45 s but is only
  // failure number two, so the monitor stays online.
  for (size_t n : {7, 8}) {
    clock.fake.Advance(30s);
    ASSERT_TRUE(clock.WaitForSleep(n));
    EXPECT_EQ(clock.lastSleep(), Duration(30s));
    EXPECT_TRUE(m.Status().Online);
  }
  clock.fake.Advance(30s);
  ASSERT_TRUE(clock.WaitForSleep(9));
  EXPECT_FALSE(m.Status().Online);
  EXPECT_EQ(clock.lastSleep(), Duration(5s));
}

TEST_F(CheckLoopTest, ChecksThatBeginOfflineAreAnnounced) {
  HttpServer slow;
  // The server takes the request and does not answer, so healthTimeout ends the check. That limit
  // runs in real time: nothing advances the fake clock during start().
  slow.Hang("GET", "/");
  config::EndpointRegistry eps(bases({{"0", slow.url()}}));
  Options o = loopOpts();
  o.endpoints = &eps;
  o.timings.healthTimeout = 300ms;
  Monitor m(o);
  Recorder rec;
  m.Subscribe(rec.fn());
  m.Subscribe(nullptr);
  start(m);
  EXPECT_FALSE(m.Status().Online);
  EXPECT_NE(m.Status().LastError.find("deadline exceeded"), std::string::npos) << m.Status().LastError;
  ASSERT_TRUE(rec.WaitFor([](const Status& s) { return !s.Online; }));
  EXPECT_FALSE(m.Status().Checking) << "the first check began while online";

  // The next check begins while offline: it shows "checking" for as long as
  // it runs, then clears it.
  clock.fake.Advance(5s);
  ASSERT_TRUE(rec.WaitFor([](const Status& s) { return s.Checking; }));
  EXPECT_TRUE(m.Status().Checking);
  ASSERT_TRUE(clock.WaitForSleep(2));
  EXPECT_FALSE(m.Status().Checking);
  EXPECT_TRUE(rec.WaitLast([](const Status& s) { return !s.Checking; }));
  for (const auto& st : rec.all()) EXPECT_EQ(st.LastOnlineAt, 0);
}

TEST_F(CheckLoopTest, AnEmptyEndpointFailsTheCheck) {
  config::EndpointOptions blank;
  blank.bases = {};
  blank.builtinBase = "";
  config::EndpointRegistry none(blank);
  Options o = loopOpts();
  o.endpoints = &none;
  Monitor m(o);
  // Having no base to contact is recorded like other failures, and as the first one with no
  // success before it, it goes offline.
  start(m);
  EXPECT_FALSE(m.Status().Online);
  EXPECT_EQ(m.Status().LastError, "empty endpoint");
}

TEST_F(CheckLoopTest, FailedHealthWithInternetReselectsTheEndpoint) {
  LiveListener resolver;
  HttpServer second;
  second.Reply("GET", "/", 200, "ok");
  // Entry 0 refuses and entry 1 answers. The refused check leads to the probe, whose second
  // address opens, and that lets the monitor select entry 1 within the same check, before the
  // loop's first wait.
  config::EndpointRegistry eps(bases({{"0", "http://127.0.0.1:" + std::to_string(deadPort())}, {"1", second.url()}}));
  Options o = loopOpts();
  o.endpoints = &eps;
  o.probeAddresses = {"127.0.0.1:" + std::to_string(deadPort()), resolver.addr};
  Monitor m(o);
  start(m);
  Status s = m.Status();
  EXPECT_TRUE(s.Online);
  EXPECT_TRUE(s.InternetOnline);
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(eps.GetEndpoint(), second.url());
  EXPECT_EQ(second.Hits("/"), 1);
}

TEST_F(CheckLoopTest, ProbeAnswerBecomesTheInternetState) {
  LiveListener resolver;
  int dead = deadPort();
  // The only base is dead, so re-selection has nothing better to find and the API stays offline
  // even when the probe succeeds. This keeps the two flags apart.
  config::EndpointRegistry eps(bases({{"0", "http://127.0.0.1:" + std::to_string(dead)}}));
  struct Case {
    std::vector<std::string> probe;
    bool internet;
  };
  // The first address is refused in both cases: one that opens is enough for internet, and all
  // must fail to say there is none.
  const Case cases[] = {
      {{"127.0.0.1:" + std::to_string(deadPort()), "127.0.0.1:" + std::to_string(deadPort())}, false},
      {{"127.0.0.1:" + std::to_string(deadPort()), resolver.addr}, true},
  };
  for (const auto& c : cases) {
    LoopClock localClock;
    Options o = loopOpts();
    o.clock = &localClock;
    o.endpoints = &eps;
    o.probeAddresses = c.probe;
    ScopedContext ctx(Context::Background());
    Monitor m(o);
    m.Start(ctx);
    ASSERT_TRUE(localClock.WaitForSleep(1));
    Status s = m.Status();
    EXPECT_FALSE(s.Online);
    EXPECT_EQ(s.InternetOnline, c.internet);
    // The error of the first health check, whatever the re-selection did.
    EXPECT_NE(s.LastError.find("connection refused"), std::string::npos) << s.LastError;
    // The port tells the API's refusal from those of the probe addresses, which have ports of
    // their own.
    EXPECT_NE(s.LastError.find(std::to_string(dead)), std::string::npos) << s.LastError;
  }
}

TEST_F(MonitorTest, ProbeTriesEachResolverInOrderAndStopsAtTheFirstThatOpens) {
  std::mutex mu;
  std::vector<std::string> dialled;
  LiveListener resolver;
  Options o = opts(endpoints);
  o.probeAddresses = {"1.1.1.1:443", "8.8.8.8:53", "dns.quad9.net:443"};
  // Keeps the probe off the real network: the first address fails, the second is redirected to the
  // loopback listener, and the third would fail if tried. The health check does not go through
  // this hook, or its address would show up in the list compared below.
  o.dial = [&](const Context& ctx, std::string_view, std::string_view addr) -> Result<std::shared_ptr<net::Conn>> {
    {
      std::lock_guard lk(mu);
      dialled.emplace_back(addr);
    }
    if (addr == "8.8.8.8:53") return net::Dial(ctx, "tcp", resolver.addr);
    return Fail("dial tcp " + std::string(addr) + ": connect: network is unreachable");
  };
  EXPECT_EQ(DefaultProbeAddresses(), o.probeAddresses);
  // The API itself is unreachable, so the probe runs.
  config::EndpointRegistry eps(bases({{"0", "http://127.0.0.1:" + std::to_string(deadPort())}}));
  o.endpoints = &eps;
  Monitor m(o);
  ScopedContext ctx(Context::Background());
  m.Start(ctx);
  ASSERT_TRUE(clock.WaitForSleep(1));
  std::lock_guard lk(mu);
  EXPECT_EQ(dialled, (std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:53"}));
  EXPECT_TRUE(m.Status().InternetOnline);
}

TEST_F(MonitorTest, SubscribersGetTheLatestStatusInOrderAndMayCallBack) {
  config::EndpointRegistry eps(bases({{"0", "http://127.0.0.1:" + std::to_string(deadPort())}}));
  Monitor m(opts(eps));
  std::mutex mu;
  std::vector<std::pair<int, Status>> calls;
  std::condition_variable cv;
  for (int id : {1, 2}) {
    m.Subscribe([&, id](const Status& s) {
      // Re-entering the monitor from a subscriber must not deadlock.
      (void)m.Status();
      // After the failed probe this marks the internet reachable, so it changes the state from
      // inside a delivery. The lock on mu is taken afterwards and is not held while the monitor is
      // called.
      m.ReportHostSuccess("other.test");
      std::lock_guard lk(mu);
      calls.emplace_back(id, s);
      cv.notify_all();
    });
  }
  // Before Start nobody is called, although the state changes.
  m.ReportKestrovaFailure(Error("early"));
  EXPECT_FALSE(m.Status().Online);

  ScopedContext ctx(Context::Background());
  m.Start(ctx);
  ASSERT_TRUE(clock.WaitForSleep(1));
  m.ReportKestrovaSuccess();
  std::unique_lock lk(mu);
  // The number of rounds is not fixed. Each round adds one call per subscriber, so an even count
  // with both last entries online means that the final round is complete.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] {
    return calls.size() >= 2 && calls.size() % 2 == 0 && calls[calls.size() - 1].second.Online &&
           calls[calls.size() - 2].second.Online;
  }));
  ASSERT_EQ(calls.size() % 2, 0u);
  for (size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].first, 1);
    EXPECT_EQ(calls[i + 1].first, 2);
    EXPECT_EQ(calls[i].second, calls[i + 1].second);
  }
}

TEST_F(MonitorTest, StartTwiceRunsOneLoop) {
  HttpServer api;
  api.Reply("GET", "/", 200, "");
  config::EndpointRegistry eps(bases({{"0", api.url()}}));
  Monitor m(opts(eps));
  ScopedContext ctx(Context::Background());
  m.Start(ctx);
  m.Start(ctx);
  ASSERT_TRUE(clock.WaitForSleep(1));
  clock.fake.Advance(30s);
  ASSERT_TRUE(clock.WaitForSleep(2));
  // The two hits are the start-up check and the one started by the 30 s timer.
  EXPECT_EQ(api.Hits("/"), 2);
  EXPECT_EQ(clock.sleeps().size(), 2u) << "a second loop would wait as well";
}

// The reporting transport over a real libcurl transport and loopback
// servers.
class ReportingTransportTest : public MonitorTest {
 protected:
  // The initialisers follow the order of the members below, and each needs the one before: the
  // server's URL feeds the registry, the registry the monitor, and the monitor the transport.
  ReportingTransportTest()
      : apiEps(bases({{"0", api.url()}})), monitor(opts(apiEps)),
        transport(std::make_shared<http::CurlTransport>(), &monitor) {
    // The transport is a member of the fixture, so the pointer gets a deleter that does nothing;
    // the default one would delete an object that was not allocated with new.
    client.transport = std::shared_ptr<http::Transport>(&transport, [](http::Transport*) {});
  }
  Result<http::Response> get(const Context& ctx, const std::string& url) { return client.Get(ctx, url); }

  HttpServer api;
  config::EndpointRegistry apiEps;
  Monitor monitor;
  reportingTransport transport;
  http::Client client;
};

TEST_F(ReportingTransportTest, GatewayRepliesAndTransportErrorsOfTheMakerCount) {
  struct Case {
    int status;
    bool online;
    std::string lastError;
  };
  const Case cases[] = {{200, true, ""},          {404, true, ""},          {500, true, ""},
                        {502, false, "http 502"}, {503, false, "http 503"}, {504, false, "http 504"}};
  for (const auto& c : cases) {
    // A new monitor per case puts each failure before any success, where one is enough to go
    // offline.
    Monitor m(opts(apiEps));
    reportingTransport t(std::make_shared<http::CurlTransport>(), &m);
    api.Reply("GET", "/x", c.status, "body " + std::to_string(c.status), {{"X-Probe", "1"}});
    http::Request req(Context::Background(), "GET", api.url("/x"));
    auto resp = t.RoundTrip(req, nullptr);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->body, "body " + std::to_string(c.status)) << "the reply passes through untouched";
    EXPECT_EQ(resp->header.Get("X-Probe"), "1");
    EXPECT_EQ(m.Status().Online, c.online) << c.status;
    EXPECT_EQ(m.Status().LastError, c.lastError) << c.status;
    EXPECT_EQ(m.Status().LastOnlineAt != 0, c.online) << c.status;
  }

  // A refused connection to the selected endpoint's host counts, and the
  // error comes back as the wrapped transport gave it.
  config::EndpointRegistry deadEps(bases({{"0", "http://127.0.0.1:" + std::to_string(deadPort())}}));
  Monitor m(opts(deadEps));
  reportingTransport t(std::make_shared<http::CurlTransport>(), &m);
  http::Request req(Context::Background(), "GET", deadEps.GetEndpoint() + "/api");
  auto resp = t.RoundTrip(req, nullptr);
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(m.Status().Online);
  EXPECT_EQ(m.Status().LastError, resp.error().message());
  EXPECT_NE(resp.error().message().find("connection refused"), std::string::npos);
}

TEST_F(ReportingTransportTest, RequestsTheCallerGaveUpOnAreNotCounted) {
  api.Hang("GET", "/slow");
  {
    // Cancelled by the caller while waiting.
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels once the server has seen the request, so the abort hits a call in flight. The join
    // comes before the assertions because a failed ASSERT returns from the test, and destroying a
    // joinable thread ends the process.
    std::thread canceller([&, c = cancel] {
      api.WaitForRequests(1);
      c();
    });
    auto resp = get(ctx, api.url("/slow"));
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), ErrCanceled())) << resp.error().message();
  }
  {
    // The request's own deadline passed.
    ScopedContext ctx(Context::Background(), 200ms);
    auto resp = get(ctx, api.url("/slow"));
    ASSERT_FALSE(resp.has_value());
  }
  {
    // The client's time-out.
    http::Client timed = client;
    timed.timeout = 200ms;
    auto resp = timed.Get(Context::Background(), api.url("/slow"));
    ASSERT_FALSE(resp.has_value());
  }
  Status s = monitor.Status();
  EXPECT_TRUE(s.Online) << "a counted failure before any success would have gone offline: " << s.LastError;
  EXPECT_EQ(s.LastError, "");
}

TEST_F(ReportingTransportTest, OtherHostsOnlyEverMarkTheInternetReachable) {
  // A failed request elsewhere is never counted.
  auto refused = get(Context::Background(), "http://127.0.0.2:" + std::to_string(deadPort()) + "/");
  ASSERT_FALSE(refused.has_value());
  auto gateway = [&] {
    HttpServer other;
    other.Reply("GET", "/", 502, "");
    // The same server reached under a name that is not the maker's.
    return get(Context::Background(), "http://localhost:" + std::to_string(other.port()) + "/");
  }();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().message();
  EXPECT_EQ(gateway->status_code, 502);
  EXPECT_TRUE(monitor.Status().Online);
  EXPECT_EQ(monitor.Status().LastError, "");

  // Drive the internet state to false with a check whose probe fails, then
  // let a request to another host succeed.
  config::EndpointRegistry deadEps(bases({{"0", "http://127.0.0.1:" + std::to_string(deadPort())}}));
  Monitor m(opts(deadEps));
  reportingTransport t(std::make_shared<http::CurlTransport>(), &m);
  Recorder rec;
  m.Subscribe(rec.fn());
  ScopedContext ctx(Context::Background());
  m.Start(ctx);
  // The fixture's own monitor shares this clock but was not started, so the first wait belongs to
  // m's loop.
  ASSERT_TRUE(clock.WaitForSleep(1));
  ASSERT_FALSE(m.Status().InternetOnline);
  ASSERT_TRUE(rec.WaitFor([](const Status& s) { return !s.InternetOnline; }));

  HttpServer elsewhere;
  elsewhere.Reply("GET", "/", 200, "hi");
  http::Request req(Context::Background(), "GET", "http://localhost:" + std::to_string(elsewhere.port()) + "/");
  ASSERT_TRUE(t.RoundTrip(req, nullptr).has_value());
  Status s = m.Status();
  EXPECT_TRUE(s.InternetOnline);
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.LastOnlineAt, 0);
  EXPECT_NE(s.LastError, "") << "another host's success clears no error";
  ASSERT_TRUE(rec.WaitFor([](const Status& s) { return s.InternetOnline; }));
}

TEST(WrapDefaultTransport, WrapsOnceAroundThePreviousDefault) {
  auto original = http::DefaultTransport();
  WrapDefaultTransport();
  WrapDefaultTransport();
  // This pointer keeps the wrapper alive after the default is put back, so rt stays valid.
  auto wrapped = http::DefaultTransport();
  http::SetDefaultTransport(original);  // restore before asserting
  auto* rt = dynamic_cast<reportingTransport*>(wrapped.get());
  ASSERT_NE(rt, nullptr);
  // A second wrapping would make base another reportingTransport instead of the original.
  EXPECT_EQ(rt->base, original);
}

}  // namespace
}  // namespace kx::connectivity
