#pragma once
// One process-wide value that start-up (or a test) installs and the launch
// reads: replaced whole under a lock, read as a copy.
#include <mutex>
#include <utility>

namespace kx::mine {

template <class T>
class installedSlot {
 public:
  // Installs v and returns the value it replaced.
  T swap(T v) {
    std::lock_guard lock(mu_);
    std::swap(value_, v);
    return v;
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace kx::mine
