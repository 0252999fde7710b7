#pragma once
// Waits for a condition the test cannot be told of by an event: polls it
// until it holds or the limit (a bound for a hung test, far above any
// expected wait) passes, then answers it once more.
#include <chrono>
#include <functional>
#include <thread>

namespace kx::testing {

inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace kx::testing
