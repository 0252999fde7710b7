#pragma once
// Injectable time. Components take a Clock& (default: SystemClock()) so
// tests can drive minutes of behaviour without sleeping.
#include <chrono>

#include "core/context.h"

namespace kx {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyClock::time_point SteadyNow() const = 0;
  // Waits d of this clock's time unless ctx ends first (then its error).
  virtual Status Sleep(const Context& ctx, Duration d) const = 0;
};

Clock& SystemClock();

// Unix milliseconds, as page records carry them.
inline std::int64_t UnixMilli(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace kx
