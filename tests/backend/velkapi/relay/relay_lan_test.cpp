// The LAN side of a join: the settings of the announcement, the session
// loopback address, the rate of LAN-join reports with an injected clock
// and an injected list of interface addresses; then, each in a network
// namespace of its own, the real announcement as a python3 multicast
// listener on the game's discovery group receives it, and real clients of
// another namespace, joined by a veth pair, reaching a join proxy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "backend/velkapi/relay/joinproxy.h"
#include "backend/velkapi/relay/lan.h"
#include "backend/velkapi/relay/loopback.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/net/iface.h"
#include "platform/proc/process.h"
#include "relay_fakes.h"
#include "relay_join_fakes.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/netns.h"

namespace kx::velkapi::relay {
namespace {

using namespace std::chrono_literals;

TEST(LanSettings, FromTheEnvironment) {
  kx::testing::EnvGuard env;
  struct Case {
    std::optional<std::string> announce, ms;
    bool on;
    Duration interval;
  } cases[] = {
      {std::nullopt, std::nullopt, true, 1500ms}, {"", "250", true, 250ms},   {"FALSE", "0", false, 1500ms},
      {" 0 ", "-5", false, 1500ms},               {"no", "soon", true, 1500ms}, {"off", " 40 ", true, 40ms},
      {"False", "1.5", false, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announce.value_or("<unset>") + " / " + c.ms.value_or("<unset>"));
    c.announce ? env.Set("KESTROVA_LAN_ANNOUNCE", *c.announce) : env.Unset("KESTROVA_LAN_ANNOUNCE");
    c.ms ? env.Set("KESTROVA_LAN_ANNOUNCE_MS", *c.ms) : env.Unset("KESTROVA_LAN_ANNOUNCE_MS");
    EXPECT_EQ(lanAnnounceEnabled(), c.on);
    EXPECT_EQ(lanAnnounceInterval(), c.interval);
  }
  env.Set("KESTROVA_LAN_SRC_IP", " 10.0.0.2 ");
  EXPECT_EQ(lanAnnounceSrcIP(), "10.0.0.2");
}

TEST(SessionLoopback, AddressFromTheHash) {
  EXPECT_EQ(SessionLoopbackIP(" abc "), "127.83.233.12");
  EXPECT_EQ(SessionLoopbackIP("abc"), "127.83.233.12");
  EXPECT_EQ(SessionLoopbackIP("  "), "127.0.0.1");
  // Past 257 ids the cache starts again; the answers follow from the hash.
  std::vector<std::string> first;
  for (int i = 0; i < 300; ++i) first.push_back(SessionLoopbackIP("sess-" + std::to_string(i)));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(SessionLoopbackIP("sess-" + std::to_string(i)), first[i]);
  EXPECT_EQ(SessionLoopbackIP("abc"), "127.83.233.12");
}

class LanJoinReports : public ::testing::Test {
 protected:
  void SetUp() override {
    prevClock = SetLanJoinClock(&clock);
    prevSource = net::SetInterfaceAddrsSource([this]() -> Result<std::vector<net::InterfaceAddr>> {
      if (ifaceFail) return Fail("route ip+net: no netlink");
      return std::vector<net::InterfaceAddr>{{"lo", "127.0.0.1", 8}, {"eth0", "192.168.1.7", 24},
                                             {"eth0", "fe80::1", 64}};
    });
    SetLanJoinObserver([this](const LanJoinEvent& e) { seen.push_back(e); });
  }
  void TearDown() override {
    SetLanJoinObserver(nullptr);
    net::SetInterfaceAddrsSource(prevSource);
    SetLanJoinClock(prevClock);
  }
  kx::testing::FakeClock clock;
  const Clock* prevClock = nullptr;
  net::InterfaceAddrsSource prevSource;
  bool ifaceFail = false;
  std::vector<LanJoinEvent> seen;
};

TEST_F(LanJoinReports, OnePerAddressPerMinute) {
  EXPECT_FALSE(lanJoinShouldNotify("  "));
  EXPECT_TRUE(lanJoinShouldNotify("10.0.0.9"));
  EXPECT_FALSE(lanJoinShouldNotify(" 10.0.0.9 "));
  EXPECT_TRUE(lanJoinShouldNotify("10.0.0.10"));
  clock.Advance(59s);
  EXPECT_FALSE(lanJoinShouldNotify("10.0.0.9"));
  clock.Advance(1s);
  EXPECT_TRUE(lanJoinShouldNotify("10.0.0.9"));
  clock.Advance(11min);
  EXPECT_TRUE(lanJoinShouldNotify("10.0.0.10"));
}

TEST_F(LanJoinReports, OnlyOtherMachines) {
  struct Case {
    const char* remote;
    std::optional<std::string> ip;  // the reported address, or none
  } cases[] = {
      {" 192.168.1.50:53000 ", "192.168.1.50"},
      {"192.168.1.50:53001", std::nullopt},  // within the minute
      {"127.0.0.1:40000", std::nullopt},
      {"127.5.5.5:40000", std::nullopt},
      {"[::1]:40000", std::nullopt},
      {"0.0.0.0:1", std::nullopt},
      {"192.168.1.7:5000", std::nullopt},  // this machine's own interface
      {"[fe80::1]:5000", std::nullopt},
      {"[::ffff:192.168.1.7]:5000", std::nullopt},
      {"not an address", std::nullopt},
      {"10.9.9.9", "10.9.9.9"},  // no port: the text itself
      {"[2001:db8::5]:7", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    seen.clear();
    notifyLanJoinIfExternal(c.remote, " s1 ", " World ");
    if (!c.ip) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (LanJoinEvent{"s1", "World", strings::TrimSpace(c.remote), *c.ip}));
  }
  EXPECT_EQ(json::Marshal(LanJoinEvent{"s", "w", "1.2.3.4:5", "1.2.3.4"}),
            R"({"sessionId":"s","serverName":"w","remoteAddr":"1.2.3.4:5","remoteIp":"1.2.3.4"})");
  // Without the list of interfaces every non-loopback address is another
  // machine's.
  ifaceFail = true;
  seen.clear();
  notifyLanJoinIfExternal("192.168.1.7:5000", "s1", "World");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(isLocalMachineIP("192.168.1.7"));
}

// ------------------------------------------------------------ namespaces

// body on a thread of its own inside a fresh network namespace (only
// loopback); every thread and child it starts stays there.
void InPrivateNetwork(const std::function<void()>& body) {
  std::thread t([&] {
    auto st = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(st) << st.error().message();
    body();
  });
  t.join();
}

Status IP(std::vector<std::string> args) {
  proc::Command cmd{.path = "ip", .args = std::move(args)};
  cmd.stderrMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  if (!r) return Fail(Errorf("ip: %w", r.error()));
  return Ok();
}

// A python3 member of the game's discovery group, as the game listens:
// port 4445 on every address, group 224.0.2.60 joined.
class DiscoveryListener {
 public:
  DiscoveryListener() {
    proc::Command cmd{.path = "/usr/bin/python3", .args = {"-c", kScript}};
    cmd.stdoutMode = proc::Output::Lines;
    cmd.onStdoutLine = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      if (line == "ready")
        ready_ = true;
      else
        got_.push_back({SteadyClock::now(), std::string(line)});
      cv_.notify_all();
    };
    cmd.stderrMode = proc::Output::Inherit;
    auto p = proc::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (p) p_ = std::move(*p);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return ready_; });
  }
  ~DiscoveryListener() {
    if (p_) {
      (void)p_->Kill();
      p_->Wait();
    }
  }
  struct Datagram {
    SteadyClock::time_point at;
    std::string text;
  };
  // The datagrams of one announcement (its text starts with prefix), once
  // n came (within 20 s).
  std::vector<Datagram> Wait(const std::string& prefix, size_t n) {
    std::unique_lock lk(mu_);
    std::vector<Datagram> out;
    cv_.wait_for(lk, 20s, [&] {
      out.clear();
      for (auto& d : got_)
        if (d.text.starts_with(prefix)) out.push_back(d);
      return out.size() >= n;
    });
    return out;
  }
  std::vector<Datagram> All() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  static constexpr const char* kScript = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 4445))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("224.0.2.60"), socket.inet_aton("0.0.0.0")))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(65535)
    print(data.decode("utf-8", "replace"), flush=True)
)";
  std::unique_ptr<proc::Process> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<Datagram> got_;
};

TEST(LanAnnouncer, ReachesTheGamesDiscoveryGroup) {
  if (!kx::testing::NetNamespace::Available()) GTEST_SKIP() << "network namespaces need root";
  kx::testing::EnvGuard env;
  InPrivateNetwork([&] {
    // Multicast over loopback, the namespace's only interface.
    ASSERT_TRUE(IP({"link", "set", "lo", "multicast", "on"}));
    ASSERT_TRUE(IP({"route", "add", "224.0.0.0/4", "dev", "lo"}));
    DiscoveryListener game;
    env.Unset("KESTROVA_LAN_ANNOUNCE");
    env.Unset("KESTROVA_LAN_ANNOUNCE_MS");

    // Switched off, or with a port out of range, nothing is sent: the
    // sentinel started after them is the first to arrive.
    std::vector<LanAnnouncerStop> stops;
    for (const char* off : {"FALSE", "0"}) {
      env.Set("KESTROVA_LAN_ANNOUNCE", off);
      stops.push_back(StartLanAnnouncer(Context::Background(), "Off world", 25001));
    }
    env.Unset("KESTROVA_LAN_ANNOUNCE");
    stops.push_back(StartLanAnnouncer(Context::Background(), "Port zero", 0));
    stops.push_back(StartLanAnnouncer(Context::Background(), "Port high", 70000));
    const auto start = SteadyClock::now();
    stops.push_back(StartLanAnnouncer(Context::Background(), "Sentinel", 25002));
    auto sentinel = game.Wait("[MOTD]Sentinel", 1);
    ASSERT_EQ(sentinel.size(), 1u);
    EXPECT_EQ(sentinel[0].text, "[MOTD]Sentinel[/MOTD][AD]25002[/AD]");
    // At once: well before the 1.5 s interval.
    EXPECT_LT(sentinel[0].at - start, 1s);
    EXPECT_EQ(game.All().front().text, sentinel[0].text);

    // A blank name is the default one, sent from the start at 250 ms.
    env.Set("KESTROVA_LAN_ANNOUNCE_MS", "250");
    auto fast = StartLanAnnouncer(Context::Background(), "   ", 25003);
    auto f = game.Wait("[MOTD]Kestrova Relay", 5);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].text, "[MOTD]Kestrova Relay[/MOTD][AD]25003[/AD]");
    const auto fastSpan = f[4].at - f[0].at;
    fast();
    // 0, -5 or a word: 1.5 s.
    for (const char* ms : {"0", "-5", "soon"}) {
      env.Set("KESTROVA_LAN_ANNOUNCE_MS", ms);
      const std::string name = Sprintf("Slow %s", ms);
      auto slow = StartLanAnnouncer(Context::Background(), name, 25004);
      auto s = game.Wait("[MOTD]" + name + "[", 2);
      slow();
      ASSERT_EQ(s.size(), 2u);
      EXPECT_GE(s[1].at - s[0].at, 1200ms) << ms;
      EXPECT_LT(s[1].at - s[0].at, 15s) << ms;
    }
    EXPECT_GE(fastSpan, 4 * 200ms);
    EXPECT_LT(fastSpan, 4 * 1200ms);
    for (auto& s : stops) s();
    const auto all = game.All();
    for (const auto& d : all) {
      EXPECT_FALSE(d.text.starts_with("[MOTD]Off world")) << d.text;
      EXPECT_FALSE(d.text.starts_with("[MOTD]Port")) << d.text;
    }
  });
}

TEST(LanJoin, AnotherMachineOverVeth) {
  if (!kx::testing::NetNamespace::Available()) GTEST_SKIP() << "network namespaces need root";
  kx::testing::EnvGuard env;
  auto other = kx::testing::NetNamespace::Create({});
  ASSERT_TRUE(other) << other.error().message();
  kx::testing::FakeClock clock;
  const Clock* prevClock = SetLanJoinClock(&clock);
  std::mutex mu;
  std::vector<LanJoinEvent> seen;
  SetLanJoinObserver([&](const LanJoinEvent& e) {
    std::lock_guard lk(mu);
    seen.push_back(e);
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  auto prevStarter = SetLanAnnouncerStarter([](const Context&, std::string_view, int) { return [] {}; });

  InPrivateNetwork([&] {
    ASSERT_TRUE(IP({"link", "add", "kxlan0", "type", "veth", "peer", "name", "kxlan1", "netns",
                     std::to_string((*other)->HolderPid())}));
    ASSERT_TRUE(IP({"addr", "add", "10.203.0.1/24", "dev", "kxlan0"}));
    ASSERT_TRUE(IP({"link", "set", "kxlan0", "up"}));
    for (auto args : {std::vector<std::string>{"addr", "add", "10.203.0.2/24", "dev", "kxlan1"},
                      std::vector<std::string>{"link", "set", "kxlan1", "up"}}) {
      auto r = proc::Run(Context::Background(), (*other)->Wrap(proc::Command{.path = "ip", .args = args}));
      ASSERT_TRUE(r) << r.error().message();
    }
    // The API and the relay live in this namespace's loopback.
    kx::testing::TempDir tmp;
    kx::testing::HttpServer srv;
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("VELKAPI_URL", srv.url());
    config::ApplyQAOverrides();
    const std::string savedRoot = auth::SetSessionStoreRoot(tmp / "game");
    auth::Session s;
    s.LauncherToken = "T1";
    ASSERT_TRUE(s.SaveSplit() && s.Save());
    testing::FakeJoinRelay relay;
    testing::JoinAPI api(srv, relay.port());
    env.Set("KESTROVA_LAN_ANNOUNCE", "1");
    auto j = JoinSessionAndExposeWithPort(Context::Background(), 0, "s-lan", "Alex", "uuid-a", "velkapi");
    ASSERT_TRUE(j) << j.error().message();
    const std::string port = std::to_string(j->reply.LocalPort);

    // A client that sends a line and reads its echo through the relay.
    const std::string client = R"(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
s.sendall(b"hi")
got = b""
while len(got) < 2:
    chunk = s.recv(2 - len(got))
    if not chunk: break
    got += chunk
print(got.decode())
)";
    auto connect = [&](bool fromOther, const std::string& host) {
      proc::Command cmd{.path = "/usr/bin/python3", .args = {"-c", client, host, port}};
      cmd.stdoutMode = proc::Output::Capture;
      auto r = proc::Run(Context::Background(), fromOther ? (*other)->Wrap(cmd) : cmd);
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(r ? strings::TrimSpace(r->stdoutData) : "", "hi");
    };
    connect(true, "10.203.0.1");
    ASSERT_EQ(count(), 1u);
    connect(true, "10.203.0.1");
    EXPECT_EQ(count(), 1u);
    clock.Advance(61s);
    connect(true, "10.203.0.1");
    EXPECT_EQ(count(), 2u);
    // This machine: loopback and its own interface address.
    connect(false, "127.0.0.1");
    connect(false, "10.203.0.1");
    EXPECT_EQ(count(), 2u);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(seen[0].SessionID, "s-lan");
      EXPECT_EQ(seen[0].ServerName, "Friend World");
      EXPECT_EQ(seen[0].RemoteIP, "10.203.0.2");
      EXPECT_TRUE(seen[0].RemoteAddr.starts_with("10.203.0.2:")) << seen[0].RemoteAddr;
    }
    (void)j->stop();
    auth::SetSessionStoreRoot(savedRoot);
  });
  SetLanAnnouncerStarter(prevStarter);
  SetLanJoinObserver(nullptr);
  SetLanJoinClock(prevClock);
}

}  // namespace
}  // namespace kx::velkapi::relay
