#pragma once
// What the Modrinth tests share: a clock that records the back-off waits
// and answers at once, and a loopback Modrinth API selected through
// MODRINTH_API_BASE_URL.
#include <mutex>
#include <vector>

#include "backend/mine/modload/mods/modrinth/api.h"
#include "support/env.h"
#include "support/http_server.h"

namespace kx::mine::modload::mods::testing {

class RecordingClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  SteadyClock::time_point SteadyNow() const override { return SteadyClock::time_point{}; }
  Status Sleep(const Context& ctx, Duration d) const override {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    if (auto e = ctx.Err()) return Fail(*e);
    return Ok();
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Duration> waits_;
};

// Installs clock as the client's clock for the scope.
class ClockScope {
 public:
  explicit ClockScope(const Clock* c) : saved_(modrinth::SetClock(c)) {}
  ~ClockScope() { modrinth::SetClock(saved_); }

 private:
  const Clock* saved_;
};

}  // namespace kx::mine::modload::mods::testing
