#include "core/daytrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "support/env.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using kx::testing::EnvGuard;
using kx::testing::FakeClock;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Sets the process time zone for one test (POSIX TZ strings need no
// zone database) and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const std::string& tz) {
    env_.emplace().Set("TZ", tz);
    ::tzset();
  }
  ~ZoneGuard() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<EnvGuard> env_;
};

WallTime unixTime(std::int64_t secs, std::chrono::nanoseconds frac = 0ns) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(secs) + frac));
}

// 2024-03-01T00:00:00Z
constexpr std::int64_t kMarch1 = 1709251200;

TEST(DayTrace, LineTimeIsLocalRFC3339WithTrimmedFraction) {
  struct Case {
    std::string tz;
    WallTime t;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", unixTime(kMarch1 + 37230), "2024-03-01T10:20:30Z"},
      {"UTC0", unixTime(kMarch1 + 37230, 500ms), "2024-03-01T10:20:30.5Z"},
      {"UTC0", unixTime(kMarch1 + 37230, 123456789ns), "2024-03-01T10:20:30.123456789Z"},
      {"UTC0", unixTime(kMarch1 + 37230, 120us), "2024-03-01T10:20:30.00012Z"},
      {"XYZ-3", unixTime(kMarch1 + 37230, 10ms), "2024-03-01T13:20:30.01+03:00"},
      {"ABC+5:30", unixTime(kMarch1 + 37230), "2024-03-01T04:50:30-05:30"},
      {"ABC+5:30", unixTime(kMarch1 - 1), "2024-02-29T18:29:59-05:30"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatLocalRFC3339Nano(c.t), c.want) << c.tz;
  }
}

class DayTraceFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ZoneGuard zone{"XYZ-3"};
  FakeClock clock{unixTime(kMarch1 + 3600, 250ms)};  // 04:00:00.25 local
  std::string dir = tmp / "logs";
  DayTrace trace{"unit-trace-", DayTraceOptions{dir, &clock}};
};

TEST_F(DayTraceFileTest, LinesGoToThePrefixedDayFileUnchanged) {
  trace.Write("enqueue a.jar");
  clock.Advance(1500ms);
  trace.Write("two\nlines");
  EXPECT_EQ(Slurp(dir + "/unit-trace-20240301.log"),
            "2024-03-01T04:00:00.25+03:00 enqueue a.jar\n"
            "2024-03-01T04:00:01.75+03:00 two\nlines\n");
  EXPECT_EQ(trace.PathFor(clock.Now()), dir + "/unit-trace-20240301.log");
}

TEST_F(DayTraceFileTest, LineAfterMidnightLandsInTheNewDaysFile) {
  clock.Set(unixTime(kMarch1 + 86400 - 3 * 3600 - 1, 750ms));  // 23:59:59.75 local
  trace.Write("before");
  clock.Advance(750ms);  // 00:00:00.5 local, next day
  trace.Write("after");
  EXPECT_EQ(Slurp(dir + "/unit-trace-20240301.log"), "2024-03-01T23:59:59.75+03:00 before\n");
  EXPECT_EQ(Slurp(dir + "/unit-trace-20240302.log"), "2024-03-02T00:00:00.5+03:00 after\n");
}

TEST_F(DayTraceFileTest, FileIsReopenedForEveryLine) {
  trace.Write("one");
  std::string path = dir + "/unit-trace-20240301.log";
  ASSERT_TRUE(std::filesystem::remove(path));
  trace.Write("two");
  // A handle kept open would have written into the removed file.
  EXPECT_EQ(Slurp(path), "2024-03-01T04:00:00.25+03:00 two\n");
}

TEST_F(DayTraceFileTest, UnwritableFolderDropsLinesSilently) {
  // A regular file where the logs folder must go: no folder, no file, no
  // report, whoever runs the test (root ignores permission bits).
  tmp.Write("blocked", "x");
  DayTrace blocked("unit-trace-", DayTraceOptions{tmp / "blocked/logs", &clock});
  blocked.Write("lost");
  EXPECT_EQ(Slurp(tmp / "blocked"), "x");
  EXPECT_FALSE(std::filesystem::exists(tmp / "blocked/logs"));
}

TEST_F(DayTraceFileTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string payload(3000, 'p');
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kThreads; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kLines; ++i) trace.Write("w" + std::to_string(w) + " " + payload);
      });
    }
  }
  std::istringstream in(Slurp(dir + "/unit-trace-20240301.log"));
  std::string line;
  int count = 0;
  const std::string stamp = "2024-03-01T04:00:00.25+03:00 w";
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with(stamp)) << line.substr(0, 60);
    ASSERT_TRUE(line.ends_with(" " + payload));
    ASSERT_EQ(line.size(), stamp.size() + 1 + 1 + payload.size());
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(DayTraceDir, LogsBesideTheExecutableElseUnderTmpdir) {
  EnvGuard env;
  EXPECT_EQ(DayTraceDirFor("/opt/kx/bin/kestrova"), "/opt/kx/bin/logs");
  env.Set("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(DayTraceDirFor(""), "/var/tmp/x/KestrovaLauncher/logs");
  EXPECT_EQ(DayTraceDirFor("  "), "/var/tmp/x/KestrovaLauncher/logs");
  env.Set("TMPDIR", "");
  EXPECT_EQ(DayTraceDirFor(""), "/tmp/KestrovaLauncher/logs");

  // The running executable has a path, so TMPDIR plays no part.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(DefaultDayTraceDir(), std::filesystem::path(std::string(self, n)).parent_path().string() + "/logs");
}

TEST(DayTraceShared, OneTracePerPrefix) {
  DayTrace& a = SharedDayTrace("alpha-trace-");
  EXPECT_EQ(&a, &SharedDayTrace(std::string("alpha-trace-")));
  EXPECT_NE(&a, &SharedDayTrace("beta-trace-"));
  EXPECT_EQ(a.prefix(), "alpha-trace-");
}

}  // namespace
}  // namespace kx
