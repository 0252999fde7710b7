#pragma once
// One reader for the "2006-01-02T15:04:05[.fraction]<zone>" time stamps the
// JSON codec and the game's version files both carry. Each caller keeps its
// own error texts; this only says whether (and why not) a stamp reads.
#include <chrono>
#include <expected>
#include <string_view>

namespace kx {

struct TimestampSyntax {
  // "+07:00", where "Z" also stands for UTC (RFC 3339), or "+0700".
  bool colonZone = true;
  // Go's general layouts: ',' as well as '.' before the fraction, and at
  // most nine fraction digits. Go's RFC 3339 reader takes only '.' and any
  // number of digits, dropping those past the nanoseconds.
  bool layoutFraction = false;
};

struct Timestamp {
  std::chrono::system_clock::time_point time;
  int offsetSeconds = 0;  // the zone the stamp was written in
};

// On failure, the field that is out of range ("year" for an instant the
// clock cannot hold, "month", "day", "hour", "minute", "second",
// "timezone hour", "timezone minute"), or an empty name when the text has
// the wrong shape.
std::expected<Timestamp, std::string_view> ParseTimestamp(std::string_view s, const TimestampSyntax& syntax = {});

}  // namespace kx
