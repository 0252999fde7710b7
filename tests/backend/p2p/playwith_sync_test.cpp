/*
 * Checks how a room's peers and a guest's transport become play-with calls, member connection
 * types and the runtime transport status. The fixture swaps the package's outgoing calls for
 * recorders that append one line per call, and the tests compare those lines or read back the
 * shared member store and status. Because the hooks, store and status are shared between tests,
 * they are put back after each one. A separate fixture with a scripted API server covers looking
 * up a friend's name.
 */
#include "backend/p2p/session/playwith_sync.h"

#include <gtest/gtest.h>

#include "backend/p2p/session/refs.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi/relay/status.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/goformat.h"
#include "p2p_join_support.h"
#include "platform/net/pipe.h"
#include "support/eventually.h"

namespace kx::p2p::session {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;

class PlayWithSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PackageRefs refs;
    refs.playWithRequestList = [this](const Context&, std::uint64_t host) {
      // mu guards calls both in the hooks and in seen(), which hands out a copy.
      std::lock_guard lk(mu);
      calls.push_back(Sprintf("list/%d", host));
      return Ok();
    };
    refs.playWithReport = [this](const Context&, std::uint64_t host, std::string_view type, std::string_view status,
                                 std::string_view mode) {
      std::lock_guard lk(mu);
      calls.push_back(Sprintf("report/%d/%s/%s/%s", host, type, status, mode));
      return Ok();
    };
    refs.playWithReportDisconnect = [this](const Context&, std::uint64_t host, std::string_view type) {
      std::lock_guard lk(mu);
      calls.push_back(Sprintf("disconnect/%d/%s", host, type));
      return Ok();
    };
    prev = SetPackageRefs(refs);
    velkapi::playwith::DefaultStore().Reset();
  }
  void TearDown() override {
    // The hooks capture this fixture, so the earlier ones must be back in place before it is
    // destroyed.
    SetPackageRefs(prev);
    velkapi::playwith::DefaultStore().Reset();
    velkapi::relay::ClearRuntimeTransportStatus("");
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  PackageRefs prev;
};

TEST_F(PlayWithSyncTest, HostSyncReportsConnectedPeersOnly) {
  auto client = NewP2PSession("client", "room_7", 7, 1);
  syncHostPlayWith(Context::Background(), client);
  // Neither a client session nor a null one may cause a call.
  syncHostPlayWith(Context::Background(), nullptr);
  EXPECT_TRUE(seen().empty());

  auto room = NewP2PSession("host", "room_7", 7, 5);
  // A host room asks for the list even while it has no peers.
  syncHostPlayWith(Context::Background(), room);
  EXPECT_EQ(seen(), std::vector<std::string>{"list/7"});

  struct Peer {
    std::string id;
    std::uint64_t user;
    std::string status, transport;
  };
  // Only a and d should count: b is connected but has user id 0, and c is still connecting.
  for (auto& p : {Peer{"a", 9, "direct_connected", "webrtc_direct"}, Peer{"b", 0, "relay_connected", "relay"},
                  Peer{"c", 11, "connecting", "none"}, Peer{"d", 12, "relay_connected", "relay"}}) {
    UpsertPeer(room.get(), p.id, "s", p.user);
    SetPeerTransport(room.get(), p.id, p.status, p.transport, nullptr, "");
  }
  auto m = localPeerMetrics(room);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].PeerID, "a");
  EXPECT_EQ(m[0].Transport, "webrtc_direct");
  EXPECT_EQ(m[1].UserID, 12u);
  // The recording list hook returns Ok without filling the store, so the members are seeded by
  // hand. The sync then sets their ConnectType from the peers with the same user ids:
  // webrtc_direct becomes webrtc_p2p and relay becomes proxy.
  velkapi::playwith::DefaultStore().SetMembers({velkapi::playwith::Member{.UserID = 9}, velkapi::playwith::Member{.UserID = 12}});
  syncHostPlayWith(Context::Background(), room);
  auto members = velkapi::playwith::DefaultStore().Snapshot();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].ConnectType, "webrtc_p2p");
  EXPECT_EQ(members[1].ConnectType, "proxy");
}

TEST_F(PlayWithSyncTest, GuestReportsByTransport) {
  struct Case {
    std::uint64_t host;
    std::string transport, status;
    std::string want;  // "" = nothing sent
  };
  // The transport is trimmed before it is matched, so " relay " still reports as proxy. A WebRTC
  // disconnect goes through the separate disconnect hook, which carries no status or mode.
  // Transport "none" and host 0 send nothing.
  std::vector<Case> cases = {
      {7, "relay", "connected", "report/7/proxy/connected/online"},
      {7, " relay ", "disconnected", "report/7/proxy/disconnected/online"},
      {7, "direct_ip", "disconnected", "report/7/direct_ip/disconnected/online"},
      {7, "webrtc_direct", "connected", "report/7/webrtc_p2p/connected/online"},
      {7, "webrtc_direct", "disconnected", "disconnect/7/webrtc_p2p"},
      {7, "none", "connected", ""},
      {0, "relay", "connected", ""},
  };
  for (auto& tc : cases) {
    {
      // Emptied for each row, so that a row is compared with its own calls only.
      std::lock_guard lk(mu);
      calls.clear();
    }
    reportClientPlayWith(Context::Background(), tc.host, tc.transport, tc.status, "online");
    auto got = seen();
    if (tc.want.empty()) {
      EXPECT_TRUE(got.empty()) << tc.transport;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{tc.want}) << tc.transport;
    }
  }
}

TEST_F(PlayWithSyncTest, RuntimeStatusFollowsTheRoomsPeersAndTheTunnel) {
  auto room = NewP2PSession("host", "room_7", 7, 5);
  UpsertPeer(room.get(), "a", "s-1", 9);
  SetPeerTransport(room.get(), "a", "direct_connected", "webrtc_direct", nullptr, "");
  velkapi::relay::RuntimeTransportStatus st;
  st.Active = true;
  st.Role = "host";
  st.SessionID = "s-1";
  st.Transport = "webrtc_direct";
  // A nonzero total and an unset Connected make the sync visible: afterwards they must read 0 and
  // 1, taken from a room whose one peer has no stats yet.
  st.InboundTotal = 500;
  velkapi::relay::SetRuntimeTransportStatus(st);
  // One peer left: its count is refreshed and the totals read 0.
  syncHostRuntimeTransport(room, "s-1");
  auto s = velkapi::relay::GetRuntimeStatus();
  EXPECT_EQ(s.Transport, "webrtc_direct");
  EXPECT_EQ(s.InboundTotal, 0);
  EXPECT_EQ(s.Connected, 1);
  // The tunnel's counters are sampled into it.
  auto [c1, c2] = net::Pipe();
  auto tunnel = std::make_shared<testing::ConnTunnel>(c1);
  // The far end runs in its own thread because each side waits for the other: the tunnel reads 10
  // bytes and then writes 3, which become its inbound and outbound totals.
  std::thread peer([c = c2] {
    char buf[64];
    (void)c->Write("0123456789", 10);
    (void)c->Read(buf, sizeof buf);
  });
  char buf[16];
  ASSERT_TRUE(tunnel->Read(buf, 10));
  ASSERT_TRUE(tunnel->Write("abc", 3));
  peer.join();
  // Sampling every 10ms lets the monitor report within the polling below; the earlier timings are
  // restored once it has been cancelled.
  auto prevT = SetSyncTimings({.hostPlayWith = 2s, .tunnelStatus = 10ms});
  ScopedContext ctx(Context::Background());
  // The count callback answers 3 although the room holds one peer, so a Connected of 3 can only
  // have come from the monitor.
  beginTunnelStatusMonitor(ctx, "s-1", tunnel, [] { return 3; },
                           [room](const TunnelStats& st) { SetPeerStats(room.get(), "a", st); });
  EXPECT_TRUE(Eventually([] {
    auto s = velkapi::relay::GetRuntimeStatus();
    return s.InboundTotal == 10 && s.OutboundTotal == 3 && s.Connected == 3;
  }));
  // The owner's hook keeps the peer's own counters live for the page.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& p : SnapshotPeers(room.get()))
      if (p.PeerID == "a") return p.BytesIn == 10 && p.BytesOut == 3;
    return false;
  }));
  // The monitor runs under ctx, so sampling is called off before the room empties and its status
  // is expected to be cleared.
  ctx.Cancel();
  SetSyncTimings(prevT);
  // The last peer gone: that session's status is cleared.
  SetPeerTransport(room.get(), "a", "disconnected", "none", nullptr, "");
  syncHostRuntimeTransport(room, "s-1");
  EXPECT_EQ(velkapi::relay::GetRuntimeStatus().Transport, "");
}

class FriendNameTest : public kx::testing::APIFixture {};

TEST_F(FriendNameTest, LoginFromTheFriendsListElseUserNumber) {
  StoreSession(SignedIn("tok-9"));
  // User 9 is listed second and the logins are padded, so the lookup has to match by id and trim:
  // " alex " gives "alex". User 77 is not listed and falls back to its number, while id 0 gives an
  // empty name.
  srv.Reply("GET", "/api/friends", 200,
            R"({"status":true,"friends":[{"user_id":12,"login":" bob "},{"user_id":9,"login":" alex "}]})");
  EXPECT_EQ(resolveFriendNameDefault(Context::Background(), 9), "alex");
  EXPECT_EQ(resolveFriendNameDefault(Context::Background(), 77), "user #77");
  EXPECT_EQ(resolveFriendNameDefault(Context::Background(), 0), "");
  // With the list now failing, the same user must fall back to "user #9", so the login found
  // earlier is not reused.
  srv.Reply("GET", "/api/friends", 500, "boom");
  EXPECT_EQ(resolveFriendNameDefault(Context::Background(), 9), "user #9");
}

}  // namespace
}  // namespace kx::p2p::session
