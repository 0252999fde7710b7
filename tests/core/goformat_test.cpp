/*
 * Compares what Sprintf and FormatDuration return with fixed expected texts. Both tests run a
 * table through one loop, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include "core/goformat.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(GoFormat, VerbsMatchGo) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b"};
  // An argument too few or too many does not fail the call but shows in the text, as in
  // %!d(MISSING). The sign counts towards a zero-padded width: %05d turns -12 into -0012.
  Case cases[] = {
      {Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%q", "\u200b"), "\"\\u200b\""},
      {Sprintf("%v %d %s", 42, -7, "x"), "42 -7 x"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.000001), "1e-06"},
      {Sprintf("%v", 123456.5), "123456.5"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%5d|%-4s|%05d", 42, "ab", -12), "   42|ab  |-0012"},
      {Sprintf("%x %X %08x", 255, 255, 255u), "ff FF 000000ff"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // A zero unit between two others is kept, so 3h + 2s gives 3h0m2s, and a fraction joins the
  // seconds: 90500ms gives 1m30.5s.
  Case cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},       {1100ns, "1.1µs"},  {200ms, "200ms"},
      {90500ms, "1m30.5s"},  {3h + 2s, "3h0m2s"}, {-1500ms, "-1.5s"}, {1s, "1s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace kx
