#include <condition_variable>

#include "backend/server/calls/service.h"

namespace kx::server::calls {

// Fired once, when the measurement has stored its result; wakes every
// waiter at once.
struct UplinkCache::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void fire() {
    {
      std::lock_guard lk(mu);
      fired = true;
    }
    cv.notify_all();
  }
  bool waitFor(Duration d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [this] { return fired; });
  }
};

Result<std::int64_t> runUplinkProbe(const Context& ctx) {
  auto r = velkapi::calls::UplinkProbe(ctx, velkapi::calls::kProbeSize);
  if (!r) return Fail(std::move(r).error());
  return r->kbps;
}

UplinkCache::UplinkCache(UplinkTimings t, UplinkProbeFn probe, const Clock* clock)
    : timings_(t), probe_(probe ? std::move(probe) : UplinkProbeFn(runUplinkProbe)),
      clock_(clock ? clock : &SystemClock()) {}

UplinkCache::~UplinkCache() { tasks_.Stop(); }

void UplinkCache::Wait() { tasks_.Wait(); }

std::int64_t UplinkCache::uplinkKbps() {
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lk(mu_);
    if (clock_->SteadyNow() < validUntil_) return kbps_;
    if (!inFlight_) {
      inFlight_ = std::make_shared<Signal>();
      tasks_.Go([this, sig = inFlight_](const Context&) { measureUplink(sig); });
    }
    done = inFlight_;
  }
  if (!done->waitFor(timings_.wait)) return 0;
  std::lock_guard lk(mu_);
  return clock_->SteadyNow() < validUntil_ ? kbps_ : 0;
}

void UplinkCache::measureUplink(const std::shared_ptr<Signal>& done) {
  ScopedContext ctx(tasks_.ctx(), timings_.measure);
  auto r = probe_(ctx.ctx());
  {
    std::lock_guard lk(mu_);
    inFlight_.reset();
    const auto now = clock_->SteadyNow();
    if (r) {
      kbps_ = *r;
      validUntil_ = now + timings_.validSuccess;
    } else {
      kbps_ = 0;
      validUntil_ = now + timings_.validFailure;
    }
  }
  ctx.Cancel();
  done->fire();
}

void UplinkCache::warmUplinkProbe() {
  tasks_.Go([this](const Context&) { (void)uplinkKbps(); });
}

UplinkCache& ProcessUplink() {
  static UplinkCache cache;
  return cache;
}

}  // namespace kx::server::calls
