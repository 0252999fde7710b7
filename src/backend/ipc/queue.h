#pragma once
// The bounded queue of encoded messages in front of a writer.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"

namespace kx::ipc::detail {

class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : cap_(capacity) {}

  // Waits up to wait for room; false when none came or the queue closed.
  bool Push(std::string item, Duration wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return closed_ || q_.size() < cap_; }) || closed_) return false;
    q_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  enum class Woke { Item, Tick, Stopped };
  // Waits for an item (taken into out), for the time until, or for stop()
  // to hold (checked under the queue's lock; wake with Wake()).
  Woke Pop(std::string& out, SteadyClock::time_point until, const std::function<bool()>& stop) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_ || stop()) return Woke::Stopped;
      if (!q_.empty()) {
        out = std::move(q_.front());
        q_.pop_front();
        cv_.notify_all();
        return Woke::Item;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
        if (closed_ || stop()) return Woke::Stopped;
        if (q_.empty()) return Woke::Tick;
      }
    }
  }

  // Wakes waiters to look at their stop condition again.
  void Wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  // Ends the queue: pushes fail and poppers stop; items are dropped.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    cv_.notify_all();
  }
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::size_t cap_;
  bool closed_ = false;
};

}  // namespace kx::ipc::detail
