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

#include "core/task.h"
#include "platform/webrtc/webrtc.h"
#include "support/inbox.h"

namespace kx::p2p::testing {

// Values handed over from the stack's threads, waited for with a bound.
using kx::testing::Inbox;

// A task group the stack's callbacks start work in, stopped (every task
// joined) when its holder goes: no thread of a test outlives it holding a
// peer connection, to release it while the process is already exiting.
struct OwnedTasks {
  std::shared_ptr<TaskGroup> group = std::make_shared<TaskGroup>();
  OwnedTasks() = default;
  OwnedTasks(OwnedTasks&&) = default;
  OwnedTasks& operator=(OwnedTasks&&) = default;
  ~OwnedTasks() {
    if (group) group->Stop();
  }
};

struct ChannelPair {
  std::shared_ptr<webrtc::Factory> fa, fb;
  std::shared_ptr<webrtc::PeerConnection> a, b;
  std::shared_ptr<webrtc::DataChannel> ca, cb;  // cb: as b's stack announced it
  // Last, so destroyed first: candidate adds end before the peers go.
  OwnedTasks adds;
};

// Hands each candidate from gathers to to as its JSON text, as it would go
// on the wire. The add waits for the other side's stack, so it runs in a
// task of adds, off the signalling thread the candidate arrives on.
void CrossCandidates(webrtc::PeerConnection& from, const std::shared_ptr<webrtc::PeerConnection>& to,
                     const OwnedTasks& adds);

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
