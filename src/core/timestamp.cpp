/*
 * Reads a stamp from left to right: the fixed 19-character date and time, an optional fraction,
 * then a required zone that must end the text. Errors carry either the name of the field out of
 * range or an empty name for a wrong shape. The fields are then turned into seconds as if they
 * were UTC, shifted by the zone offset and combined with the fraction into one clock value.
 */
#include "core/timestamp.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <type_traits>

namespace kx {
namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // This bounds check lets callers pass positions past the end and get false.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

}  // namespace

std::expected<Timestamp, std::string_view> ParseTimestamp(std::string_view s, const TimestampSyntax& syntax) {
  const auto shape = std::unexpected(std::string_view{});
  auto range = [](std::string_view field) { return std::unexpected(field); };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index, so the separators up to s[16] can be read
  // without further checks.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return shape;
  if (M < 1 || M > 12) return range("month");
  // daysIn indexes its table by month, so the month has to be checked first.
  if (D < 1 || D > daysIn(Y, M)) return range("day");
  if (h > 23) return range("hour");
  if (m > 59) return range("minute");
  if (sec > 59) return range("second");
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && (s[i] == '.' || (syntax.layoutFraction && s[i] == ','))) {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are counted but not added. Shorter fractions are padded below: ".5"
      // gives 5, then eight zeros, 500000000.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0 || (syntax.layoutFraction && n > 9)) return shape;
    for (int d = n; d < 9; ++d) nanos *= 10;
  }
  int offset = 0;
  if (syntax.colonZone && i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool negative = s[i] == '-';
    int oh, om;
    if (syntax.colonZone) {
      if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return shape;
      i += 6;
    } else {
      if (!digits(s, i + 1, 2, oh) || !digits(s, i + 3, 2, om)) return shape;
      i += 5;
    }
    // Text after the zone is a shape error even when the zone's numbers are also out of range.
    if (i != s.size()) return shape;
    if (oh > 23) return range("timezone hour");
    if (om > 59) return range("timezone minute");
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return shape;
  }
  if (i != s.size()) return shape;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm ignores the local time zone. East is positive and is subtracted: 00:00 at +02:00 has
  // offset 7200 and is 22:00 UTC the day before.
  const std::int64_t t = static_cast<std::int64_t>(timegm(&tm)) - offset;
  // The clock counts nanoseconds in 64 bits, from 1677 to 2262: a stamp
  // outside that span is refused rather than wrapped.
  using Ticks = std::chrono::system_clock::duration;
  static_assert(std::is_same_v<Ticks::period, std::nano>);
  // Year 9999 is about 2.5e20 nanoseconds, too many for 64 bits, so the product is formed in 128
  // before the range test.
  const __int128 ticks = static_cast<__int128>(t) * 1'000'000'000 + nanos;
  if (ticks > std::numeric_limits<Ticks::rep>::max() || ticks < std::numeric_limits<Ticks::rep>::min())
    return range("year");
  return Timestamp{std::chrono::system_clock::time_point(Ticks(static_cast<Ticks::rep>(ticks))), offset};
}

}  // namespace kx
