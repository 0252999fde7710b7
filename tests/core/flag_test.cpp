#include "core/flag.h"

#include <gtest/gtest.h>

#include "core/goformat.h"

namespace kx::flag {
namespace {

// A set like the launcher's, writing its messages into out.
struct Parsed {
  std::unique_ptr<FlagSet> fs;
  std::string out;
  bool* b = nullptr;
  bool* v = nullptr;
  std::string* s = nullptr;
  std::int64_t* i = nullptr;
  std::uint64_t* u = nullptr;
  Status st;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.fs = std::make_unique<FlagSet>("prog", ErrorHandling::ContinueOnError);
  p.fs->SetOutput([&out = p.out](std::string_view t) { out.append(t); });
  p.b = p.fs->Bool("console", false, "run the console");
  p.v = p.fs->Bool("v", false, "verbose");
  p.s = p.fs->String("call-id", "", "call id");
  p.i = p.fs->Int("wx", 0, "x position");
  p.u = p.fs->Uint("conversation-id", 0, "conversation");
  p.st = p.fs->Parse(args);
  return p;
}

TEST(Flag, AcceptsGoForms) {
  struct Case {
    std::vector<std::string> args;
    bool b;
    std::string s;
    std::int64_t i;
    std::uint64_t u;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-console"}, true, "", 0, 0, {}},
      {{"--console"}, true, "", 0, 0, {}},
      {{"-console=false"}, false, "", 0, 0, {}},
      {{"--console=T"}, true, "", 0, 0, {}},
      {{"-call-id", "abc"}, false, "abc", 0, 0, {}},
      {{"--call-id=a=b"}, false, "a=b", 0, 0, {}},
      {{"-call-id="}, false, "", 0, 0, {}},
      {{"-call-id", "-console"}, false, "-console", 0, 0, {}},  // a value may start with a dash
      {{"-wx", "-5"}, false, "", -5, 0, {}},
      {{"-wx=0x1F"}, false, "", 31, 0, {}},
      {{"-wx", "010"}, false, "", 8, 0, {}},
      {{"-conversation-id", "1_000"}, false, "", 0, 1000, {}},
      {{"-conversation-id=0b101"}, false, "", 0, 5, {}},
      // Parsing stops at the first argument that is not a flag.
      {{"kestrova://chat/open/5", "-console"}, false, "", 0, 0, {"kestrova://chat/open/5", "-console"}},
      {{"-console", "link", "-wx", "3"}, true, "", 0, 0, {"link", "-wx", "3"}},
      {{"-console", "--", "-wx", "3"}, true, "", 0, 0, {"-wx", "3"}},
      {{"-", "-console"}, false, "", 0, 0, {"-", "-console"}},
      // A boolean takes no separate value: "false" here is positional.
      {{"-console", "false"}, true, "", 0, 0, {"false"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    ASSERT_TRUE(p.st) << what << ": " << p.st.error().message();
    EXPECT_EQ(*p.b, c.b) << what;
    EXPECT_EQ(*p.s, c.s) << what;
    EXPECT_EQ(*p.i, c.i) << what;
    EXPECT_EQ(*p.u, c.u) << what;
    EXPECT_EQ(p.fs->Args(), c.rest) << what;
    EXPECT_TRUE(p.out.empty()) << what << ": " << p.out;
  }
}

TEST(Flag, BadCommandLinesReportAndShowUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-wx", "abc"}, R"(invalid value "abc" for flag -wx: parse error)"},
      {{"-wx=9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -wx: value out of range)"},
      {{"-conversation-id", "-1"}, R"(invalid value "-1" for flag -conversation-id: parse error)"},
      {{"-conversation-id", "1__0"}, R"(invalid value "1__0" for flag -conversation-id: parse error)"},
      {{"-console=maybe"}, R"(invalid boolean value "maybe" for -console: parse error)"},
      {{"-call-id"}, "flag needs an argument: -call-id"},
      {{"---console"}, "bad flag syntax: ---console"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    ASSERT_FALSE(p.st) << what;
    EXPECT_EQ(p.st.error().message(), c.message) << what;
    EXPECT_TRUE(p.out.starts_with(c.message + "\nUsage of prog:\n")) << what << ": " << p.out;
  }
}

TEST(Flag, UsageLayoutIsGos) {
  FlagSet fs("prog", ErrorHandling::ContinueOnError);
  std::string out;
  fs.SetOutput([&](std::string_view t) { out.append(t); });
  fs.Bool("v", false, "verbose");
  fs.Bool("dev", false, "enable development diagnostics");
  fs.String("name", "kestrova", "the `host` to use\nsecond line");
  fs.Int("wx", 0, "X координата");
  fs.Uint("n", 7, "count");
  fs.String("call-mode", "", "incoming|outgoing|join");

  auto st = fs.Parse({"-h"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrHelp()));
  EXPECT_EQ(out,
            "Usage of prog:\n"
            "  -call-mode string\n"
            "    \tincoming|outgoing|join\n"
            "  -dev\n"
            "    \tenable development diagnostics\n"
            "  -n uint\n"
            "    \tcount (default 7)\n"
            "  -name host\n"
            "    \tthe host to use\n"
            "    \tsecond line (default \"kestrova\")\n"
            "  -v\tverbose\n"
            "  -wx int\n"
            "    \tX координата\n");
}

TEST(Flag, HelpUnlessDefined) {
  FlagSet fs("prog", ErrorHandling::ContinueOnError);
  fs.SetOutput([](std::string_view) {});
  bool* help = fs.Bool("help", false, "own help flag");
  ASSERT_TRUE(fs.Parse({"--help"}));
  EXPECT_TRUE(*help);
  EXPECT_TRUE(fs.WasSet("help"));
  EXPECT_FALSE(fs.WasSet("h"));
}

TEST(FlagDeathTest, ExitOnErrorUsesGoStatuses) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog", ErrorHandling::ExitOnError);
    fs.Bool("console", false, "run the console");
    (void)fs.Parse(args);
    std::exit(42);  // reached only when parsing succeeded
  };
  EXPECT_EXIT(run({"-nope"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of prog:");
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "Usage of prog:\n  -console");
  EXPECT_EXIT(run({"-help"}), ::testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(run({"-console"}), ::testing::ExitedWithCode(42), "");
}

TEST(Flag, NumberParsingFollowsStrconv) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> i;
    std::optional<std::uint64_t> u;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+7", 7, std::nullopt},
      {"-0x10", -16, std::nullopt},
      {"0o17", 15, 15},
      {"0X_ff", 255, 255},
      {"0x", std::nullopt, std::nullopt},
      {"_1", std::nullopt, std::nullopt},
      {"1_", std::nullopt, std::nullopt},
      {"08", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ull},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto i = ParseInt(c.text);
    auto u = ParseUint(c.text);
    EXPECT_EQ(i ? std::optional<std::int64_t>(*i) : std::nullopt, c.i) << c.text;
    EXPECT_EQ(u ? std::optional<std::uint64_t>(*u) : std::nullopt, c.u) << c.text;
  }
  EXPECT_EQ(ParseUint("18446744073709551616").error().message(), "value out of range");
  EXPECT_EQ(ParseInt("12a").error().message(), "parse error");
}

}  // namespace
}  // namespace kx::flag
