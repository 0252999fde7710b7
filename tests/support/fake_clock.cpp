/*
 * Derives both clocks from one offset, so Advance and Set move wall and steady time together. cv_
 * serves sleepers waiting for time and WaitForSleepers waiting for them.
 */
#include "support/fake_clock.h"

namespace kx::testing {

FakeClock::FakeClock(WallTime start) : start_(start), steadyStart_(SteadyClock::time_point(std::chrono::hours(1000))) {}

WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return start_ + std::chrono::duration_cast<WallClock::duration>(offset_);
}

SteadyClock::time_point FakeClock::SteadyNow() const {
  std::lock_guard lk(mu_);
  return steadyStart_ + offset_;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) const {
  // The callback takes mu_, so it is registered and reset with the lock released.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  // With offset_ at 10s and d of 5s, wake is 15s; a d of zero returns without waiting.
  Duration wake = offset_ + d;
  ++sleepers_;
  // Tells WaitForSleepers of the new count.
  cv_.notify_all();
  cv_.wait(lk, [&] { return offset_ >= wake || ctx.Done(); });
  --sleepers_;
  lk.unlock();
  reg.Reset();
  if (auto e = ctx.Err(); e && offset_ < wake) return Fail(*e);
  return Ok();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(WallTime t) {
  {
    std::lock_guard lk(mu_);
    offset_ = std::chrono::duration_cast<Duration>(t - start_);
  }
  cv_.notify_all();
}

bool FakeClock::WaitForSleepers(int n, Duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
}

}  // namespace kx::testing
