// The relay runtime status with an injected clock and ping dialer.
#include <gtest/gtest.h>

#include "backend/velkapi/relay/status.h"
#include "support/fake_clock.h"

namespace kx::velkapi::relay {
namespace {

using namespace std::chrono_literals;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prevClock_ = SetStatusClock(&clock_);
    prevStore_ = SetPlayWithStore(&store_);
    prevDialer_ = SetPingDialer([this](const Context&, const std::string& addr) -> Status {
      std::lock_guard lk(mu_);
      dials_.push_back(addr);
      if (addr.starts_with("unreachable")) return Fail("dial tcp: connection refused");
      clock_.Advance(7ms);  // the connection took 7 ms
      return Ok();
    });
  }
  void TearDown() override {
    WaitRuntimePings();
    ClearRuntimeSession("");
    SetStatusClock(prevClock_);
    SetPlayWithStore(prevStore_);
    SetPingDialer(prevDialer_);
  }
  size_t dials() {
    std::lock_guard lk(mu_);
    return dials_.size();
  }

  kx::testing::FakeClock clock_;
  playwith::Store store_;
  std::mutex mu_;
  std::vector<std::string> dials_;
  Clock* prevClock_ = nullptr;
  playwith::Store* prevStore_ = nullptr;
  PingDialer prevDialer_;
};

TEST_F(StatusTest, IdleStatusHasExactlyTheFixedKeys) {
  EXPECT_EQ(json::Marshal(GetRuntimeStatus()),
            R"({"active":false,"inboundBps":0,"outboundBps":0,"inboundTotal":0,"outboundTotal":0,"loadPercent":0,"connected":0})");
}

TEST_F(StatusTest, RatesAreSampledNoMoreThanFourTimesASecond) {
  auto s = BeginRuntimeSession("join", "s1", "World", "all", 0, "");
  s->AddTraffic("inbound", 1000);
  s->AddTraffic("outbound", 500);
  s->AddTraffic("sideways", 99);
  s->AddTraffic("inbound", -5);
  clock_.Advance(1s);
  auto a = GetRuntimeStatus();
  EXPECT_EQ(a.InboundBps, 1000);
  EXPECT_EQ(a.OutboundBps, 500);
  s->AddTraffic("inbound", 4000);
  clock_.Advance(100ms);
  auto b = GetRuntimeStatus();
  EXPECT_EQ(b.InboundBps, 1000) << "0.1 s later the rates stay";
  EXPECT_EQ(b.InboundTotal, 5000) << "totals are always current";
  EXPECT_EQ(b.OutboundTotal, 500);
  clock_.Advance(900ms);
  EXPECT_EQ(GetRuntimeStatus().InboundBps, 4000);
}

TEST_F(StatusTest, LoadAgainstTheBandwidthLimit) {
  struct Case {
    double limit;
    std::int64_t in, out;
    double want;
  } cases[] = {
      {8, 250000, 250000, 50},    // 8 Mbit/s = 1,000,000 B/s; half of it
      {8, 1500000, 500000, 100},  // above capacity
      {0, 250000, 250000, 0},     // no limit
      {8, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(loadPercent(c.limit, c.in, c.out), c.want) << c.limit << " " << c.in;
  }
  auto s = BeginRuntimeSession("host", "s2", "", "", 8, "");
  s->AddTraffic("inbound", 250000);
  s->AddTraffic("outbound", 250000);
  clock_.Advance(1s);
  auto st = GetRuntimeStatus();
  EXPECT_DOUBLE_EQ(st.LoadPercent, 50);
  EXPECT_DOUBLE_EQ(st.NetworkLimitMbps, 8);
}

TEST_F(StatusTest, NormalisesRoleAndWhoMayConnect) {
  struct Case {
    const char *role, *can, *wantRole, *wantCan;
  } cases[] = {
      {" Host ", " FRIENDS ", "host", "friends"},
      {"JOIN", "All", "join", "all"},
      {"viewer", "invite", "", "invite"},
      {"host", "everyone", "host", "friends"},
  };
  for (const auto& c : cases) {
    BeginRuntimeSession(c.role, " id ", " w ", c.can, 0, "");
    auto st = GetRuntimeStatus();
    EXPECT_EQ(st.Role, c.wantRole);
    EXPECT_EQ(st.CanConnect, c.wantCan);
    EXPECT_EQ(st.SessionID, "id");
    EXPECT_EQ(st.WorldName, "w");
  }
  BeginRuntimeSession("viewer", "x", "", "", 0, "");
  EXPECT_EQ(json::Marshal(GetRuntimeStatus()).find("\"role\""), std::string::npos);
  auto s = ActiveRuntimeSession();
  s->SetCanConnect("  INVITE");
  s->SetShare(false, "  Name ", "");
  auto st = GetRuntimeStatus();
  EXPECT_EQ(st.CanConnect, "invite");
  ASSERT_TRUE(st.Share);
  EXPECT_EQ(st.Share->Name, "Name");
}

TEST_F(StatusTest, ClearByIdAndTheTransportRecord) {
  auto s = BeginRuntimeSession("join", "mine", "", "", 0, "");
  SetRuntimeTransportStatus({.Active = true, .Role = " JOIN ", .SessionID = " other ", .Transport = " relay "});
  ClearRuntimeSession("someone-else");
  EXPECT_EQ(ActiveRuntimeSession(), s) << "another id keeps the session";
  EXPECT_EQ(GetRuntimeStatus().Transport, "relay") << "and the transport record";
  ClearRuntimeSession("other");
  EXPECT_EQ(ActiveRuntimeSession(), s);
  EXPECT_EQ(GetRuntimeStatus().Transport, "") << "the record's own id empties it";
  ClearRuntimeSession(" mine ");
  EXPECT_EQ(ActiveRuntimeSession(), nullptr);

  // Transport only: active with one connection at least, role "join".
  SetRuntimeTransportStatus({.Active = true, .SessionID = "t1", .Transport = "webrtc_direct", .Connected = 0});
  auto st = GetRuntimeStatus();
  EXPECT_TRUE(st.Active);
  EXPECT_EQ(st.Connected, 1);
  EXPECT_EQ(st.Role, "join");
  EXPECT_EQ(st.ConnectType, "webrtc_p2p");

  UpdateRuntimeTransportMetrics("other", 10, 10, 5, 3);
  EXPECT_EQ(GetRuntimeStatus().InboundTotal, 0) << "another session's metrics are ignored";
  clock_.Advance(2s);
  UpdateRuntimeTransportMetrics("", 4000, 2000, 12, 0);
  st = GetRuntimeStatus();
  EXPECT_EQ(st.InboundTotal, 4000);
  EXPECT_EQ(st.InboundBps, 2000);
  EXPECT_EQ(st.OutboundBps, 1000);
  EXPECT_EQ(st.PingMs, 12);
  EXPECT_EQ(st.Connected, 1);
}

TEST_F(StatusTest, DirectTransportBesideARelaySession) {
  auto s = BeginRuntimeSession("join", "r1", "World", "friends", 10, "");
  s->AddTraffic("inbound", 999);
  SetRuntimeTransportStatus({.Active = true, .SessionID = "r1", .NetworkLimitMbps = 20, .InboundBps = 300,
                             .OutboundBps = 200, .InboundTotal = 3000, .OutboundTotal = 2000, .LoadPercent = 4,
                             .PingMs = 9, .Transport = "direct_ip", .PeerUserID = 42, .PeerName = "Ann"});
  auto st = GetRuntimeStatus();
  EXPECT_EQ(st.InboundBps, 300);
  EXPECT_EQ(st.InboundTotal, 3000);
  EXPECT_EQ(st.OutboundTotal, 2000);
  EXPECT_DOUBLE_EQ(st.LoadPercent, 4);
  EXPECT_EQ(st.PingMs, 9);
  EXPECT_EQ(st.PeerUserID, 42u);
  EXPECT_EQ(st.ConnectType, "direct_ip");
  EXPECT_EQ(json::Marshal(st).find("networkLimitMbps"), std::string::npos);

  // A relay transport keeps the session's figures and takes a positive limit.
  SetRuntimeTransportStatus({.Active = true, .SessionID = "r1", .NetworkLimitMbps = 20, .Transport = "relay"});
  st = GetRuntimeStatus();
  EXPECT_EQ(st.InboundTotal, 999);
  EXPECT_DOUBLE_EQ(st.NetworkLimitMbps, 20);
  EXPECT_EQ(st.ConnectType, "proxy");
}

TEST_F(StatusTest, HostWithPlayWithMembers) {
  BeginRuntimeSession("host", "h1", "", "", 0, "");
  ActiveRuntimeSession()->AddConnection(5);
  ActiveRuntimeSession()->AddConnection(-9);
  EXPECT_EQ(GetRuntimeStatus().Connected, 0) << "never below 0";
  SetRuntimeTransportStatus({.Active = true, .SessionID = "h1", .Transport = "relay"});
  store_.SetMembers({{.UserID = 1, .Status = "connected"}, {.UserID = 2, .Status = "disconnected"},
                     {.UserID = 3, .Status = "connected"}});
  auto st = GetRuntimeStatus();
  EXPECT_EQ(st.Connected, 2);
  EXPECT_EQ(st.PlayWith.size(), 3u);
  EXPECT_EQ(st.ConnectType, "") << "a host with members derives no connect type";
}

TEST_F(StatusTest, RelayPingAtMostEveryFiveSeconds) {
  auto s = BeginRuntimeSession("join", "p1", "", "", 0, "unreachable:1");
  auto st = GetRuntimeStatus();
  WaitRuntimePings();
  EXPECT_EQ(dials(), 1u);
  EXPECT_EQ(json::Marshal(GetRuntimeStatus()).find("pingMs"), std::string::npos);
  WaitRuntimePings();
  EXPECT_EQ(dials(), 1u) << "no second ping within 5 s";
  clock_.Advance(4900ms);
  (void)GetRuntimeStatus();
  WaitRuntimePings();
  EXPECT_EQ(dials(), 1u);
  clock_.Advance(100ms);
  (void)GetRuntimeStatus();
  WaitRuntimePings();
  EXPECT_EQ(dials(), 2u);

  s->SetRelayAddress(" 127.0.0.1:9 ");
  clock_.Advance(5s);
  EXPECT_EQ(GetRuntimeStatus().PingMs, 0) << "the read that starts a ping shows none yet";
  WaitRuntimePings();
  EXPECT_EQ(GetRuntimeStatus().PingMs, 7);
}

}  // namespace
}  // namespace kx::velkapi::relay
