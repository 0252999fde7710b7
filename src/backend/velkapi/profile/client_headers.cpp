/*
 * Produces the headers that tell the server the device, the client version and the local time
 * zone.
 */
#include "backend/velkapi/profile/client_headers.h"

#include <ctime>

#include "backend/addons/deviceid/deviceid.h"

namespace kx::velkapi::profile {

// The offset is looked up for t itself, so daylight saving counts: 10800 s gives "180".
std::string tzOffsetMinutes(WallTime t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  // Integer division truncates toward zero, so -30 s is "0", not "-1".
  return std::to_string(local.tm_gmtoff / 60);
}

void setClientHeaders(http::Header& h, WallTime now) {
  h.Set("X-Device-Id", deviceid::Get());
  h.Set("X-Launcher-Version", ClientVersion());
  h.Set("X-TZ-Offset", tzOffsetMinutes(now));
}

}  // namespace kx::velkapi::profile
