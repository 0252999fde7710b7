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

namespace kx::p2p::testing {

template <class T>
class Inbox {
 public:
  void Put(T v) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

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
