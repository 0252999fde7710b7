#pragma once
// A clock that moves only when the test says so. Sleepers wake when
// Advance() passes their wake time or their context ends.
#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace kx::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() const override;
  SteadyClock::time_point SteadyNow() const override;
  Status Sleep(const Context& ctx, Duration d) const override;

  void Advance(Duration d);
  void Set(WallTime t);
  // Blocks (real time, up to a limit) until n sleepers are waiting: lets a
  // test advance only once a background task has reached its sleep.
  bool WaitForSleepers(int n, Duration limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration offset_{0};
  WallTime start_;
  SteadyClock::time_point steadyStart_;
  mutable int sleepers_ = 0;
};

}  // namespace kx::testing
