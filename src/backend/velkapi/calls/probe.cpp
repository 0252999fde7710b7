/*
 * Measures upload speed by posting a block of random bytes and timing the whole exchange.
 * UplinkProbe settles the size, fills the body before the clock starts, and gives a figure only if
 * the server reports the same byte count.
 */
#include <sys/random.h>

#include <cerrno>

#include "backend/velkapi/calls/client.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/files.h"
#include "core/goformat.h"

namespace kx::velkapi::calls {

namespace {

Status fillRandom(std::string& buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // getrandom may return fewer bytes than asked for, so done moves on until the buffer is full.
    const ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("uplink probe: random body: %w", Error(ErrnoText(errno))));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Result<UplinkProbeResult> UplinkProbe(const Context& ctx, std::int64_t size, const Clock* clock) {
  const Clock& c = clock ? *clock : SystemClock();
  if (size <= 0) size = kProbeSize;
  if (size > kMaxProbeSize) size = kMaxProbeSize;
  std::string body(static_cast<size_t>(size), '\0');
  KX_CHECK(fillRandom(body));

  const auto start = c.SteadyNow();
  auto reply = profile::DoMultipartJSON<UplinkProbeResp>(ctx, "/api/calls/uplink-probe", "application/octet-stream",
                                                         body);
  const auto elapsed = c.SteadyNow() - start;
  if (!reply) return Fail(std::move(reply).error());
  if (!reply->status || reply->bytes != size) return Fail(Error("uplink probe: unexpected response"));

  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Keeps the division below from hitting zero. Bits per millisecond equal kbit/s: 1,000,000 bytes
  // in 400 ms give 8,000,000 / 400 = 20,000.
  if (ms <= 0) ms = 1;
  return UplinkProbeResult{size * 8 / ms, size, ms, reply->server_ms};
}

}  // namespace kx::velkapi::calls
