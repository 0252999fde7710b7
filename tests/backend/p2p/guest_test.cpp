/*
 * Dials from the joining launcher's side and checks which transport it lands on, for what reason,
 * and what it remembers for the next dial. The fixture stands in for the connect API, the WebRTC
 * offer, the relay and the host's launcher, so a test picks the parameters and failures first,
 * then calls dial and reads the result, the request count and the trace file. The WebRTC fake
 * never yields a tunnel, so the dials that succeed here end on the relay. Time-based memory runs
 * on a fake clock that tests advance by hand, while the wait for the host's relay answer takes
 * real time.
 */
#include "backend/p2p/session/guest.h"

#include <gtest/gtest.h>

#include "backend/p2p/session/trace.h"
#include "backend/p2p/session/webrtc_seam.h"
#include "backend/velkapi/profile.h"
#include "backend/velkapi_core/api_fixture.h"
#include "backend/velkapi/relay/relay_fakes.h"
#include "backend/velkapi/relay/relay_join_fakes.h"
#include "p2p_join_support.h"
#include "platform/net/iface.h"
#include "support/fake_clock.h"

namespace kx::p2p::session {
namespace {

using namespace std::chrono_literals;
using testing::LoopLink;
using velkapi::ConnectParams;

// The same 7 is written out in the connect route and in the expected "host_user=7" trace texts, so
// all of them change together.
constexpr std::uint64_t kGuestHost = 7;

// The connect session ("sess_c1") and the relay session (sid) differ, so a test can tell which of
// the two a result carries.
ConnectParams relayOnly(std::string sid) {
  ConnectParams p;
  p.type = "relay";
  p.session_id = "sess_c1";
  p.relay = velkapi::RelayConnectParams{.session_id = std::move(sid)};
  return p;
}

// Leaves the relay block unset, so a relay fallback has to ask the host unless the test adds a
// hint. The default of 1000 ms lies under the 5 s floor of relayReadyWait.
ConnectParams withP2P(std::int64_t timeoutMS = 1000) {
  ConnectParams p;
  p.type = "p2p";
  p.session_id = "sess_c1";
  velkapi::P2PConnectParams b;
  b.room_id = "room_7";
  b.peer_id = "friend_9";
  b.host_peer_id = "host_7";
  b.signaling_url = "wss://api.example/api/ws";
  b.token = "sig-tok";
  b.timeout_ms = timeoutMS;
  p.p2p = b;
  return p;
}

// One joining launcher against fakes of the connect API, the relay's join
// API and its joining port, and the host's launcher on the signal bus.
class GuestLadderTest : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    // transportAllowed falls back to this variable when the options list no transports; a value
    // left in the caller's environment would remove rungs from the ladder.
    env.Unset("KESTROVA_P2P_TRANSPORTS");
    velkapi::auth::Session s = SignedIn("tok-9");
    s.Username = "Steve";
    s.UUID = "uuid-steve";
    StoreSession(s);
    // The parameters are serialised when a request arrives, so setParams between two dials changes
    // what the next call to the API returns. The handler runs beside the test, hence the lock.
    srv.Handle("POST", "/api/playin/7/connect", [this](const kx::testing::HttpRequest&,
                                                        kx::testing::HttpResponseWriter& w) {
      std::lock_guard lk(mu);
      w.Header().Set("Content-Type", "application/json");
      w.Write(Sprintf(R"({"status":true,"connect":%s})", json::Marshal(params)));
    });
    SetP2PTraceOptions({tmp / "bin/kestrova", nullptr});
    // Records each offer before failing it, which lets a test tell a WebRTC rung that was tried
    // from one that was passed over.
    prevOffer = SetWebRTCOffer([this](const Context&, const WebRTCParams& p) -> Result<std::shared_ptr<Tunnel>> {
      std::lock_guard lk(mu);
      offers.push_back(p);
      return Fail(webrtcErr);
    });
    prevIfaces = net::SetInterfaceAddrsSource([] {
      return Result<std::vector<net::InterfaceAddr>>(
          std::vector<net::InterfaceAddr>{{"lo", "127.0.0.1", 8}, {"eth0", "192.168.5.20", 24}});
    });
    // The host's launcher: answers a relay request as the test says.
    link.respond = [this](const json::Value& frame) {
      if (frame.value("type", "") != "p2p_relay_request") return;
      std::string answer;
      {
        // The answer is copied and mu released before deliver, so code woken by the frame can take
        // the lock without meeting this callback still holding it.
        std::lock_guard lk(mu);
        answer = relayAnswer;
      }
      // An empty answer is a host that stays silent; the guest then runs into its relay_ready
      // timeout.
      if (answer.empty()) return;
      link.deliver(answer);
    };
  }
  void TearDown() override {
    // The connect handler uses the members below, which go before the
    // base's server does.
    srv.Close();
    // The offer and interface sources are process-wide and the offer fake captures this fixture,
    // so both go back before the fixture is destroyed.
    SetWebRTCOffer(prevOffer);
    net::SetInterfaceAddrsSource(prevIfaces);
    SetP2PTraceOptions({});
    APIFixture::TearDown();
  }
  // Failure memory and the sticky relay live in the connector, so a new one starts with neither.
  // The fake clock and the bus are the fixture's and are shared by all connectors of a test.
  std::shared_ptr<guestConnector> connector(std::vector<std::string> allowed = {}) {
    ClientConnectOptions o;
    o.HostUserID = kGuestHost;
    o.OnlineMod = "online";
    o.AllowedTransports = std::move(allowed);
    auto c = std::make_shared<guestConnector>(o, NewP2PSession("client", "room_7", 9, 1), "friend", "Alex");
    c->clock = &clock;
    c->bus = &bus;
    return c;
  }
  void setParams(ConnectParams p) {
    std::lock_guard lk(mu);
    params = std::move(p);
  }
  void answerRelay(std::string relaySessionID) {
    // Each answer differs: the bus drops a repeated frame.
    json::Value v = {{"type", "p2p_relay_ready"},
                     {"data",
                      {{"session_id", "sess_c1"},
                       {"relay_session_id", relaySessionID},
                       {"relay_id", Sprintf("relay-%d", ++answers)}}}};
    std::lock_guard lk(mu);
    relayAnswer = v.dump();
  }
  // Counts over the whole test. An unchanged number after a dial proves that the dial did not ask
  // the connect API.
  int connectCalls() { return static_cast<int>(RequestsTo("/api/playin/7/connect").size()); }
  // Counts matching lines since the start of the test, not since the last dial, so expected values
  // grow from step to step.
  int traceCount(std::string_view needle) {
    int n = 0;
    for (auto& line : strings::Split(kx::testing::Slurp(p2pTracePath()), "\n")) n += strings::Contains(line, needle);
    return n;
  }

  // Guards params, relayAnswer, webrtcErr and offers, which the fakes' callbacks share with the
  // test. The answers counter is changed outside the lock, by answerRelay alone.
  std::mutex mu;
  ConnectParams params;
  std::string relayAnswer;
  int answers = 0;
  Error webrtcErr = Errorf("%w: webrtc_timeout", ErrPeerDeclined());
  std::vector<WebRTCParams> offers;
  WebRTCOfferFunc prevOffer;
  net::InterfaceAddrsSource prevIfaces;
  kx::testing::FakeClock clock;
  LoopLink link;
  // Built from link, and joinAPI below from relay's port. Members are initialised in declaration
  // order, so each must stay after the one it uses.
  p2pSignalBusState bus{link.link(), &clock};
  velkapi::relay::testing::FakeJoinRelay relay;
  velkapi::relay::testing::JoinAPI joinAPI{srv, relay.port()};
};

// Covers the direct rung alone: the first dial has no other transport, and later ones get a relay
// that answers 500. Each dial therefore fails, and the trace shows whether the address was tried.
TEST_F(GuestLadderTest, DirectRungSkipsForeignPrivateAddressesAndRemembersRefusals) {
  // 10.99.0.5 lies in no network of this machine: skipped, and with no
  // other offer there is nothing to use.
  ConnectParams p;
  p.session_id = "sess_c1";
  p.direct = velkapi::DirectConnectParams{"10.99.0.5", 25565};
  setParams(p);
  auto c = connector();
  auto r = c->dial(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no available transport");
  EXPECT_EQ(traceCount("connect_direct_skip session=sess_c1 host_user=7 target=10.99.0.5 reason=foreign_private_ip"), 1);

  // A refusing address that is worth trying: tried, then skipped for 60 s.
  velkapi::relay::testing::RefusingPort refusing;
  // Loopback counts as worth trying without a matching network, so this address passes the check
  // that stopped 10.99.0.5.
  p.direct = velkapi::DirectConnectParams{"127.0.0.1", refusing.port()};
  p.relay = velkapi::RelayConnectParams{.session_id = "r-1"};
  setParams(p);
  joinAPI.Set(500, R"({"status":false,"message":"relay down"})");
  struct Step {
    Duration advance;
    int triesAfter;
  };
  // Advances add up: tries at 0 s, none at 59 s, and again at 61 s, once the 60 s memory has run
  // out. The expected count is the running total, hence 1, 1, 2.
  for (auto [advance, tries] : {Step{0s, 1}, Step{59s, 1}, Step{2s, 2}}) {
    clock.Advance(advance);
    EXPECT_FALSE(c->dial(Context::Background()));
    EXPECT_EQ(traceCount("connect_direct_try session=sess_c1"), tries) << "after " << advance.count();
  }
  // One skip in all, from the dial at 59 s.
  EXPECT_EQ(traceCount("reason=recent_failure"), 1);
  EXPECT_EQ(c->lastTransportKind(), "");
}

// Follows one connector through the life of a sticky relay: set by the first dial, reused, dropped
// on a 404, expired, and finally kept out of the ladder by an error other than "gone".
TEST_F(GuestLadderTest, RelayOnlyIsStickyAndA404FallsThroughToTheLadderInTheSameDial) {
  setParams(relayOnly("r-1"));
  auto c = connector();
  auto first = c->dial(Context::Background());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->transport, "relay");
  EXPECT_EQ(first->reason, "relay_only");
  EXPECT_EQ(first->sessionID, "r-1");
  EXPECT_EQ(first->connectSessionID, "sess_c1");
  EXPECT_EQ(first->serverName, "Friend World");
  EXPECT_DOUBLE_EQ(first->networkLimit, 8);
  EXPECT_EQ(connectCalls(), 1);
  // Every later connection within 10 minutes goes straight to the relay
  // and keeps the first cause.
  for (int i = 0; i < 3; ++i) {
    // The three steps reach 4, 8 and 12 minutes after the first dial. The last is past 10 minutes
    // and still sticky, so each use has to renew the window.
    clock.Advance(4min);
    auto again = c->dial(Context::Background());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reason, "sticky_relay_only");
  }
  EXPECT_EQ(connectCalls(), 1);
  // The relay forgot the session: the sticky one is dropped and the full
  // ladder runs at once.
  joinAPI.Queue({{404, R"({"status":false,"message":"session not found"})"}});
  // One 404 is queued and the sticky attempt uses it up. The ladder's own join then gets the
  // fake's normal reply, which is why this single dial succeeds.
  auto fell = c->dial(Context::Background());
  ASSERT_TRUE(fell) << fell.error().message();
  // No "sticky_" prefix: the session came from a new call to the connect API, as the count of 2
  // below confirms.
  EXPECT_EQ(fell->reason, "relay_only");
  EXPECT_EQ(connectCalls(), 2);
  EXPECT_EQ(traceCount("guest_dial_sticky_relay_fail"), 1);
  // After 10 quiet minutes the sticky relay has expired.
  clock.Advance(10min + 1s);
  EXPECT_FALSE(c->stickyRelay().ok);
  // The relay's own rejection of a sticky session that is not "gone" is
  // returned as it is.
  c->setStickyRelay("r-2", "relay_only");
  // A 500 does not mean that the session is gone, so the dial ends here. The connect count stays
  // at 2, which shows that no ladder followed.
  joinAPI.Queue({{500, R"({"status":false,"message":"boom"})"}});
  auto hard = c->dial(Context::Background());
  ASSERT_FALSE(hard);
  EXPECT_EQ(connectCalls(), 2);
}

// Each case fails WebRTC in its own way and checks three effects: the reason on the relay result
// or the error text, whether the failure is remembered, and how many offers were made.
TEST_F(GuestLadderTest, WebRTCRungFallsBackToTheRelayByItsFailureClass) {
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    Error webrtc;
    std::string relayHint;    // a Relay block in the parameters
    std::string hostAnswers;  // relay_ready id; "" = never answers
    std::string wantReason;   // of the relay result; "" = the dial fails
    std::string wantErr;
    bool remembered = false;  // the 45 s WebRTC memory is set
    size_t offers = 1;
  };
  // The class comes from the wrapped error and not from its text: the declined case also says
  // "webrtc_timeout" and still yields "peer_declined". A decline or an offline host is not
  // remembered, while a timeout or a broken channel is. The last case has the host answer with a
  // "sess_" id, which is refused as a connect session, not a relay one.
  std::vector<Case> cases = {
      {"TimeoutRemembered", {}, Errorf("context deadline exceeded"), "r-1", "", "webrtc_timeout", "", true},
      {"DeclineNotRemembered", {}, Errorf("%w: webrtc_timeout", ErrPeerDeclined()), "r-1", "", "peer_declined", "",
       false},
      {"ChannelFailureAsksTheHost", {}, Error("closed pipe"), "", "r-9", "datachannel_failed", "", true},
      {"OnlyRelayAllowed", {"relay"}, Error("unused"), "", "r-9", "webrtc_not_allowed", "", false, 0},
      {"HostOfflineWithoutHint", {}, Errorf("%w (%s)", ErrHostOffline(), "target_not_connected"), "", "", "",
       "host launcher is not connected to signaling (target_not_connected); relay fallback unavailable: host relay "
       "session unknown"},
      {"RelayReadyWithConnectSessionID", {}, Error("closed pipe"), "", "sess_abc", "",
       "webrtc direct failed: closed pipe; relay fallback unavailable: relay_ready returned p2p connect session id "
       "\"sess_abc\" instead of relay session id",
       true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectParams p = withP2P();
    if (!tc.relayHint.empty()) p.relay = velkapi::RelayConnectParams{.session_id = tc.relayHint};
    setParams(p);
    {
      std::lock_guard lk(mu);
      webrtcErr = tc.webrtc;
      offers.clear();
      relayAnswer.clear();
    }
    // Called after the block above has released mu, because answerRelay locks the same
    // non-recursive mutex.
    if (!tc.hostAnswers.empty()) answerRelay(tc.hostAnswers);
    // A new connector for each case; otherwise the WebRTC memory set by one case could suppress
    // the offer expected in the next.
    auto c = connector(tc.allowed);
    auto r = c->dial(Context::Background());
    if (tc.wantReason.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.wantErr);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->transport, "relay");
      EXPECT_EQ(r->reason, tc.wantReason);
      EXPECT_EQ(c->lastTransportKind(), "") << "setLast belongs to the caller";
    }
    EXPECT_EQ(c->webrtcRecentlyFailed(), tc.remembered);
    std::lock_guard lk(mu);
    ASSERT_EQ(offers.size(), tc.offers);
    if (tc.offers) {
      EXPECT_EQ(offers[0].RemotePeerID, "host_7");
      EXPECT_EQ(offers[0].RemoteUserID, kGuestHost);
      EXPECT_EQ(offers[0].SessionID, "sess_c1");
    }
  }
  // The host was asked for a relay with the class as the reason.
  auto asked = link.sent("p2p_relay_request");
  // Sent frames pile up over all cases. The first two had a relay hint and asked nothing, so the
  // first request belongs to the closed-pipe case.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0]["data"].value("reason", ""), "datachannel_failed");
}

// The connect timeout is clamped for this wait: 0 and 1000 ms become 5 s, 8000 ms stays 8 s, and
// 60000 ms is cut to 15 s.
TEST_F(GuestLadderTest, RelayReadyWaitsBetween5And15Seconds) {
  struct Case {
    std::int64_t timeoutMS;
    Duration want;
  };
  for (auto [ms, want] : {Case{0, 5s}, Case{1000, 5s}, Case{8000, 8s}, Case{60000, 15s}})
    EXPECT_EQ(relayReadyWait(ms), want) << ms;
  // A host that never answers: the request gives up after its 5 s.
  auto c = connector();
  // Measured on the steady clock, since nobody advances the fake one during the call. The upper
  // bound is wide so that a loaded machine does not fail the test.
  auto start = SteadyClock::now();
  auto r = c->requestRelayReady(Context::Background(), "webrtc_timeout", withP2P(1000));
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay_ready timeout");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 50s);
  // The trace names the clamped wait of 5 s, not the 1000 ms of the parameters.
  EXPECT_EQ(traceCount("connect_relay_ready_timeout session=sess_c1 host_user=7 wait=5s"), 1);
}

TEST_F(GuestLadderTest, RelayIdentityPrefersTheModesOwnProfile) {
  // The two profiles differ in both name and uuid, so the result shows which of them was taken.
  constexpr const char* kInfo =
      R"({"status":true,"user":{"login":"neo","official":{"id":1,"user_id":9,"uuid":"o-uuid","username":"Official"},)"
      R"("unofficial":{"id":2,"user_id":9,"uuid":"u-uuid","username":"Neo"}}})";
  srv.Reply("GET", "/api/profile", 200, kInfo);
  struct Case {
    std::string name, mode, username, uuid, ygName, ygID;
    RelayIdentity want;
  };
  // The mode is trimmed and lower-cased, and a blank one counts as "online". The session's own
  // data for the mode wins; where it is missing, velkapi takes the API's unofficial profile and
  // online the official one.
  std::vector<Case> cases = {
      {"OnlineFromSession", "online", "Steve", "uuid-steve", "", "", {"Steve", "uuid-steve", "online"}},
      {"BlankModeIsOnline", "", "Steve", "uuid-steve", "", "", {"Steve", "uuid-steve", "online"}},
      {"VelkapiSelectedProfile", " VelkAPI ", "Steve", "uuid-steve", "Yg", "yg-id", {"Yg", "yg-id", "velkapi"}},
      {"VelkapiAsksTheAPI", "velkapi", "Steve", "uuid-steve", "", "", {"Neo", "u-uuid", "velkapi"}},
      {"OnlineWithoutNameTakesOfficial", "online", "", "", "", "", {"Official", "o-uuid", "online"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A profile cached by an earlier case could otherwise answer in place of the session or the
    // API.
    velkapi::ClearProfileCache();
    velkapi::auth::Session s = SignedIn("tok-9");
    s.Username = tc.username;
    s.UUID = tc.uuid;
    s.YgSelectedProfileName = tc.ygName;
    s.YgSelectedProfileID = tc.ygID;
    StoreSession(s);
    auto got = relayIdentityDefault(tc.mode);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->username, tc.want.username);
    EXPECT_EQ(got->uuid, tc.want.uuid);
    EXPECT_EQ(got->mode, tc.want.mode);
  }
  // Nothing to go on: no name in the session and no token to ask with.
  velkapi::ClearProfileCache();
  // The profile route still answers 200 here, so the failure has to come from the session, which
  // has neither a name nor a token.
  StoreSession(velkapi::auth::Session{});
  auto none = relayIdentityDefault("online");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "empty minecraft identity");
}

// Runs without the fixture, so whatever it replaces for the whole process it must put back itself.
TEST(GuestLadder, SmallOperations) {
  struct IDCase {
    ConnectParams p;
    std::string want;
  };
  ConnectParams typed;
  typed.type = " Relay ";
  typed.session_id = " r-typed ";
  ConnectParams typedWithP2P = typed;
  typedWithP2P.p2p = velkapi::P2PConnectParams{};
  // A relay block's id is used after trimming. Without one, the outer session id serves when the
  // type is "relay" and no p2p block is present; with a p2p block the result is empty.
  for (auto& [p, want] : {IDCase{relayOnly(" r-1 "), "r-1"}, IDCase{typed, "r-typed"}, IDCase{typedWithP2P, ""},
                          IDCase{ConnectParams{}, ""}})
    EXPECT_EQ(resolveRelaySessionID(p), want);
  EXPECT_TRUE(isP2PConnectSessionID(" sess_1"));
  EXPECT_FALSE(isP2PConnectSessionID("r-sess_1"));

  struct ErrCase {
    std::optional<Error> err;
    std::string want;
  };
  // Sentinels are recognised with text before or after them. No error gives an empty class, and an
  // unknown one falls to "connect_failed".
  std::vector<ErrCase> errs = {
      {std::nullopt, ""},
      {Errorf("x: %w", ErrHostOffline()), "host_offline"},
      {Errorf("%w: 404", ErrRelaySessionGone()), "relay_session_gone"},
      {Errorf("%w: bad", ErrSignalRejected()), "signal_rejected"},
      {Errorf("dial: %w", ErrDeadlineExceeded()), "timeout"},
      {Error("refused"), "connect_failed"},
  };
  for (auto& [err, want] : errs) EXPECT_EQ(classifyDialError(err), want);

  auto prev = net::SetInterfaceAddrsSource([] {
    return Result<std::vector<net::InterfaceAddr>>(
        std::vector<net::InterfaceAddr>{{"eth0", "192.168.5.20", 24}, {"eth1", "fd00:1::2", 64}});
  });
  struct AddrCase {
    std::string addr;
    bool want;
  };
  for (auto [addr, want] : {AddrCase{"", false}, AddrCase{"192.168.5.77", true}, AddrCase{"192.168.6.1", false},
                            AddrCase{"10.0.0.1", false}, AddrCase{"172.20.0.1", false}, AddrCase{"fd00:1::9", true},
                            AddrCase{"fd00:2::9", false}, AddrCase{"169.254.1.1", false}, AddrCase{"127.0.0.1", true},
                            AddrCase{"203.0.113.9", true}, AddrCase{"friend.example", true}})
    EXPECT_EQ(directWorthTrying(addr), want) << addr;
  // With no interface list, a private address counts as foreign, even one that was accepted a
  // moment ago.
  net::SetInterfaceAddrsSource([] { return Result<std::vector<net::InterfaceAddr>>(Fail("no interfaces")); });
  EXPECT_FALSE(directWorthTrying("192.168.5.77"));
  net::SetInterfaceAddrsSource(prev);

  EXPECT_EQ(directDialTargets(Context::Background(), " 127.0.0.1 "), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(directDialTargets(Context::Background(), " ").empty());
  // The .invalid domain is reserved and never resolves. The name comes back unchanged, so there is
  // still a target to dial.
  EXPECT_EQ(directDialTargets(Context::Background(), "no-such-host.invalid"),
            std::vector<std::string>{"no-such-host.invalid"});

  kx::testing::EnvGuard env;
  ClientConnectOptions o;
  guestConnector c(o, nullptr, "friend", "");
  // The variable holds a comma-separated list whose entries are trimmed and compared without
  // regard to case.
  env.Set("KESTROVA_P2P_TRANSPORTS", " Relay , direct_ip");
  EXPECT_TRUE(c.transportAllowed("relay"));
  EXPECT_TRUE(c.transportAllowed("direct_ip"));
  EXPECT_FALSE(c.transportAllowed("webrtc_direct"));
  // A list in the options replaces the one in the environment: "relay" is still named there and is
  // refused all the same.
  c.opt.AllowedTransports = {"WEBRTC_DIRECT"};
  EXPECT_TRUE(c.transportAllowed("webrtc_direct"));
  EXPECT_FALSE(c.transportAllowed("relay"));
  c.opt.AllowedTransports = {};
  // With both lists empty there is no restriction.
  env.Set("KESTROVA_P2P_TRANSPORTS", "");
  EXPECT_TRUE(c.transportAllowed("webrtc_direct"));
}

}  // namespace
}  // namespace kx::p2p::session
