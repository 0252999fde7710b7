#pragma once
// The client headers every request of the generic transport carries: who
// is asking (the device id), with which build, and from which time zone.
#include <string>

#include "backend/velkapi/profile/client_version.h"
#include "core/clock.h"
#include "platform/http/header.h"

namespace kx::velkapi::profile {

// The local zone's offset from UTC at t in whole minutes, truncated toward
// zero, as signed decimal text: "180", "-300", "345", "0".
std::string tzOffsetMinutes(WallTime t);

// Sets (replacing) X-Device-Id, X-Launcher-Version and X-TZ-Offset; the
// offset is the one in force at now.
void setClientHeaders(http::Header& h, WallTime now);

}  // namespace kx::velkapi::profile
