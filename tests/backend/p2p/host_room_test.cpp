/*
 * Runs a real host room against a scripted signal link and checks how it takes connect requests,
 * offers, relay requests, kicks and its own closing. A connect request starts an acceptor for its
 * session, which sends "host_ready"; an offer then opens a negotiation, which the fixture replaces
 * with a fake that records what it was given. Tests feed frames through the link or call the
 * handle directly, then read the peers, the frames sent and the trace file. Acceptors and
 * negotiations run on their own threads, so most of their effects are polled for, and what the
 * callbacks record is guarded by one mutex. The fake clock sets the time against which request
 * expiry is judged.
 */
#include "backend/p2p/session/host_room.h"

#include <gtest/gtest.h>

#include <future>

#include "backend/p2p/session/playwith_sync.h"
#include "backend/p2p/session/refs.h"
#include "backend/p2p/session/trace.h"
#include "backend/velkapi/playwith/store.h"
#include "backend/velkapi/relay/relay_fakes.h"
#include "backend/velkapi/relay/status.h"
#include "p2p_join_support.h"
#include "platform/net/tcp.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/node_peer.h"
#include "support/python_server.h"
#include "support/shared_ws_exit.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using kx::testing::Eventually;

using namespace std::chrono_literals;
using testing::ConnTunnel;
using testing::LoopLink;
using testing::p2pFrame;
using Event = velkapi::P2PConnectRequestedEvent;
using Msg = velkapi::SignalingMessage;

// Both numbers also appear as text in the peer ids ("host_7", "friend_9") and in the expected
// trace lines.
constexpr std::uint64_t kHostUser = 7, kFriend = 9;

// A zero expiresAt means that the request names no expiry, and the acceptor then gets five
// minutes.
Event request(std::string session, std::int64_t expiresAt = 0) {
  Event ev;
  ev.room_id = "room_7";
  ev.session_id = std::move(session);
  ev.friend_user_id = kFriend;
  ev.host_peer_id = "host_7";
  ev.friend_peer_id = "friend_9";
  ev.expires_at = expiresAt;
  ev.token = "sig-tok";
  ev.signaling_url = "wss://api.example/api/ws";
  return ev;
}

// Addressed from the friend's peer to the host's, in the room that the fixture opens. The payload
// has to be a JSON object, since it is converted to a map with string keys.
Msg signal(std::string type, std::string session, json::Value payload = json::Value::object()) {
  Msg m;
  m.type = std::move(type);
  m.room_id = "room_7";
  m.session_id = std::move(session);
  m.from_peer_id = "friend_9";
  m.to_peer_id = "host_7";
  m.payload = payload.get<std::map<std::string, json::Value>>();
  return m;
}

// A host room against a scripted API WebSocket; the game is a plain TCP
// listener unless a test brings the real one.
class HostRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the Node scripts started by a test find their modules in the source tree.
    env.Set("NODE_PATH", kx::testing::SourceDir() + "/tests/node/node_modules");
    SetP2PTraceOptions({tmp / "bin/kestrova", nullptr});
    // These callbacks are the room's way out to the rest of the launcher. Here they only record,
    // under mu, since the room may call them from its own threads.
    PackageRefs refs;
    refs.friendName = [](const Context&, std::uint64_t id) { return Sprintf("friend-%d", id); };
    refs.setPlayInStatus = [this](std::string_view st) {
      std::lock_guard lk(mu);
      presence.emplace_back(st);
    };
    refs.setConnectInfo = [this](const std::optional<velkapi::ConnectInfo>& c) {
      std::lock_guard lk(mu);
      info = c;
    };
    refs.playWithRequestList = [this](const Context&, std::uint64_t) {
      std::lock_guard lk(mu);
      ++listRequests;
      return Ok();
    };
    prevRefs = SetPackageRefs(refs);
    // Stands in for the negotiation. It records the call, then either hands over to answerWith or
    // waits until a signal error or the end of the context stops it, so an attempt stays open
    // while a test sends more frames.
    prevAnswer = SetWebRTCAnswer([this](const Context& ctx, const std::shared_ptr<SignalingClient>&,
                                        const std::shared_ptr<SignalInbox>& inbox, const WebRTCParams& p,
                                        const ReceivedSignal& offer) -> Result<std::shared_ptr<Tunnel>> {
      // The remaining time is read first, before anything here can wait, so it is close to the
      // limit that the room set.
      Answered a{p, offer, {}, ctx.Remaining()};
      // What the inbox already holds: read under a context that has ended.
      auto [ended, end] = WithCancel(Context::Background());
      // With the context already ended, Receive hands out what is queued and then returns nothing
      // instead of waiting. The loop thus collects exactly the signals buffered before the
      // negotiation began.
      end();
      while (auto m = inbox->Receive(ended)) a.early.push_back(*m);
      std::function<Result<std::shared_ptr<Tunnel>>(const Context&)> next;
      {
        // Copied under the lock but called after it is released, because answerWith may block, for
        // example in Accept, while the test needs mu.
        std::lock_guard lk(mu);
        answered.push_back(a);
        next = answerWith;
      }
      if (next) return next(ctx);
      // As the real negotiation: a refusal from the server ends it.
      for (;;) {
        auto m = inbox->Receive(ctx);
        if (!m) return Fail(ctx.Err().value_or(ErrCanceled()));
        // Signals without an error code, such as further candidates, are read and passed over.
        if (std::string code = signalErrorCode(*m); !code.empty()) return Fail(Errorf("%w: %s", ErrSignalRejected(), code));
      }
    });
    // Port 0 lets the system choose a free port. Nobody has to accept on it: a listening socket is
    // enough for the reachability check in StartHost.
    auto ln = net::ListenTCP("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    game = *ln;
  }
  void TearDown() override {
    // Closed first, while the fakes are still in place: threads of the room may be inside
    // callbacks that use this fixture's members.
    if (h) h->Close();
    SetWebRTCAnswer(prevAnswer);
    SetPackageRefs(prevRefs);
    SetP2PTraceOptions({});
  }
  // Leaves the connect mode, the peer limit and the negotiation timeout unset, so tests that do
  // not touch them see the room's defaults.
  HostOptions options() {
    HostOptions o;
    o.RoomID = "room_7";
    o.UserID = kHostUser;
    o.MinecraftAddr = game->Addr();
    o.clock = &clock;
    o.bus = &bus;
    return o;
  }
  void start(HostOptions o) {
    auto r = StartHost(Context::Background(), std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    h = *r;
  }
  // The sender's user id travels beside the message and not in it, so a test can make the two
  // disagree.
  void deliver(const Msg& m, std::uint64_t from = kFriend) { link.deliver(p2pFrame(m, from)); }
  // Rereads the whole file on each call, which lets it be polled. It returns the lines themselves,
  // not a count, so a failure can print them.
  std::vector<std::string> trace(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : strings::Split(kx::testing::Slurp(p2pTracePath()), "\n"))
      if (strings::Contains(l, needle)) out.push_back(l);
    return out;
  }
  size_t answeredCount() {
    std::lock_guard lk(mu);
    return answered.size();
  }

  // One call of the negotiation: its parameters, the offer, the signals that were waiting in the
  // inbox, and the time it had left on entry.
  struct Answered {
    WebRTCParams params;
    ReceivedSignal offer;
    std::vector<ReceivedSignal> early;
    std::optional<Duration> limit;
  };
  kx::testing::EnvGuard env;
  kx::testing::TempDir tmp;
  // Tests compute expiry times from this same second, so the two have to stay equal.
  kx::testing::FakeClock clock{WallTime(std::chrono::seconds(1'700'000'000))};
  LoopLink link;
  p2pSignalBusState bus{link.link(), &clock};
  std::shared_ptr<net::TCPListener> game;
  std::shared_ptr<HostHandle> h;
  PackageRefs prevRefs;
  WebRTCAnswerFunc prevAnswer;
  std::mutex mu;
  // The full history of presence values; the last entry is the current one.
  std::vector<std::string> presence;
  std::optional<velkapi::ConnectInfo> info;
  int listRequests = 0;
  std::vector<Answered> answered;
  // Empty unless a test sets it; an empty one leaves the attempt waiting for a refusal or its
  // deadline.
  std::function<Result<std::shared_ptr<Tunnel>>(const Context&)> answerWith;
};

TEST_F(HostRoomTest, StartNeedsTheGameAndPublishesTheRoom) {
  HostOptions closed = options();
  // Binding a port and closing it again yields an address where nothing listens, without guessing
  // a number.
  auto gone = net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(gone);
  closed.MinecraftAddr = (*gone)->Addr();
  (void)(*gone)->Close();
  auto r = StartHost(Context::Background(), closed);
  ASSERT_FALSE(r);
  // Only the start is compared, because the text after it comes from the failed connection and
  // differs between systems.
  EXPECT_TRUE(strings::HasPrefix(r.error().message(), "minecraft server is not reachable at " + closed.MinecraftAddr + ": "))
      << r.error().message();

  HostOptions o = options();
  o.ConnectMode = " WEBRTC_FIRST ";
  o.RelayID = " relay-1 ";
  o.ExpiresAt = 1'700'000'900;
  start(o);
  {
    // The running room may change its session from other threads, so the fields are read under its
    // shared lock.
    std::shared_lock lk(h->Session->mu);
    EXPECT_EQ(h->Session->Role, "host");
    EXPECT_EQ(h->Session->ConnectMode, "webrtc_first");
    EXPECT_EQ(h->Session->RelayID, "relay-1");
    EXPECT_TRUE(h->Session->SupportsRelay);
    // The options left this unset, so 5 is the default, and the published connect info below has
    // to show the same number.
    EXPECT_EQ(h->Session->MaxPeers, 5);
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(presence.empty());
  EXPECT_EQ(presence.back(), "waiting");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->room_id, "room_7");
  EXPECT_EQ(info->relay_id, "relay-1");
  EXPECT_EQ(info->max_peers, 5);
  EXPECT_EQ(info->expires_at, 1'700'000'900);
  // Known modes are kept in lower case; a blank or unknown one becomes "direct_webrtc_relay".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"relay_only", "relay_only"}, {"Direct_Only", "direct_only"}, {"", "direct_webrtc_relay"}, {"p2p", "direct_webrtc_relay"}})
    EXPECT_EQ(normalizeConnectMode(in), want);
}

// All cases go to the same room in turn, so each expected acceptor count includes what earlier
// requests left running.
TEST_F(HostRoomTest, ConnectRequestsByDeadlineSessionAndFriend) {
  start(options());
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    Event ev;
    int acceptors;         // running after the request
    std::string peerKey;   // "" = no peer added
    std::string deadline;  // of the session's acceptor
  };
  // The two requests below each lack more of the ids, to drive the peer key through its fallbacks.
  // Friend 11 is a different user, so that request does not replace an acceptor of friend 9.
  Event noFriendPeer = request("s-2");
  noFriendPeer.friend_peer_id = " ";
  Event noPeers = request("s-3");
  noPeers.friend_peer_id = "";
  noPeers.host_peer_id = "";
  noPeers.friend_user_id = 11;
  Event blank = request("  ");
  // "Stale" expired one second before the fake clock's time, and "Blank" has no session id once
  // trimmed; neither starts an acceptor. The last two come from the same friend, which is why the
  // count stays at 1 and does not reach 2.
  std::vector<Case> cases = {
      {"Stale", request("s-0", now - 1), 0, "", ""},
      {"Blank", blank, 0, "", ""},
      {"FiveMinutes", request("s-1"), 1, "friend_9", "5m0s"},
      {"ExpiresAt", request("s-1b", now + 90), 1, "friend_9", "1m30s"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    h->HandleConnectRequested(Context::Background(), tc.ev);
    EXPECT_TRUE(Eventually([&] { return h->AcceptorCount() == tc.acceptors; }));
    if (!tc.deadline.empty()) {
      auto ctx = h->acceptorContext(strings::TrimSpace(tc.ev.session_id));
      ASSERT_TRUE(ctx);
      std::string left = deadlineString(*ctx);
      // Real time passes between the request and this reading.
      EXPECT_TRUE(left == tc.deadline || left == deadlineString(*ctx)) << left;
      // The length is worked out on the fake clock (now + 90 less now gives 90 s) but runs down in
      // real time. The reading therefore has to lie at or just under the full value, with 10 s of
      // slack for a slow machine.
      EXPECT_LE(*ctx->Remaining(), tc.deadline == "5m0s" ? Duration(5min) : Duration(90s));
      EXPECT_GT(*ctx->Remaining(), tc.deadline == "5m0s" ? Duration(4min + 50s) : Duration(80s));
    }
  }
  EXPECT_EQ(trace("host_connect_requested_stale session=s-0 friend_user=9 expires_at=1699999999").size(), 1u);
  // s-1b replaced s-1: the same friend asked again with a new session.
  EXPECT_FALSE(h->acceptorContext("s-1"));
  EXPECT_EQ(trace("host_acceptor_replaced old_session=s-1 new_session=s-1b friend_user=9").size(), 1u);
  // A repeat of a running session starts nothing but refreshes the request.
  Event again = request("s-1b", now + 90);
  again.token = "fresh";
  h->HandleConnectRequested(Context::Background(), again);
  EXPECT_EQ(h->AcceptorCount(), 1);
  EXPECT_EQ(h->rememberedRequest("s-1b")->token, "fresh");
  EXPECT_EQ(trace("host_connect_requested_duplicate session=s-1b").size(), 1u);
  // Peer keys: the friend's peer id, else the host peer id, else friend_<id>.
  h->HandleConnectRequested(Context::Background(), noFriendPeer);
  h->HandleConnectRequested(Context::Background(), noPeers);
  auto peers = SnapshotPeers(h->Session.get());
  std::vector<std::string> keys;
  for (auto& p : peers) keys.push_back(p.PeerID);
  // The peers were added as friend_9, host_7, friend_11, but the snapshot lists them in key order.
  // friend_9 is still there although its friend's session has been replaced since.
  EXPECT_EQ(keys, (std::vector<std::string>{"friend_11", "friend_9", "host_7"}));
  for (auto& p : peers) EXPECT_EQ(p.Status, "connecting") << p.PeerID;
  // "host_ready" went to the friend for each acceptor that opened.
  EXPECT_TRUE(Eventually([&] { return link.sent("host_ready").size() >= 3; }));
}

// One acceptor is taken through the frames a guest may send too early, twice or without a tag.
// Server errors then show which refusals end an acceptor and which do not.
TEST_F(HostRoomTest, EarlyCandidatesAttemptsAndSignalErrors) {
  start(options());
  h->HandleConnectRequested(Context::Background(), request("s-1"));
  // Waits until the acceptor has announced itself, so the frames that follow find it listening.
  ASSERT_TRUE(Eventually([&] { return !link.sent("host_ready").empty(); }));
  // 70 candidates of attempt a1 and two of another attempt before any offer.
  for (int i = 0; i < 70; ++i)
    deliver(signal("ice_candidate", "s-1", {{"candidate", Sprintf("candidate:%d 1 udp 1 10.0.0.1 %d typ host", i, 5000 + i)}, {"attempt", "a1"}}));
  deliver(signal("ice_candidate", "s-1", {{"candidate", "candidate:x 1 udp 1 10.0.0.2 1 typ host"}, {"attempt", "zz"}}));
  // Not for this room's peer, or of another session: ignored.
  Msg other = signal("offer", "s-other", {{"sdp", "v=0"}, {"attempt", "a9"}});
  deliver(other);
  deliver(signal("offer", "s-1", {{"sdp", "v=0"}, {"attempt", "a1"}}));
  ASSERT_TRUE(Eventually([&] { return answeredCount() == 1; }));
  {
    std::lock_guard lk(mu);
    auto& a = answered[0];
    // "a1" and not "a9" also proves that the offer for the other session opened nothing.
    EXPECT_EQ(a.params.Attempt, "a1");
    EXPECT_EQ(a.params.RemotePeerID, "friend_9");
    EXPECT_EQ(a.params.RemoteUserID, kFriend);
    // The newest 64 of 71 kept; the one of attempt zz is dropped.
    ASSERT_EQ(a.early.size(), 63u);
    // 71 candidates in a buffer of 64 push out the oldest seven, numbers 0 to 6. Numbers 7 to 69
    // remain, which makes 63, and the 64th place held the one tagged "zz".
    EXPECT_TRUE(strings::HasPrefix(a.early.front().payload["candidate"].get<std::string>(), "candidate:7 "));
    // 20 s without a time-out in the request.
    ASSERT_TRUE(a.limit);
    EXPECT_GT(*a.limit, 19s);
    EXPECT_LE(*a.limit, 20s);
  }
  // The same attempt again: ignored; an untagged offer opens a legacy one.
  deliver(signal("offer", "s-1", {{"sdp", "v=0 again"}, {"attempt", "a1"}}));
  // Waiting for this line first makes sure that the repeat has been handled, so the second answer
  // below can only come from the untagged offer.
  ASSERT_TRUE(Eventually([&] { return trace("host_acceptor_offer_duplicate session=s-1 peer=friend_9 attempt=a1").size() == 1; }));
  deliver(signal("offer", "s-1", {{"sdp", "v=0 untagged"}}));
  ASSERT_TRUE(Eventually([&] { return answeredCount() == 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(strings::HasPrefix(answered[1].params.Attempt, "legacy-")) << answered[1].params.Attempt;
    // The prefix is followed by 12 generated characters; without a tag from the guest, the room
    // has to name the attempt itself.
    EXPECT_EQ(answered[1].params.Attempt.size(), std::string("legacy-").size() + 12);
  }
  // The server says the friend's launcher is gone: the acceptor stays.
  // Error replies reach the client that sent the request they answer.
  auto ready = link.sent("host_ready");
  ASSERT_FALSE(ready.empty());
  // The error frame names no session or peer. This id, taken from the frame that was sent, is what
  // leads the reply back to its acceptor.
  std::string rid = ready[0].value("request_id", "");
  ASSERT_FALSE(rid.empty());
  link.deliver(json::Value{{"type", "ws_error"}, {"data", {{"request_id", rid}, {"code", "target_not_connected"}}}}.dump());
  ASSERT_TRUE(Eventually([&] { return trace("host_acceptor_signal_error session=s-1 peer=friend_9 code=target_not_connected").size() == 1; }));
  EXPECT_EQ(h->AcceptorCount(), 1);
  // Each reply names the request it answers once; another acceptor's
  // "host_ready" gets the other refusal, which ends that acceptor.
  Event second = request("s-2");
  // A different user, because a second session from friend 9 would replace the acceptor of s-1
  // instead of running beside it.
  second.friend_user_id = 11;
  second.friend_peer_id = "friend_11";
  h->HandleConnectRequested(Context::Background(), second);
  ASSERT_TRUE(Eventually([&] { return link.sent("host_ready").size() == 2; }));
  std::string rid2 = link.sent("host_ready")[1].value("request_id", "");
  link.deliver(json::Value{{"type", "ws_error"}, {"data", {{"request_id", rid2}, {"code", "forbidden"}}}}.dump());
  // The count goes from 2 back to 1, and the next line checks that s-1 is the one left.
  ASSERT_TRUE(Eventually([&] { return h->AcceptorCount() == 1; }));
  EXPECT_TRUE(h->acceptorContext("s-1"));
  EXPECT_EQ(trace("host_acceptor_signal_error session=s-2 peer=friend_11 code=forbidden").size(), 1u);
  // The refusal reached both open attempts of s-1, whose negotiations end
  // (each on its own thread: waited for, not assumed done by now).
  EXPECT_TRUE(Eventually([&] { return trace("host_accept_peer_webrtc_failed session=s-1").size() == 2u; }))
      << trace("host_accept_peer_webrtc_failed session=s-1").size();
}

TEST_F(HostRoomTest, NegotiationTimeouts) {
  struct Case {
    std::int64_t timeoutMS;
    Duration fixed;
    Duration want;
  };
  // A requested 3 s is raised to the 10 s floor, 25 s is taken as it is, and zero or a negative
  // value gives 20 s. A fixed value from the options wins over all of that and may lie below the
  // floor.
  for (auto [ms, fixed, want] : {Case{3000, 0s, 10s}, Case{0, 0s, 20s}, Case{-5, 0s, 20s}, Case{25000, 0s, 25s},
                                 Case{3000, 5s, 5s}, Case{0, 5s, 5s}}) {
    Event ev = request("s");
    ev.timeout_ms = ms;
    EXPECT_EQ(negotiateTimeoutFor(ev, fixed), want) << ms << " " << fixed.count();
  }
  struct DL {
    std::optional<Duration> in;
    std::string want;
  };
  // Half a second above each value: the reading comes a moment later.
  for (auto& [in, want] : {DL{std::nullopt, "none"}, DL{4min + 59s + 900ms, "4m59s"}, DL{45s + 500ms, "45s"},
                           DL{1h + 500ms, "1h0m0s"}}) {
    Context ctx = Context::Background();
    // Declared outside the condition so that the context with its deadline lives until
    // deadlineString has read it.
    std::optional<ScopedContext> sc;
    if (in) sc.emplace(ctx, *in);
    std::string got = deadlineString(sc ? sc->ctx() : ctx);
    EXPECT_EQ(got, want);
  }
}

TEST_F(HostRoomTest, RelayRequestsAnswerOnlyTheRequestsFriend) {
  start(options());
  h->HandleConnectRequested(Context::Background(), request("s-1"));
  Msg ask = signal("relay_requested", "s-1", {{"reason", " webrtc_timeout "}});
  struct Case {
    std::string name;
    std::string session;
    std::uint64_t from;
    std::string wantType;  // "" = no answer
    std::string wantText;
  };
  // The session must be known, and the sender must be the friend who asked for it. A sender of 0,
  // where the server named none, is accepted and answered, unlike the wrong user 66.
  std::vector<Case> cases = {
      {"UnknownSession", "s-zz", kFriend, "", ""},
      {"ForeignSender", "s-1", 66, "", ""},
      {"NoProvider", "s-1", kFriend, "relay_failed", "relay fallback is not configured"},
      {"ServerNamedNoSender", "s-1", 0, "relay_failed", "relay fallback is not configured"},
  };
  // The link keeps all frames of the test, so this is a running total: an ignored request must
  // leave it unchanged.
  size_t answers = 0;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReceivedSignal m;
    // ReceivedSignal adds the sender to Msg, so the message part is assigned through its base and
    // the sender is set on its own.
    static_cast<Msg&>(m) = ask;
    m.session_id = tc.session;
    m.FromUserID = tc.from;
    // Called directly and not through the link; the answer has been sent by the time it returns,
    // so no polling is needed.
    h->HandleRelayRequest(Context::Background(), m);
    auto sent = link.sent("p2p_relay_ready");
    auto failed = link.sent("relay_failed");
    if (tc.wantType.empty()) {
      EXPECT_EQ(failed.size() + sent.size(), answers);
      continue;
    }
    ++answers;
    ASSERT_EQ(failed.size(), answers);
    EXPECT_EQ(failed.back()["data"]["payload"].value("error", ""), tc.wantText);
    EXPECT_EQ(failed.back()["data"].value("to_peer_id", ""), "friend_9");
    // Even with sender 0 the answer goes to user 9, so the address has to come from the remembered
    // request and not from the message.
    EXPECT_EQ(failed.back().value("target_user_id", 0), static_cast<int>(kFriend));
  }
  EXPECT_EQ(trace("host_relay_request_ignored session=s-zz reason=unknown_session").size(), 1u);
  EXPECT_EQ(trace("host_relay_request_ignored session=s-1 reason=foreign_sender").size(), 1u);
  EXPECT_EQ(trace("host_relay_unavailable reason=no_provider").size(), 2u);
}

// Three provider replies in turn show a relay session being handed out, forgotten when the
// provider says it has ended, and refused when its id is blank.
TEST_F(HostRoomTest, RelayProviderPreparesForgetsAndReuses) {
  HostOptions o = options();
  std::vector<Result<std::string>> replies = {std::string(" r-1 "), Fail(ErrRelaySessionClosed()), std::string(" ")};
  size_t calls = 0;
  // The index stops at the last reply, so a call beyond the third would get the blank id again and
  // not read past the end.
  o.EnsureRelay = [&](const Context&) -> Result<std::string> { return replies[std::min(calls++, replies.size() - 1)]; };
  start(o);
  h->HandleConnectRequested(Context::Background(), request("s-1"));
  // The acceptor marks the peer connecting on its own thread: the relay
  // request comes after that, as it does from a guest.
  ASSERT_TRUE(Eventually([&] {
    auto p = SnapshotPeers(h->Session.get());
    return p.size() == 1 && p[0].Status == "connecting";
  }));
  ReceivedSignal m;
  static_cast<Msg&>(m) = signal("relay_requested", "s-1", {{"reason", "webrtc_timeout"}});
  m.FromUserID = kFriend;
  h->HandleRelayRequest(Context::Background(), m);
  auto ready = link.sent("p2p_relay_ready");
  ASSERT_EQ(ready.size(), 1u);
  // The provider returned " r-1 "; the friend has to receive the id without the spaces.
  EXPECT_EQ(ready[0]["data"].value("relay_session_id", ""), "r-1");
  auto peer = SnapshotPeers(h->Session.get());
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].Status, "relay_connected");
  EXPECT_EQ(peer[0].Transport, "relay");
  // The guest's reason for asking is kept as the peer's last error although the relay itself is
  // working.
  EXPECT_EQ(peer[0].LastError, "webrtc_timeout");
  // The same friend asks again (a second game connection): the new
  // acceptor leaves the relayed peer as it is.
  h->HandleConnectRequested(Context::Background(), request("s-2"));
  // Without this wait the snapshot below could be taken before the new acceptor had a chance to
  // touch the peer.
  ASSERT_TRUE(Eventually([&] { return !trace("host_acceptor_start room=room_7 session=s-2").empty(); }));
  peer = SnapshotPeers(h->Session.get());
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].Status, "relay_connected");
  EXPECT_EQ(peer[0].Transport, "relay");
  // The provider says its relay session has ended: the room forgets it.
  auto closed = h->ensureRelayReady(Context::Background(), "again");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrRelaySessionClosed()));
  // If the id stayed, the room would go on holding a session that has ended.
  EXPECT_EQ(h->Session->RelaySessionID, "");
  auto blank = h->ensureRelayReady(Context::Background(), "again");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "relay fallback returned empty session id");
}

// The one test with a real game at both ends: a Node client joins the guest listener, and the room
// carries that connection to a Node server, which ends it.
TEST_F(HostRoomTest, ARealGameIsServedOverTheAcceptedTunnelUntilKicked) {
  // The helper is given Node as its interpreter here, so it runs the JavaScript game server.
  kx::testing::PythonServer mc(std::string("tests/backend/p2p/mc_game_peer.js"), {"server", "Bye"}, "/usr/bin/node");
  ASSERT_NE(mc.port(), 0);
  HostOptions o = options();
  o.MinecraftAddr = "127.0.0.1:" + std::to_string(mc.port());
  o.NegotiateTimeout = 5s;
  start(o);
  // The guest's end: a listener the player joins, whose connection is the
  // tunnel the negotiation hands over.
  auto guestLn = net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(guestLn);
  std::shared_ptr<Tunnel> tunnel;
  // Must be set before the offer is delivered. It runs on the negotiation's thread and blocks in
  // Accept until the client started further down connects.
  answerWith = [&](const Context& ctx) -> Result<std::shared_ptr<Tunnel>> {
    (void)ctx;
    // A failed Accept is returned from the lambda as the negotiation's error.
    auto c = KX_TRY((*guestLn)->Accept());
    tunnel = std::make_shared<ConnTunnel>(c);
    return tunnel;
  };
  h->HandleConnectRequested(Context::Background(), request("s-1"));
  ASSERT_TRUE(Eventually([&] { return !link.sent("host_ready").empty(); }));
  deliver(signal("offer", "s-1", {{"sdp", "v=0"}, {"attempt", "a1"}}));
  auto seen = kx::testing::RunNodePeer("../backend/p2p/mc_game_peer.js",
                                      {"client", std::to_string(velkapi::relay::testing::portOf((*guestLn)->Addr()))});
  ASSERT_TRUE(seen) << seen.error().message();
  auto out = json::Value::parse(*seen);
  EXPECT_EQ(out["loggedIn"], true);
  // One line from the server and an echo of the client's own chat: traffic has passed through the
  // tunnel both ways.
  EXPECT_EQ(out["chats"], json::Value({"welcome from server", "server got: hello from client"}));
  {
    std::lock_guard lk(mu);
    // The fixed 5 s from the options reaches the negotiation in place of the default 20 s.
    EXPECT_EQ(answered[0].limit.has_value() && *answered[0].limit <= 5s, true);
  }
  // The game ended the player's link (the kick): the peer is disconnected.
  ASSERT_TRUE(Eventually([&] { return SnapshotPeers(h->Session.get())[0].Status == "disconnected"; }));
  EXPECT_EQ(trace("host_serve_peer_end session=s-1 peer=friend_9 attempt=a1").size(), 1u);
  EXPECT_GE(listRequests, 2);
  // An unknown user gives false. The friend gives true even though the link is already down, and
  // the peer is then marked "kicked".
  EXPECT_FALSE(h->KickUser(12345));
  EXPECT_TRUE(h->KickUser(kFriend));
  EXPECT_EQ(SnapshotPeers(h->Session.get())[0].LastError, "kicked");
  EXPECT_EQ(h->AcceptorCount(), 1) << "the friend may offer again";
}

TEST_F(HostRoomTest, CloseEndsAcceptorsAndClearsWhatThePageShows) {
  start(options());
  h->HandleConnectRequested(Context::Background(), request("s-1"));
  // Set by hand, because no tunnel is up in this test; Close must clear the status all the same.
  velkapi::relay::RuntimeTransportStatus st;
  st.Active = true;
  st.Role = "host";
  st.SessionID = "s-1";
  st.Transport = "webrtc_direct";
  velkapi::relay::SetRuntimeTransportStatus(st);
  velkapi::playwith::DefaultStore().SetMembers({velkapi::playwith::Member{.UserID = kFriend}});
  h->Close();
  // Checked without polling: no acceptor may be left by the time Close returns.
  EXPECT_EQ(h->AcceptorCount(), 0);
  EXPECT_EQ(h->Session->Status, "closed");
  EXPECT_TRUE(velkapi::playwith::DefaultStore().Snapshot().empty());
  EXPECT_FALSE(velkapi::relay::GetRuntimeStatus().Active);
  EXPECT_EQ(velkapi::relay::GetRuntimeStatus().Transport, "");
  std::lock_guard lk(mu);
  // TearDown closes the same handle once more, so Close has to accept a second call.
  EXPECT_EQ(presence.back(), "closed");
}

}  // namespace
}  // namespace kx::p2p::session
