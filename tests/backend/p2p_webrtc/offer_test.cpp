// The offering side through the bus and the fake API socket, against a
// scripted host; the shared helpers as tables.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "backend/p2p/session/trace.h"
#include "core/io.h"
#include "negotiation_support.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using namespace p2p::testing;
using kx::testing::PythonServer;
using kx::testing::TempDir;

class OfferingSide : public TwoLaunchers {
 protected:

  // The attempt blocks until it connects or fails, so it runs on another thread while the test
  // plays the host. The parameters are copied into the task. The future's destructor waits for the
  // attempt, even when an assertion leaves the test early.
  std::future<Result<std::shared_ptr<WebRTCTunnel>>> start(WebRTCParams p) {
    return std::async(std::launch::async, [p] { return TryWebRTCClient(Context::Background(), p); });
  }

};

// A full exchange per envelope kind: the messages in their order and
// tags, the success signal, and bytes across the tunnel.
TEST_F(OfferingSide, EnvelopesMessagesAndSuccess) {
  // An empty envelope behaves like "p2p" and sends "join" before "peer_ready". " Session " behaves
  // like "session", so case and outer blanks do not matter. An empty connected signal means the
  // default, "direct_connected".
  struct Row {
    const char* envelope;
    const char* connected;
    bool join;
  } rows[] = {{"p2p", "", true}, {"", "", true}, {"session", "webrtc_connected", false}, {" Session ", "", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.envelope);
    auto gp = GuestParams(a);
    gp.SignalEnvelope = row.envelope;
    gp.ConnectedSignal = row.connected;
    gp.Attempt = "att0001";
    auto hp = HostParams(b);
    hp.SignalEnvelope = row.envelope;
    // The host listens before the guest starts, so the guest's first message is not missed.
    ScriptPeer host(hp);
    auto fut = start(gp);

    // This also checks the order: Expect("join") would swallow a "peer_ready" that came first, and
    // the next Expect would then time out.
    auto first = host.Expect(row.join ? "join" : "peer_ready");
    ASSERT_TRUE(first);
    EXPECT_EQ(attemptFromPayload(first->payload), "att0001");
    if (row.join) {
      auto ready = host.Expect("peer_ready");
      ASSERT_TRUE(ready);
      EXPECT_EQ(attemptFromPayload(ready->payload), "att0001");
    }
    auto offer = host.Expect("offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->payload["type"], "offer");
    EXPECT_EQ(attemptFromPayload(offer->payload), "att0001");
    EXPECT_EQ(offer->session_id, "sess1");
    std::string answer = host.Answer(*offer);
    host.Send("answer", withAttempt({{"type", "answer"}, {"sdp", answer}}, "att0001"));
    // Answer has already set the local description, so gathering is under way and the candidates
    // can be waited for here.
    host.SendCandidates("att0001");

    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().message();
    auto connected = host.Expect(row.connected[0] ? row.connected : "direct_connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(attemptFromPayload(connected->payload), "att0001");
    // No "join" anywhere for the session kind.
    for (const auto& m : host.seen()) EXPECT_TRUE(row.join || m.type != "join");

    auto ch = host.channels.Take();
    ASSERT_TRUE(ch);
    EXPECT_EQ((*ch)->Label(), "minecraft-data");
    // The host's end gets the same tunnel wrapper, so the four bytes pass through the tunnel code
    // on both sides.
    auto theirs = NewWebRTCTunnel(*ch);
    ASSERT_TRUE((*r)->Write("ping", 4));
    char buf[4];
    ASSERT_TRUE(theirs->Read(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
    (void)(*r)->Close();
  }
  // The trace file covers all four rows, so each text below must appear at least once, not once
  // per row. Texts ending in "len=" or "state=" stop there because the value can vary. GuestParams
  // sets neither a time limit nor servers, hence timeout=8s and ice=none.
  auto trace = TraceText();
  for (auto line : {"webrtc_client_start room=room1 session=sess1 peer=g_100_guest remote_peer=h_42_host "
                    "remote_user=42 attempt=att0001 timeout=8s ice=none",
                    "webrtc_client_join_ready_sent session=sess1 peer=g_100_guest to=h_42_host attempt=att0001",
                    "webrtc_client_offer_created session=sess1 peer=g_100_guest attempt=att0001 sdp_len=",
                    "webrtc_client_answer_recv session=sess1 peer=g_100_guest from=h_42_host attempt=att0001 sdp_len=",
                    "webrtc_client_ice_candidate_send session=sess1 peer=g_100_guest to=h_42_host attempt=att0001 typ=host len=",
                    "webrtc_client_ice_candidate_complete session=sess1 peer=g_100_guest attempt=att0001",
                    "webrtc_client_datachannel_open session=sess1 peer=g_100_guest attempt=att0001",
                    "webrtc_client_signaling_state session=sess1 peer=g_100_guest state=have-local-offer",
                    "webrtc_client_peer_connection_state session=sess1 peer=g_100_guest state=connected",
                    "webrtc_client_ice_connection_state session=sess1 peer=g_100_guest state=",
                    "webrtc_client_ice_gathering_state session=sess1 peer=g_100_guest state=complete"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
  // Descriptions and candidates appear only as lengths.
  EXPECT_EQ(trace.find("a=fingerprint"), std::string::npos);
  // The colon matters: event names such as webrtc_client_ice_candidate_send contain "candidate"
  // but not "candidate:".
  EXPECT_EQ(trace.find("candidate:"), std::string::npos);
}

// Candidates that come before the answer wait for it; a blank answer is
// ignored and a second answer traced and ignored.
TEST_F(OfferingSide, PendingCandidatesAndRepeatedAnswers) {
  auto gp = GuestParams(a);
  ScriptPeer host(HostParams(b));
  auto fut = start(gp);
  auto offer = host.Expect("offer");
  ASSERT_TRUE(offer);
  std::string attempt = attemptFromPayload(offer->payload);
  // GuestParams leaves Attempt unset, so the guest makes its own id, which the host must read from
  // the offer to tag its replies.
  EXPECT_TRUE(std::regex_match(attempt, std::regex("[0-9a-f]{12}")));
  std::string answer = host.Answer(*offer);
  // The host adds none of the guest's candidates: the channel can only
  // come up if the guest added the host's pending ones.
  auto cands = host.Candidates();
  // A candidate cannot be added before the remote description is set, so the guest has to hold
  // these until the real answer arrives.
  for (const auto& c : cands) host.Send("ice_candidate", candidatePayload(c, attempt));
  host.Send("answer", withAttempt({{"type", "answer"}, {"sdp", "  \r\n "}}, attempt));
  host.Send("answer", withAttempt({{"type", "answer"}, {"sdp", answer}}, attempt));
  host.Send("answer", withAttempt({{"type", "answer"}, {"sdp", answer}}, attempt));
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  auto trace = TraceText();
  // Every candidate was sent ahead of the answer, so each must have been buffered. The blank
  // answer leaves no "answer_recv" line, which is why exactly one is expected next.
  EXPECT_EQ(CountLines(trace, "buffered=true"), cands.size());
  EXPECT_EQ(CountLines(trace, "webrtc_client_answer_recv"), 1u);
  EXPECT_EQ(CountLines(trace, "webrtc_client_ice_candidate_pending_fail"), 0u);
  // The duplicate may race the channel's opening; if it arrived first it
  // was traced once.
  EXPECT_LE(CountLines(trace, "webrtc_client_answer_duplicate_ignored"), 1u);
  (void)(*r)->Close();
}

// Messages of another attempt are dropped; untagged ones are taken. (The
// bus drops other sessions and other peers before the attempt sees them;
// sameSession and isForPeer are tabled below.)
TEST_F(OfferingSide, AttemptFilter) {
  auto gp = GuestParams(a);
  gp.Attempt = "mine00000001";
  ScriptPeer host(HostParams(b));
  auto fut = start(gp);
  auto offer = host.Expect("offer");
  ASSERT_TRUE(offer);
  std::string answer = host.Answer(*offer);
  // Taken, these would end the attempt.
  host.Send("answer", withAttempt({{"type", "answer"}, {"sdp", "v=0\r\nbroken\r\n"}}, "other0000001"));
  // A failure report under a foreign tag must not end the attempt either.
  host.Send("direct_failed", withAttempt({{"reason", "x"}}, "other0000001"));
  // This answer and the candidates after it carry no tag and are the only usable ones the guest
  // gets, so a connection proves that untagged messages are taken.
  host.Send("answer", {{"type", "answer"}, {"sdp", answer}});
  host.SendCandidates("");
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  (void)(*r)->Close();
}

// How the attempt ends on the other side's word or the server's.
TEST_F(OfferingSide, RefusalsDeclinesAndTimeouts) {
  // The code target_not_connected means the host is offline, while another code counts as a
  // rejection by the server. A refusal without a reason reports "direct_failed" in its place, and
  // " nope " is trimmed. A signal_error whose code is blank is ignored, so that row runs into the
  // time limit.
  struct Row {
    const char* name;
    const char* type;
    SignalPayload payload;
    const char* text;  // empty: the attempt times out
    const char* cls;
  } rows[] = {
      {"offline", "signal_error", {{"code", "target_not_connected"}},
       "host launcher is not connected to signaling (target_not_connected)", "host_offline"},
      {"rejected", "signal_error", {{"code", "rate_limited"}}, "signaling rejected by server: rate_limited",
       "signal_rejected"},
      {"declined", "direct_failed", {{"reason", "webrtc_timeout"}},
       "peer reported direct connection failure: webrtc_timeout", "peer_declined"},
      {"left", "peer_left", {}, "peer reported direct connection failure: direct_failed", "peer_declined"},
      {"custom failure signal", "files_failed", {{"reason", " nope "}},
       "peer reported direct connection failure: nope", "peer_declined"},
      {"code-less signal_error ignored", "signal_error", {{"code", "  "}}, "", "webrtc_timeout"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto gp = GuestParams(a);
    // Keeps the row that has to time out short; the others end as soon as the refusal arrives.
    gp.TimeoutMS = 1500;
    // Only the custom row names its own failure signal. The others leave it empty and rely on the
    // built-in types.
    gp.FailureSignal = std::string(row.type) == "files_failed" ? "files_failed" : "";
    ScriptPeer host(HostParams(b));
    auto fut = start(gp);
    auto offer = host.Expect("offer");
    ASSERT_TRUE(offer);
    // The guest made its own id here, so the tag is read back from its offer.
    host.Send(row.type, withAttempt(row.payload, attemptFromPayload(offer->payload)));
    auto r = fut.get();
    ASSERT_FALSE(r);
    if (row.text[0]) {
      EXPECT_EQ(r.error().message(), row.text);
    }
    EXPECT_EQ(classifyWebRTCError(r.error()), row.cls);
    if (!row.text[0]) {
      // Timed out: the host is told why, tagged with the attempt.
      auto failed = host.Expect("direct_failed");
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->payload["reason"], "webrtc_timeout");
      EXPECT_EQ(attemptFromPayload(failed->payload), attemptFromPayload(offer->payload));
    }
  }
  // The server's refusal of a send to a user with no connection.
  auto gp = GuestParams(a);
  // The fake knows only users 100 and 42, so nobody can be connected as user 77. The class is
  // signal_rejected, not host_offline.
  gp.RemotePeerID = "h_77_host";
  gp.RemoteUserID = 77;
  auto r = TryWebRTCClient(Context::Background(), gp);
  ASSERT_FALSE(r);
  EXPECT_EQ(classifyWebRTCError(r.error()), "signal_rejected") << r.error().message();
  EXPECT_NE(TraceText().find("webrtc_client_signal_error session=sess1 peer=g_100_guest attempt="), std::string::npos);
}

TEST_F(OfferingSide, DefaultTimeLimitIsEightSeconds) {
  EXPECT_EQ(kWebRTCClientTimeout, std::chrono::seconds(8));
  auto gp = GuestParams(a);
  ScriptPeer host(HostParams(b));
  // The caller's own deadline ends it first; the trace shows the default.
  ScopedContext caller(Context::Background(), std::chrono::milliseconds(400));
  // Runs on the test's own thread, since the host has nothing to answer: 400 ms pass and the call
  // returns.
  auto r = TryWebRTCClient(caller.ctx(), gp);
  ASSERT_FALSE(r);
  EXPECT_EQ(classifyWebRTCError(r.error()), "webrtc_timeout");
  EXPECT_NE(TraceText().find("timeout=8s ice=none"), std::string::npos);
  // The report must go out although the caller's context has already expired. It waits in the
  // host's queue until it is read here.
  auto failed = host.Expect("direct_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["reason"], "webrtc_timeout");
}

// CRLF, a lone LF and a lone CR all end a line. Trailing blanks and tabs are cut, empty lines
// dropped, and each line left ends in CRLF. In the first row the empty second line goes, the two
// blanks before the lone CR go, and three lines remain. A tab inside a line stays.
TEST(WebRTCHelpers, NormalizeSDP) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"v=0\r\n\r\no=- 1 1 IN IP4 0.0.0.0  \rs=-\n", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"a\tb\t\n", "a\tb\r\n"},
      {" \r\n\t\n", ""},
      {"", ""},
      {"x", "x\r\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(normalizeSDP(r.in), r.out) << r.in;
  // A description that is blank, not a string or absent gives nullopt, never an empty string, so
  // callers need just one check.
  EXPECT_EQ(sdpFromPayload({{"sdp", " \r\n"}}), std::nullopt);
  EXPECT_EQ(sdpFromPayload({{"sdp", 5}}), std::nullopt);
  EXPECT_EQ(sdpFromPayload({}), std::nullopt);
  EXPECT_EQ(sdpFromPayload({{"sdp", "v=0\n"}}), "v=0\r\n");
}

// A relay key wins over a plain session key: r1 beats s1. A blank or non-string value is passed
// over and the next key is tried, so 12 gives way to " r3 ", which comes back trimmed. With
// nothing usable the result is empty.
TEST(WebRTCHelpers, RelaySessionIDFromPayload) {
  struct Row {
    SignalPayload p;
    std::string want;
  } rows[] = {
      {{{"relaySessionId", "  "}, {"session_id", "s1"}}, "s1"},
      {{{"relay_session_id", "r1"}, {"session_id", "s1"}}, "r1"},
      {{{"relay_session_id", 12}, {"relaySessionID", " r3 "}}, "r3"},
      {{{"sessionId", "s5"}}, "s5"},
      {{{"session_id", true}}, ""},
      {{}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(relaySessionIDFromPayload(r.p), r.want) << json::Value(r.p).dump();
}

// The known errors are recognised by identity, even through two layers of wrapping, and before the
// text is looked at: a declined error that mentions "webrtc_timeout" stays peer_declined. After
// that, timeout or deadline wording is matched without regard to case. What is left counts as
// datachannel_failed, and no error gives an empty class.
TEST(WebRTCHelpers, ClassifyWebRTCError) {
  struct Row {
    std::optional<Error> err;
    std::string want;
  } rows[] = {
      {std::nullopt, ""},
      {Error("read TIMEOUT on channel"), "webrtc_timeout"},
      {Error("context deadline exceeded"), "webrtc_timeout"},
      {Errorf("%w: %s", ErrPeerDeclined(), "webrtc_timeout"), "peer_declined"},
      {Errorf("wrapped: %w", Errorf("%w (x)", ErrHostOffline())), "host_offline"},
      {Errorf("%w: x", ErrSignalRejected()), "signal_rejected"},
      {Error("io: read/write on closed pipe"), "datachannel_failed"},
      // Identity, never text.
      {Error("peer reported direct connection failure: x"), "datachannel_failed"},
  };
  for (const auto& r : rows) EXPECT_EQ(classifyWebRTCError(r.err), r.want) << (r.err ? r.err->message() : "none");
}

TEST(WebRTCHelpers, AttemptIDsAndFilters) {
  auto a = newAttemptID(), b = newAttemptID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);

  struct SessionRow {
    std::string a, b;
    bool same;
  } sessions[] = {{"", "x", true}, {" x ", "x", true}, {"x", " ", true}, {"x", "y", false}};
  // A blank id on either side matches any session; two ids that are both set must be equal after
  // trimming.
  for (const auto& r : sessions) EXPECT_EQ(sameSession(r.a, r.b), r.same) << r.a << "|" << r.b;

  struct PeerRow {
    std::string own, to;
    bool forUs;
  } peers[] = {{"p1", "", true}, {"p1", " p1 ", true}, {" p1", "p1", true}, {"p1", "p2", false}};
  // An empty addressee means the message is for everyone. Blanks around either id are ignored.
  for (const auto& r : peers) {
    velkapi::SignalingMessage m;
    m.to_peer_id = r.to;
    EXPECT_EQ(isForPeer(r.own, m), r.forUs) << r.own << "|" << r.to;
  }

  // The null usernameFragment must read as unset, and the attempt tag is no part of the candidate.
  auto c = candidateFromPayload({{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
                                 {"sdpMid", "0"},
                                 {"sdpMLineIndex", 0},
                                 {"usernameFragment", nullptr},
                                 {"attempt", "x"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sdpMid, "0");
  EXPECT_FALSE(c->usernameFragment);
  EXPECT_FALSE(candidateFromPayload({{"candidate", "  "}}));
  EXPECT_FALSE(candidateFromPayload({{"candidate", 3}}));
  // Four fields, because the unset usernameFragment is still written, as null. candidatePayload
  // then adds the attempt as a fifth.
  EXPECT_EQ(mustPayload(*c).size(), 4u);
  EXPECT_EQ(json::Value(candidatePayload(*c, "att")).dump(),
            R"({"attempt":"att","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})");

  // Three servers go in and two come out. In the first, the blank URL is dropped and "STUN:A:3478"
  // is a duplicate of the trimmed "stun:a:3478" when case is ignored. The second has no URL left
  // and goes, credentials and all.
  auto cfg = toWebRTCConfig({{{" stun:a:3478 ", "", "STUN:A:3478"}, "", ""},
                             {{""}, "u", "p"},
                             {{"turn:t:3478?transport=udp"}, "user", "pass"}});
  ASSERT_EQ(cfg.ICEServers.size(), 2u);
  EXPECT_EQ(cfg.ICEServers[0].URLs, std::vector<std::string>{"stun:a:3478"});
  EXPECT_EQ(cfg.ICEServers[1].Username, "user");
  EXPECT_EQ(cfg.ICEServers[1].Credential, "pass");
}

}  // namespace
}  // namespace kx::p2p::session
