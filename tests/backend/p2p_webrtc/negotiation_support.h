#pragma once
// A scripted other side for negotiation tests: a signalling client on its
// own launcher's bus and a peer connection of the layer that the test
// drives message by message.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/p2p/session/trace.h"
#include "backend/p2p/session/webrtc_answer.h"
#include "channel_pair.h"
#include "signal_fake.h"
#include "support/tempdir.h"

namespace kx::p2p::testing {

using session::ReceivedSignal;
using session::SignalPayload;
using session::WebRTCParams;

// Both launchers' views of one conversation in room "room1", session
// "sess1": the guest is user A, the host user B.
WebRTCParams GuestParams(LauncherLink& a);
WebRTCParams HostParams(LauncherLink& b);

class ScriptPeer {
 public:
  // own: this side's parameters (its bus, peer id, remote peer).
  explicit ScriptPeer(const WebRTCParams& own);
  ~ScriptPeer();

  // The next message of the type; others are kept in seen().
  std::optional<ReceivedSignal> Expect(std::string_view type, std::chrono::seconds wait = std::chrono::seconds(30));
  void Send(std::string_view type, SignalPayload payload, std::string session = "");
  // Takes an offer, answers it locally, returns the answer's SDP.
  std::string Answer(const ReceivedSignal& offer);
  // Makes an offer (with a channel of label) locally, returns its SDP.
  std::string Offer(std::string_view label = "minecraft-data");
  void TakeAnswer(const ReceivedSignal& answer);
  // This side's candidates, once gathering is complete.
  std::vector<webrtc::ICECandidateInit> Candidates();
  void SendCandidates(std::string_view attempt);
  std::vector<ReceivedSignal> seen() const { return seen_; }

  std::shared_ptr<session::SignalingClient> client;
  std::shared_ptr<webrtc::Factory> factory;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> offered;  // from Offer
  Inbox<std::shared_ptr<webrtc::DataChannel>> channels;

 private:
  WebRTCParams own_;
  std::shared_ptr<Inbox<std::optional<webrtc::ICECandidateInit>>> cands_;
  std::vector<ReceivedSignal> seen_;
};

// Two launchers on the fake API socket (user A and user B, each with its
// own bus), loopback allowed for the process's factory, the trace in the
// test's own folder.
template <class Base>
class TwoLaunchersOf : public Base {
 protected:
  static void SetUpTestSuite() {
    fake = StartSignalFake().release();
    webrtc::FactoryOptions o;
    o.AllowLoopback = true;
    webrtc::SetDefaultFactoryOptions(o);
  }
  static void TearDownTestSuite() { delete fake; }
  void SetUp() override { session::SetP2PTraceOptions({tmp / "bin/kestrova", nullptr}); }
  void TearDown() override { session::SetP2PTraceOptions({}); }

  static inline kx::testing::PythonServer* fake;
  kx::testing::TempDir tmp;
  LauncherLink a{fake->port(), "tokA"}, b{fake->port(), "tokB"};
};
using TwoLaunchers = TwoLaunchersOf<::testing::Test>;

// The text of this test's trace file.
std::string TraceText();
size_t CountLines(const std::string& text, std::string_view needle);

}  // namespace kx::p2p::testing
