/*
 * Checks the state a room keeps about its peers: how the room's status follows from theirs, which
 * fields an update keeps or resets, and what the copies handed out contain. Each table case gets a
 * fresh session on a fake clock that starts at kStart, so timestamps can be compared exactly. The
 * other tests cover construction, calls on a null room, and the states a relay tunnel passes
 * through from new to closed.
 */
#include "backend/p2p/session/room.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/net/net.h"
#include "support/fake_clock.h"

namespace kx::p2p::session {
namespace {

using kx::testing::FakeClock;
using namespace std::chrono_literals;

// In seconds. The exact JSON expected in "copies never carry tunnels" spells this number out, so
// the two change together.
constexpr std::int64_t kStart = 1'700'000'000;

// A tunnel over a pipe whose write fails once the far end is gone.
std::shared_ptr<RelayTunnel> pipeTunnel(std::string_view kind = "relay") {
  // The far end is closed at once, as the case using this tunnel just stores it and looks for its
  // pointer.
  auto [a, b] = net::Pipe();
  (void)b->Close();
  return NewRelayTunnelWithKind(a, kind);
}

TEST(P2PRoom, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(P2PSession&, FakeClock&)> run;
  };
  std::vector<Case> cases = {
      {"new room",
       [](P2PSession& s, FakeClock&) {
         json::Value snap = s.Snapshot();
         EXPECT_EQ(snap["status"], "new");
         EXPECT_EQ(snap["active"], true);
         EXPECT_EQ(snap["currentPeers"], 0);
         EXPECT_EQ(snap["peers"], json::Value::array());
         EXPECT_TRUE(snap["expiresAt"].is_null());
         // Counts the keys, so adding or removing a snapshot field has to be matched here.
         EXPECT_EQ(snap.size(), 10u);
       }},
      {"upsert makes waiting",
       [](P2PSession& s, FakeClock&) {
         // Ids are trimmed on the way in. A peer seen for the first time starts as connecting with
         // no transport, and its arrival alone moves the room from new to waiting.
         auto p = s.UpsertPeer(" p1 ", " s1 ", 9);
         EXPECT_EQ(p.Status, "connecting");
         EXPECT_EQ(p.Transport, "none");
         EXPECT_EQ(p.SessionID, "s1");
         EXPECT_EQ(s.Snapshot()["status"], "waiting");
       }},
      {"max 1 full then waiting",
       [](P2PSession& s, FakeClock&) {
         // With one place, a single connected peer fills the room. The failure that follows frees
         // the place, although the peer stays in the list.
         s.MaxPeers = 1;
         s.SetPeerTransport("p1", "relay_connected", "relay", nullptr, "");
         EXPECT_EQ(s.Status, "full");
         s.SetPeerTransport("p1", "failed", "relay", nullptr, "gone");
         EXPECT_EQ(s.Status, "waiting");
       }},
      {"max 5 active with two",
       [](P2PSession& s, FakeClock&) {
         // Only the two connected peers count; the connecting one does not. Two of the default
         // five places taken makes the room active and not full.
         s.SetPeerTransport("a", "direct_connected", "webrtc_direct", nullptr, "");
         s.SetPeerTransport("b", "relay_connected", "relay", nullptr, "");
         s.SetPeerTransport("c", "connecting", "", nullptr, "");
         json::Value snap = s.Snapshot();
         EXPECT_EQ(snap["status"], "active");
         EXPECT_EQ(snap["currentPeers"], 2);
         EXPECT_EQ(s.CurrentPeers(), 2);
       }},
      {"closed stays closed",
       [](P2PSession& s, FakeClock&) {
         {
           // Status is written under the session's lock, and the block ends that lock before the
           // session's own methods are called.
           std::unique_lock lk(s.mu);
           s.Status = "closed";
         }
         s.SetPeerTransport("a", "direct_connected", "webrtc_direct", nullptr, "");
         s.UpsertPeer("b", "", 0);
         EXPECT_EQ(s.Snapshot()["status"], "closed");
         EXPECT_EQ(s.Snapshot()["active"], false);
       }},
      {"upsert known peer touches only last seen",
       [](P2PSession& s, FakeClock& clock) {
         s.UpsertPeer("p1", "s1", 7);
         s.SetPeerTransport("p1", "relay_connected", "relay", nullptr, "");
         clock.Advance(5s);
         // A blank session id and user id 0 mean "not given", so s1 and 7 are kept, and the relay
         // link is not set back to connecting. Only the time moves, by the 5 s the clock advanced.
         auto p = s.UpsertPeer("p1", "  ", 0);
         EXPECT_EQ(p.SessionID, "s1");
         EXPECT_EQ(p.UserID, 7u);
         EXPECT_EQ(p.Status, "relay_connected");
         EXPECT_EQ(p.Transport, "relay");
         EXPECT_EQ(p.LastSeenAt, kStart + 5);
       }},
      {"empty status and transport",
       [](P2PSession& s, FakeClock&) {
         s.SetPeerTransport("p1", "failed", "relay", nullptr, "boom");
         // Unlike an upsert, this call overwrites: a blank status becomes connecting, an empty
         // transport becomes none, and the empty error clears "boom".
         auto p = s.SetPeerTransport("p1", " ", "", nullptr, "");
         EXPECT_EQ(p.Status, "connecting");
         EXPECT_EQ(p.Transport, "none");
         EXPECT_EQ(p.LastError, "");
       }},
      {"connected at kept",
       [](P2PSession& s, FakeClock& clock) {
         s.SetPeerTransport("p1", "relay_connected", "relay", nullptr, "");
         clock.Advance(10s);
         s.SetPeerTransport("p1", "disconnected", "relay", nullptr, "kicked");
         clock.Advance(10s);
         // The first connection's time survives the disconnect and the reconnect 20 s later, while
         // LastSeenAt follows the clock to kStart + 20.
         auto p = s.SetPeerTransport("p1", "direct_connected", "direct_ip", nullptr, "");
         EXPECT_EQ(p.ConnectedAt, kStart);
         EXPECT_EQ(p.LastSeenAt, kStart + 20);
       }},
      {"ids trimmed",
       [](P2PSession& s, FakeClock&) {
         s.UpsertPeer(" p1", "", 0);
         s.UpsertPeer("p1", "", 0);
         EXPECT_EQ(s.SnapshotPeers().size(), 1u);
       }},
      {"stats for unknown peer",
       [](P2PSession& s, FakeClock&) {
         // Stats never create a peer: for an unknown id they are dropped. For a known one the
         // first three values are bytes in, bytes out and ping.
         s.SetPeerStats("ghost", {1, 2, 3, 0, "connected"});
         EXPECT_TRUE(s.SnapshotPeers().empty());
         s.UpsertPeer("p", "", 0);
         s.SetPeerStats(" p ", {10, 20, 30, 0, "connected"});
         auto p = s.SnapshotPeers().at(0);
         EXPECT_EQ(p.BytesIn, 10u);
         EXPECT_EQ(p.BytesOut, 20u);
         EXPECT_EQ(p.PingMS, 30);
       }},
      {"connecting leaves a connected peer's link alone",
       [](P2PSession& s, FakeClock&) {
         // True means the peer is now connecting, whether it was unknown before or had failed; its
         // transport goes back to none.
         EXPECT_TRUE(s.MarkPeerConnecting(" new "));
         s.SetPeerTransport("failed", "failed", "none", nullptr, "webrtc_timeout");
         EXPECT_TRUE(s.MarkPeerConnecting("failed"));
         s.SetPeerTransport("relayed", "relay_connected", "relay", nullptr, "webrtc_not_allowed");
         s.SetPeerTransport("direct", "direct_connected", "webrtc_direct", nullptr, "");
         int observed = 0;
         // Installed after the setup calls, so their changes are not counted.
         s.SetPeerChangeCallback([&](const PeerConnectionState&) { ++observed; });
         EXPECT_FALSE(s.MarkPeerConnecting("relayed"));
         EXPECT_FALSE(s.MarkPeerConnecting("direct"));
         EXPECT_EQ(observed, 0) << "nothing changed, nothing observed";
         std::map<std::string, std::pair<std::string, std::string>> got;
         // Keyed by peer id, so the comparison does not depend on the order of the snapshot.
         for (const auto& p : s.SnapshotPeers()) got[p.PeerID] = {p.Status, p.Transport};
         EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, std::string>>{
                            {"new", {"connecting", "none"}},
                            {"failed", {"connecting", "none"}},
                            {"relayed", {"relay_connected", "relay"}},
                            {"direct", {"direct_connected", "webrtc_direct"}}}));
         EXPECT_EQ(s.CurrentPeers(), 2);
       }},
      {"copies never carry tunnels",
       [](P2PSession& s, FakeClock&) {
         auto t = pipeTunnel("direct_ip");
         std::vector<PeerConnectionState> seen;
         s.SetPeerChangeCallback([&](const PeerConnectionState& p) {
           seen.push_back(p);
           // This would deadlock if the session called its observer while still holding its lock
           // for writing.
           EXPECT_EQ(s.CurrentPeers(), 1);  // the observer may call back in
         });
         auto p = s.SetPeerTransport("p", "relay_connected", "direct_ip", t, "");
         EXPECT_FALSE(p.Relay);
         EXPECT_FALSE(p.WebRTC);
         ASSERT_EQ(seen.size(), 1u);
         EXPECT_FALSE(seen[0].Relay);
         for (auto& c : s.SnapshotPeers()) EXPECT_FALSE(c.Relay);
         {
           std::shared_lock lk(s.mu);
           EXPECT_EQ(s.Peers.at("p").Relay, t);  // the owner still reaches it
         }
         std::string text = s.Snapshot().dump();
         // Leaving out the first letter catches both "relay" and "Relay" as the key of an object.
         EXPECT_EQ(text.find("elay\":{"), std::string::npos);
         EXPECT_EQ(text.find("webrtc"), std::string::npos);
         // The exact text also fixes the key order: an empty sessionId and zero byte counts are
         // written, while the empty error is left out.
         EXPECT_EQ(json::Marshal(p),
                   R"({"peerId":"p","sessionId":"","status":"relay_connected","transport":"direct_ip",)"
                   R"("connectedAt":1700000000,"lastSeenAt":1700000000,"bytesIn":0,"bytesOut":0})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock{WallTime(std::chrono::seconds(kStart))};
    // A maximum of 0 gives the default of 5. The session keeps a pointer to the clock, so the
    // clock is declared first and outlives it.
    auto s = NewP2PSession("host", "R", 1, 0, &clock);
    c.run(*s, clock);
  }
}

TEST(P2PRoom, ConstructionAndMissingRoom) {
  struct Case {
    std::string role;
    int max;
    std::string wantRole;
    int wantMax;
  };
  // Roles are trimmed and lowercased, and what is not "host" becomes "client". A maximum of zero
  // or less turns into 5, so -3 gives 5 while 1 and 8 stay.
  for (const auto& c : std::vector<Case>{{" HOST ", 0, "host", 5},
                                         {"client", -3, "client", 5},
                                         {"guest", 1, "client", 1},
                                         {"", 8, "client", 8}}) {
    auto s = NewP2PSession(c.role, " room ", 3, c.max);
    EXPECT_EQ(s->Role, c.wantRole) << c.role;
    EXPECT_EQ(s->MaxPeers, c.wantMax) << c.role;
    EXPECT_EQ(s->RoomID, "room");
    EXPECT_EQ(s->ConnectMode, "direct_webrtc_relay");
    EXPECT_TRUE(s->SupportsRelay);
  }
  // The free functions accept a null room and give an empty answer, so callers need no check of
  // their own.
  EXPECT_EQ(Snapshot(nullptr), json::Value({{"active", false}}));
  EXPECT_EQ(CurrentPeers(nullptr), 0);
  EXPECT_TRUE(SnapshotPeers(nullptr).empty());
  EXPECT_EQ(UpsertPeer(nullptr, "p", "s", 1).PeerID, "");
  auto withExpiry = NewP2PSession("host", "r", 1, 2);
  withExpiry->ExpiresAt = 1700000999;
  withExpiry->RelayID = "rel";
  EXPECT_EQ(withExpiry->Snapshot()["expiresAt"], 1700000999);
  EXPECT_EQ(withExpiry->Snapshot()["relayId"], "rel");
}

TEST(P2PRoom, RelayTunnelStates) {
  // Without a connection the tunnel can still be created and asked for its kind; Open and Read
  // return errors. A blank kind falls back to "relay".
  auto blank = NewRelayTunnelWithKind(nullptr, "   ");
  EXPECT_EQ(blank->Kind(), "relay");
  auto open = blank->Open(Context::Background());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "nil relay tunnel");
  char b[16];
  EXPECT_TRUE(Is(blank->Read(b, 4).error(), net::ErrClosedPipe()));

  auto [a, z] = net::Pipe();
  auto t = NewRelayTunnelWithKind(a, " direct_ip ");
  EXPECT_EQ(t->Kind(), "direct_ip");
  EXPECT_EQ(t->Stats().State, "new");
  ASSERT_TRUE(t->Open(Context::Background()));
  EXPECT_EQ(t->Stats().State, "connected");
  // The far end gets its own thread because both sides of the exchange wait for each other: it
  // reads "ping" before it answers.
  std::thread far([z = z] {
    char buf[16];
    auto n = z->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE(z->Write("pong!", 5));
    (void)z->Close();
  });
  ASSERT_TRUE(t->Write("ping", 4));
  auto n = t->Read(b, sizeof b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(b, *n), "pong!");
  far.join();
  // Five bytes in for "pong!" and four out for "ping", counted by what Read and Write really
  // moved.
  EXPECT_EQ(t->Stats(), (TunnelStats{*n, 4, 0, 0, "connected"}));
  // The far end has closed, so this write fails and marks the tunnel failed; Close still succeeds
  // and replaces failed with closed.
  EXPECT_FALSE(t->Write("x", 1));
  EXPECT_EQ(t->Stats().State, "failed");
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(t->Stats().State, "closed");
  // The two zero fields are left out of the JSON, while byte counts appeared even as zero in the
  // peer record above.
  EXPECT_EQ(json::Marshal(TunnelStats{1, 2, 0, 0, "closed"}), R"({"bytesIn":1,"bytesOut":2,"state":"closed"})");
}

}  // namespace
}  // namespace kx::p2p::session
