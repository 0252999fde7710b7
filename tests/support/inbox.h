#pragma once
// Values handed from other threads to a test, in order, waited for with a
// bound (never a fixed sleep).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kx::testing {

template <class T>
class Inbox {
 public:
  void Put(T v) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Waits for an item that passes pred, dropping the ones before it.
  std::optional<T> TakeIf(const std::function<bool(const T&)>& pred,
                          std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (!q_.empty()) {
        T v = std::move(q_.front());
        q_.pop_front();
        if (pred(v)) return v;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && q_.empty()) return std::nullopt;
    }
  }
  std::optional<T> Take(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    return TakeIf([](const T&) { return true; }, wait);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

}  // namespace kx::testing
