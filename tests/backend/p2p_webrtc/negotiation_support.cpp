/*
 * Builds matching guest and host parameters and plays one side of a negotiation by hand.
 * ScriptPeer opens a signalling client on its launcher's bus and a loopback peer connection. The
 * test then pulls messages with Expect, turns them into descriptions with Answer, Offer or
 * TakeAnswer, and sends the results itself. Candidates can be fetched only after Answer or Offer,
 * because setting the local description is what starts gathering.
 */
#include "negotiation_support.h"

#include <gtest/gtest.h>

#include "backend/p2p/session/trace.h"
#include "core/strings.h"
#include "support/tempdir.h"

namespace kx::p2p::testing {

using namespace session;

WebRTCParams GuestParams(LauncherLink& a) {
  WebRTCParams p;
  p.RoomID = "room1";
  p.SessionID = "sess1";
  p.PeerID = "g_100_guest";
  p.RemotePeerID = "h_42_host";
  p.RemoteUserID = kUserB;
  p.SignalingURL = "https://api.example";
  p.Token = "tokA-signal";
  p.Bus = &a.bus();
  return p;
}

WebRTCParams HostParams(LauncherLink& b) {
  WebRTCParams p;
  p.RoomID = "room1";
  p.SessionID = "sess1";
  p.PeerID = "h_42_host";
  p.RemotePeerID = "g_100_guest";
  p.RemoteUserID = kUserA;
  p.SignalingURL = "https://api.example";
  p.Token = "tokB-signal";
  p.Bus = &b.bus();
  return p;
}

ScriptPeer::ScriptPeer(const WebRTCParams& own) : own_(own) {
  client = newWebRTCSignalingClient(own);
  EXPECT_TRUE(client->Open(Context::Background()));
  factory = LoopbackFactory();
  pc = *factory->NewPeerConnection({});
  cands_ = std::make_shared<Inbox<std::optional<webrtc::ICECandidateInit>>>();
  // The callback holds its own reference to the queue, not this, so a late candidate still has
  // somewhere to go.
  pc->OnICECandidate([c = cands_](const std::optional<webrtc::ICECandidateInit>& x) { c->Put(x); });
  pc->OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> dc) { channels.Put(std::move(dc)); });
}

ScriptPeer::~ScriptPeer() {
  client->Close();
  pc->Close();
}

std::optional<ReceivedSignal> ScriptPeer::Expect(std::string_view type, std::chrono::seconds wait) {
  // One deadline covers the whole loop, so messages of other types do not extend the wait. They
  // are consumed too: a type passed over here can be found only in seen(), not by a later Expect.
  ScopedContext ctx(Context::Background(), wait);
  for (;;) {
    auto m = client->Incoming.Receive(ctx.ctx());
    if (!m) return std::nullopt;
    seen_.push_back(*m);
    if (strings::TrimSpaceView(m->type) == type) return *m;
  }
}

void ScriptPeer::Send(std::string_view type, SignalPayload payload, std::string session) {
  velkapi::SignalingMessage m;
  m.type = std::string(type);
  m.session_id = std::move(session);
  m.to_peer_id = own_.RemotePeerID;
  m.payload = std::move(payload);
  EXPECT_TRUE(client->Send(Context::Background(), std::move(m)));
}

std::string ScriptPeer::Answer(const ReceivedSignal& offer) {
  auto sdp = sdpFromPayload(offer.payload);
  EXPECT_TRUE(sdp);
  EXPECT_TRUE(pc->SetRemoteDescription({"offer", sdp.value_or("")}));
  auto a = pc->CreateAnswer();
  EXPECT_TRUE(a);
  EXPECT_TRUE(pc->SetLocalDescription(*a));
  return a->SDP;
}

std::string ScriptPeer::Offer(std::string_view label) {
  // The channel must exist before CreateOffer, or the offer would have no data section to
  // negotiate.
  offered = *pc->CreateDataChannel(label);
  auto o = pc->CreateOffer();
  EXPECT_TRUE(o);
  EXPECT_TRUE(pc->SetLocalDescription(*o));
  return o->SDP;
}

void ScriptPeer::TakeAnswer(const ReceivedSignal& answer) {
  auto sdp = sdpFromPayload(answer.payload);
  EXPECT_TRUE(sdp);
  EXPECT_TRUE(pc->SetRemoteDescription({"answer", sdp.value_or("")}));
}

std::vector<webrtc::ICECandidateInit> ScriptPeer::Candidates() {
  std::vector<webrtc::ICECandidateInit> out;
  for (;;) {
    // An empty candidate marks the end of gathering. The queue is drained here, so a second call
    // has nothing left to collect.
    auto c = cands_->Take();
    if (!c || !*c) break;
    out.push_back(**c);
  }
  EXPECT_FALSE(out.empty());
  return out;
}

void ScriptPeer::SendCandidates(std::string_view attempt) {
  for (const auto& c : Candidates()) Send("ice_candidate", candidatePayload(c, attempt));
}

std::string TraceText() { return kx::testing::Slurp(p2pTracePath()); }

// Counts lines, not hits: a line that holds the needle twice counts once.
size_t CountLines(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (auto& line : strings::Split(text, "\n"))
    if (strings::Contains(line, needle)) ++n;
  return n;
}

}  // namespace kx::p2p::testing
