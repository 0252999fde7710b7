#include "core/clock.h"

namespace kx {

namespace {
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return WallClock::now(); }
  SteadyClock::time_point SteadyNow() const override { return SteadyClock::now(); }
  Status Sleep(const Context& ctx, Duration d) const override { return ctx.Sleep(d); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

}  // namespace kx
