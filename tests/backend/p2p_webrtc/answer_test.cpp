// The answering side through the bus and the fake API socket, against a
// scripted guest, and both of our sides against each other.
#include <gtest/gtest.h>

#include <future>

#include "backend/p2p/session/trace.h"
#include "core/strings.h"
#include "negotiation_support.h"
#include "platform/webrtc/native.h"
#include "support/shared_ws_exit.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using namespace p2p::testing;
using kx::testing::PythonServer;
using kx::testing::TempDir;

class AnsweringSide : public TwoLaunchers {
 protected:

  std::future<Result<std::shared_ptr<WebRTCTunnel>>> start(WebRTCParams p) {
    return std::async(std::launch::async, [p] { return AcceptWebRTCHostPeer(Context::Background(), p); });
  }
  // The guest script offers once the host has announced itself.
  std::string offerAfterReady(ScriptPeer& guest, SignalPayload extra = {}, std::string_view label = "minecraft-data") {
    EXPECT_TRUE(guest.Expect("host_ready"));
    std::string sdp = guest.Offer(label);
    extra["type"] = "offer";
    extra["sdp"] = sdp;
    guest.Send("offer", extra);
    return sdp;
  }

};

// Early candidates (the newest 64 of 70), an offer without an attempt tag,
// a relay request after the offer, tagged and untagged candidates.
TEST_F(AnsweringSide, EarlyCandidatesUntaggedOfferAndLateRelayRequest) {
  ScriptPeer guest(GuestParams(a));
  auto fut = start(HostParams(b));
  ASSERT_TRUE(guest.Expect("host_ready"));
  // 70 candidates of distinct lengths (the trace keeps only the length);
  // they name a documentation address, so adding them harms nothing.
  for (int i = 0; i < 70; ++i) {
    std::string line = "candidate:9 1 udp 1 192.0.2.1 " + std::to_string(1000 + i) + " typ host" + std::string(i, 'x');
    guest.Send("ice_candidate", {{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
  }
  std::string sdp = guest.Offer();
  guest.Send("offer", {{"type", "offer"}, {"sdp", sdp}});
  guest.Send("relay_requested", {{"reason", "late"}});
  auto answer = guest.Expect("answer");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->payload.contains("attempt"));
  guest.TakeAnswer(*answer);
  auto cands = guest.Candidates();
  for (size_t i = 0; i < cands.size(); ++i) {
    guest.Send("ice_candidate", candidatePayload(cands[i], i % 2 ? "tagged000001" : ""));
  }
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  auto connected = guest.Expect("direct_connected");
  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->payload.contains("attempt"));
  for (const auto& m : guest.seen()) EXPECT_NE(m.type, "relay_failed");

  auto trace = TraceText();
  // The early ones reach the negotiation first, in order, and only the
  // newest 64: lengths 43 + i for i = 6 ... 69.
  std::vector<int> lens;
  for (auto& line : strings::Split(trace, "\n")) {
    if (!strings::Contains(line, "webrtc_host_ice_candidate_recv")) continue;
    lens.push_back(std::stoi(line.substr(line.find("len=") + 4)));
  }
  ASSERT_GE(lens.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(lens[i], 49 + i) << i;
  EXPECT_EQ(CountLines(trace, "webrtc_host_relay_requested_recv"), 0u);
  (void)(*r)->Close();
}

TEST_F(AnsweringSide, RelayRequestBeforeTheOffer) {
  ScriptPeer guest(GuestParams(a));
  auto fut = start(HostParams(b));
  ASSERT_TRUE(guest.Expect("host_ready"));
  guest.Send("relay_requested", {{"reason", " no udp "}});
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay fallback is not configured");
  auto failed = guest.Expect("relay_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["error"], "relay fallback is not configured");
  EXPECT_NE(TraceText().find("webrtc_host_relay_requested_recv session=sess1 peer=h_42_host from=g_100_guest reason=no udp"),
            std::string::npos);
}

TEST_F(AnsweringSide, NoOfferInTime) {
  EXPECT_EQ(kWebRTCHostTimeout, std::chrono::seconds(15));
  ScriptPeer guest(GuestParams(a));
  auto hp = HostParams(b);
  hp.TimeoutMS = 300;
  auto r = AcceptWebRTCHostPeer(Context::Background(), hp);
  ASSERT_FALSE(r);
  EXPECT_EQ(classifyWebRTCError(r.error()), "webrtc_timeout");
  auto failed = guest.Expect("direct_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::Value(failed->payload).dump(), R"({"reason":"webrtc_timeout"})");
  auto trace = TraceText();
  EXPECT_NE(trace.find("webrtc_host_start room=room1 session=sess1 peer=h_42_host remote_peer=g_100_guest "
                       "remote_user=100 timeout=300ms ice=none"),
            std::string::npos);
  EXPECT_NE(trace.find("webrtc_host_timeout session=sess1 peer=h_42_host err=context deadline exceeded"),
            std::string::npos);

  // With no limit given the default applies: the caller's shorter one wins.
  hp.TimeoutMS = 0;
  ScopedContext caller(Context::Background(), std::chrono::milliseconds(200));
  ASSERT_FALSE(AcceptWebRTCHostPeer(caller.ctx(), hp));
  EXPECT_NE(TraceText().find("timeout=15s"), std::string::npos);
}

// Refusals while waiting for the offer and declines during the attempt.
TEST_F(AnsweringSide, RefusalsAndDeclines) {
  struct Row {
    const char* name;
    bool afterOffer;
    const char* type;
    SignalPayload payload;
    const char* text;
    const char* cls;
  } rows[] = {
      {"offline before", false, "signal_error", {{"code", "target_not_connected"}},
       "host launcher is not connected to signaling (target_not_connected)", "host_offline"},
      {"rejected during", true, "signal_error", {{"code", "forbidden"}}, "signaling rejected by server: forbidden",
       "signal_rejected"},
      {"declined during", true, "direct_failed", {{"reason", "webrtc_timeout"}},
       "peer reported direct connection failure: webrtc_timeout", "peer_declined"},
      {"left during", true, "peer_left", {}, "peer reported direct connection failure: direct_failed", "peer_declined"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptPeer guest(GuestParams(a));
    auto fut = start(HostParams(b));
    if (row.afterOffer) {
      offerAfterReady(guest, {{"attempt", "att000000077"}});
      ASSERT_TRUE(guest.Expect("answer"));
    } else {
      ASSERT_TRUE(guest.Expect("host_ready"));
    }
    guest.Send(row.type, withAttempt(row.payload, row.afterOffer ? "att000000077" : ""));
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.text);
    EXPECT_EQ(classifyWebRTCError(r.error()), row.cls);
  }
  auto trace = TraceText();
  EXPECT_NE(trace.find("webrtc_host_signal_error session=sess1 peer=h_42_host code=target_not_connected"),
            std::string::npos);
  EXPECT_NE(trace.find("webrtc_host_signal_error session=sess1 peer=h_42_host attempt=att000000077 code=forbidden"),
            std::string::npos);
  EXPECT_NE(trace.find("webrtc_host_peer_declined session=sess1 peer=h_42_host attempt=att000000077 reason=webrtc_timeout"),
            std::string::npos);
}

// Channels other than the expected one are closed, "voice-udp" too when
// no voice ports were given; a repeated offer is traced and ignored.
TEST_F(AnsweringSide, ForeignChannelsAndRepeatedOffer) {
  ScriptPeer guest(GuestParams(a));
  auto fut = start(HostParams(b));
  ASSERT_TRUE(guest.Expect("host_ready"));
  auto other = *guest.pc->CreateDataChannel("other-label");
  auto voice = *guest.pc->CreateDataChannel("voice-udp");
  std::string sdp = guest.Offer();
  SignalPayload offer = {{"type", "offer"}, {"sdp", sdp}, {"attempt", "att000000088"}};
  guest.Send("offer", offer);
  auto answer = guest.Expect("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(attemptFromPayload(answer->payload), "att000000088");
  guest.Send("offer", offer);
  guest.TakeAnswer(*answer);
  guest.SendCandidates("att000000088");
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  for (auto* dc : {other.get(), voice.get()}) {
    Inbox<bool> closed;
    dc->OnClose([&] { closed.Put(true); });
    if (dc->ReadyState() != "closed") {
      EXPECT_TRUE(closed.Take()) << dc->Label() << " stayed open";
    }
    dc->OnClose(nullptr);
  }
  EXPECT_TRUE(WaitChannelOpen(*guest.offered));
  auto theirs = NewWebRTCTunnel(guest.offered);
  ASSERT_TRUE((*r)->Write("pong", 4));
  char buf[4];
  ASSERT_TRUE(theirs->Read(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_NE(TraceText().find("webrtc_host_datachannel_recv session=sess1 peer=h_42_host attempt=att000000088 "
                             "label=minecraft-data"),
            std::string::npos);
  (void)(*r)->Close();
}

// The forwarder never waits on a full inbox: with the negotiation held
// up, messages past 128 are dropped and traced, and the attempt goes on.
TEST_F(AnsweringSide, FullInboxIsTracedAndTheAttemptGoesOn) {
  ScriptPeer guest(GuestParams(a));
  // The hold below eats into the attempt's time: on a loaded machine the
  // connection after it came past the usual limit.
  auto hp = HostParams(b);
  hp.TimeoutMS = 60000;
  auto fut = start(hp);
  ASSERT_TRUE(guest.Expect("host_ready"));
  std::string sdp = guest.Offer();
  // The host's stack (the process's default factory) is held, so the
  // negotiation stops at its first call into it.
  auto hostFactory = *webrtc::DefaultFactory();
  auto release = std::make_shared<std::promise<void>>();
  webrtc::SignalingThread(*hostFactory)->PostTask([f = release->get_future().share()] { f.wait(); });
  guest.Send("offer", {{"type", "offer"}, {"sdp", sdp}, {"attempt", "att000000099"}});
  for (int i = 0; i < 200; ++i) guest.Send("noise", {{"attempt", "att000000099"}, {"i", i}});
  // The forwarder has dropped what did not fit once it traced so.
  bool full = false;
  auto until = SteadyClock::now() + std::chrono::seconds(30);
  while (!full && SteadyClock::now() < until) {
    full = TraceText().find("webrtc_host_inbox_full session=sess1 peer=h_42_host type=noise") != std::string::npos;
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  release->set_value();
  ASSERT_TRUE(full);
  auto answer = guest.Expect("answer");
  ASSERT_TRUE(answer);
  guest.TakeAnswer(*answer);
  guest.SendCandidates("att000000099");
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  (void)(*r)->Close();
}

TEST_F(AnsweringSide, ClosedInboxAndOfferWithoutSDP) {
  auto hp = HostParams(b);
  auto client = newWebRTCSignalingClient(hp);
  ASSERT_TRUE(client->Open(Context::Background()));
  ScriptPeer guest(GuestParams(a));
  velkapi::SignalingMessage offer;
  offer.type = "offer";
  offer.from_peer_id = "g_100_guest";
  offer.payload = {{"type", "offer"}, {"sdp", " "}};
  SignalInbox inbox;
  auto r = negotiateHostAttempt(Context::Background(), client, inbox, hp, offer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "offer without sdp");
  EXPECT_NE(TraceText().find("webrtc_host_offer_missing_sdp session=sess1 peer=h_42_host from=g_100_guest"),
            std::string::npos);

  offer.payload["sdp"] = guest.Offer();
  inbox.Close();
  r = negotiateHostAttempt(Context::Background(), client, inbox, hp, offer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInboxClosed()));
  // The answer went out before the inbox was read.
  EXPECT_TRUE(guest.Expect("answer"));
  client->Close();
}

// Our two sides, as pack file sync runs them.
TEST_F(AnsweringSide, FileSyncChannelBetweenOurTwoSides) {
  auto gp = GuestParams(a), hp = HostParams(b);
  for (auto* p : {&gp, &hp}) {
    p->SignalEnvelope = "session";
    p->DataChannelLabel = "files-data";
    p->ConnectedSignal = "webrtc_connected";
    p->FailureSignal = "webrtc_failed";
  }
  auto host = start(hp);
  auto guest = TryWebRTCClient(Context::Background(), gp);
  auto hr = host.get();
  ASSERT_TRUE(guest) << guest.error().message();
  ASSERT_TRUE(hr) << hr.error().message();
  EXPECT_EQ((*hr)->Channel()->Label(), "files-data");
  std::string up(1 << 20, 'u'), down(1 << 20, 'd');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 13 % 256);
  std::thread w([&] { EXPECT_TRUE((*guest)->Write(up.data(), up.size())); });
  std::string got(up.size(), '\0');
  size_t n = 0;
  while (n < got.size()) {
    auto r = (*hr)->Read(got.data() + n, got.size() - n);
    ASSERT_TRUE(r);
    n += *r;
  }
  w.join();
  EXPECT_TRUE(got == up);
  ASSERT_TRUE((*hr)->Write(down.data(), down.size()));
  std::string back(down.size(), '\0');
  n = 0;
  while (n < back.size()) n += *(*guest)->Read(back.data() + n, back.size() - n);
  EXPECT_TRUE(back == down);
  auto trace = TraceText();
  // Both sides announce success with the file-sync word.
  EXPECT_EQ(CountLines(trace, "signal_send type=webrtc_connected"), 2u);
  EXPECT_EQ(CountLines(trace, "type=join"), 0u);
  EXPECT_NE(trace.find("webrtc_host_datachannel_open"), std::string::npos);
  EXPECT_NE(trace.find("webrtc_client_datachannel_open"), std::string::npos);
  (void)(*guest)->Close();
  (void)(*hr)->Close();
}

}  // namespace
}  // namespace kx::p2p::session
