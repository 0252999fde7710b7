#pragma once
// Counts the bytes of a transfer and reports them at most every interval,
// and at the end of the stream. The first read with data always reports.
#include <cstdint>
#include <functional>
#include <optional>

#include "backend/velkapi/hosting/client.h"
#include "core/clock.h"

namespace kx::server::hosting {

class progressReader {
 public:
  using Tick = std::function<void(std::int64_t done, std::int64_t total)>;
  progressReader(velkapi::hosting::Source r, std::int64_t total, Tick tick, const Clock& clock, Duration every)
      : r_(std::move(r)), total_(total), tick_(std::move(tick)), clock_(clock), every_(every) {}

  Result<size_t> Read(char* buf, size_t cap) {
    auto n = r_(buf, cap);
    if (n) note(*n, *n == 0);
    return n;
  }
  // One read's outcome, for streams that push their bytes: n bytes came,
  // and eof says whether the stream ended with them.
  void note(size_t n, bool eof) {
    if (n == 0) return;
    done_ += static_cast<std::int64_t>(n);
    const auto now = clock_.SteadyNow();
    if (!last_ || now - *last_ > every_ || eof) {
      last_ = now;
      tick_(done_, total_);
    }
  }
  std::int64_t done() const { return done_; }

 private:
  velkapi::hosting::Source r_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  Tick tick_;
  const Clock& clock_;
  Duration every_;
  std::optional<SteadyClock::time_point> last_;
};

}  // namespace kx::server::hosting
