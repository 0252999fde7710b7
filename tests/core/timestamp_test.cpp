/*
 * Runs tables of timestamp strings through ParseTimestamp and checks the instant, the zone offset
 * or the refusal that comes back. The first table pairs each text with a syntax, so the same text
 * can pass under one and fail under another. The second uses the default syntax and checks which
 * field the error names. Both reach the edges of a signed 64-bit count of nanoseconds, where a
 * parser's arithmetic could overflow.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kx {
namespace {

using std::chrono::system_clock;

// Nanoseconds since the epoch, to compare instants exactly.
long long nanosOf(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(Timestamp, SyntaxTable) {
  const TimestampSyntax rfc;  // what the JSON codec reads
  // The two layouts differ only in the zone form; with layoutFraction set, a comma may start the
  // fraction and a tenth digit is refused instead of dropped.
  const TimestampSyntax layoutColon{.colonZone = true, .layoutFraction = true};
  const TimestampSyntax layoutNoColon{.colonZone = false, .layoutFraction = true};
  struct Case {
    const char* name;
    std::string text;
    TimestampSyntax syntax;
    std::optional<long long> nanos;  // nullopt: refused
    // Seconds east of UTC: -05:30 gives -(5 * 3600 + 30 * 60) = -19800, and 07:55:51 there is
    // 13:25:51Z, so nanos stays at base.
    int offset = 0;
  };
  // 2023-06-12T13:25:51Z
  constexpr long long base = 1686576351LL * 1000000000LL;
  const Case cases[] = {
      {"utc", "2023-06-12T13:25:51Z", rfc, base},
      {"colon offset", "2023-06-12T15:25:51+02:00", rfc, base, 7200},
      {"negative offset", "2023-06-12T07:55:51-05:30", rfc, base, -19800},
      {"fraction", "2023-06-12T13:25:51.5Z", rfc, base + 500000000},
      {"digits past nanoseconds dropped", "2023-06-12T13:25:51.1234567891Z", rfc, base + 123456789},
      {"comma fraction refused by rfc", "2023-06-12T13:25:51,5Z", rfc, std::nullopt},
      {"comma fraction in a layout", "2023-06-12T13:25:51,5Z", layoutColon, base + 500000000},
      {"ten digits refused by a layout", "2023-06-12T13:25:51.1234567891Z", layoutColon, std::nullopt},
      {"lower-case t", "2023-06-12t13:25:51Z", rfc, std::nullopt},
      {"lower-case z", "2023-06-12T13:25:51z", rfc, std::nullopt},
      {"no zone", "2023-06-12T13:25:51", rfc, std::nullopt},
      {"no-colon zone refused by rfc", "2023-06-12T15:25:51+0200", rfc, std::nullopt},
      {"no-colon zone", "2023-06-12T15:25:51+0200", layoutNoColon, base, 7200},
      {"Z refused without the colon form", "2023-06-12T13:25:51Z", layoutNoColon, std::nullopt},
      {"trailing text", "2023-06-12T13:25:51Zx", rfc, std::nullopt},
      {"empty fraction", "2023-06-12T13:25:51.Z", rfc, std::nullopt},
      {"leap day", "2024-02-29T00:00:00Z", rfc, 1709164800LL * 1000000000LL},
      {"last instant the clock holds", "2262-04-11T23:47:16.854775807Z", rfc, INT64_MAX},
      {"first instant the clock holds", "1677-09-21T00:12:43.145224192Z", rfc, INT64_MIN},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(c.text, c.syntax);
    if (!c.nanos) {
      EXPECT_FALSE(t) << c.name;
      continue;
    }
    // Fatal, since the lines below dereference t; a failure here also skips the remaining rows.
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    EXPECT_EQ(nanosOf(t->time), *c.nanos) << c.name;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.name;
  }
}

TEST(Timestamp, NamesTheFieldOutOfRange) {
  // An empty field marks text whose shape is wrong, so that no field is to blame. 23:47:16-01:00
  // is 00:47:16Z on the next day, past the limit although its local reading fits. 00:12:43Z lies
  // 145224192 ns before the first instant, which is itself accepted above, so whole seconds alone
  // can't decide the range.
  const std::pair<const char*, const char*> cases[] = {
      {"2023-13-12T13:25:51Z", "month"},          {"2023-00-12T13:25:51Z", "month"},
      {"2023-02-29T13:25:51Z", "day"},            {"2023-04-31T13:25:51Z", "day"},
      {"2023-06-12T24:25:51Z", "hour"},           {"2023-06-12T13:60:51Z", "minute"},
      {"2023-06-12T13:25:60Z", "second"},         {"2023-06-12T13:25:51+24:00", "timezone hour"},
      {"2023-06-12T13:25:51+02:60", "timezone minute"}, {"2023-06-12 13:25:51Z", ""},
      // Past what 64 bits of nanoseconds hold, on either side, by a zone
      // or by the fraction alone.
      {"2263-01-01T00:00:00Z", "year"},           {"9999-12-31T23:59:59Z", "year"},
      {"1677-09-21T00:12:43Z", "year"},           {"0000-01-01T00:00:00Z", "year"},
      {"2262-04-11T23:47:16-01:00", "year"},      {"2262-04-11T23:47:16.854775808Z", "year"},
  };
  for (const auto& [text, field] : cases) {
    auto t = ParseTimestamp(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), field) << text;
  }
}

}  // namespace
}  // namespace kx
