#pragma once
// Two peer connections of the WebRTC layer, each on a factory of its own
// (so one side's threads can be held still), joined over loopback.
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webrtc/webrtc.h"
#include "support/inbox.h"

namespace kx::p2p::testing {

// Values handed over from the stack's threads, waited for with a bound.
using kx::testing::Inbox;

struct ChannelPair {
  std::shared_ptr<webrtc::Factory> fa, fb;
  std::shared_ptr<webrtc::PeerConnection> a, b;
  std::shared_ptr<webrtc::DataChannel> ca, cb;  // cb: as b's stack announced it
};

std::shared_ptr<webrtc::Factory> LoopbackFactory();
// a offers a channel labelled label; returns once b has it (not yet open
// on either side unless waitOpen).
ChannelPair ConnectChannelPair(std::string_view label = "minecraft-data", bool waitOpen = true);
// Blocks until dc is open (false after 30 s).
bool WaitChannelOpen(webrtc::DataChannel& dc);

// Holds a factory's network thread until the returned promise is set:
// nothing reaches or leaves its peer connections meanwhile.
std::shared_ptr<std::promise<void>> HoldNetwork(webrtc::Factory& f);

}  // namespace kx::p2p::testing
