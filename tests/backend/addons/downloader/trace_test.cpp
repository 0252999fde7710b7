/*
 * Writes trace lines through Tracef and reads back the day file they land in, with a fake clock
 * and UTC making names and timestamps exact.
 */
#include "backend/addons/downloader/trace.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>

#include "support/env.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::downloader {
namespace {

using namespace std::chrono_literals;
using kx::testing::EnvGuard;
using kx::testing::FakeClock;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Points the process-wide download trace at a test folder and clock, in
// UTC, and restores all of it afterwards.
class TracefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace().Set("TZ", "UTC0");
    ::tzset();
    saved_ = DownloadTrace().SetOptions(DayTraceOptions{tmp.path() + "/logs", &clock});
  }
  // The environment is restored before the second tzset, which would otherwise load the test's
  // zone again.
  void TearDown() override {
    DownloadTrace().SetOptions(saved_);
    env_.reset();
    ::tzset();
  }

  TempDir tmp;
  // 2024-03-01T12:00:00.125Z
  FakeClock clock{WallTime(std::chrono::seconds(1709294400) + 125ms)};

 private:
  // Optional, so the guard can be released in the middle of TearDown and not only on destruction.
  std::optional<EnvGuard> env_;
  DayTraceOptions saved_;
};

TEST_F(TracefTest, FormatsWithGoVerbsIntoTheDownloadDayFile) {
  Tracef("enqueue url=%q dest=%s size=%d", "https://h/a b.jar", "/x/a.jar", 42);
  // 12:00:00.125 plus 90.5s gives the 12:01:30.625 of the second line.
  clock.Advance(90500ms);
  Tracef("download done in %v err=%v", std::chrono::nanoseconds(90500ms), Error("boom"));
  EXPECT_EQ(Slurp(tmp.path() + "/logs/download-trace-20240301.log"),
            "2024-03-01T12:00:00.125Z enqueue url=\"https://h/a b.jar\" dest=/x/a.jar size=42\n"
            "2024-03-01T12:01:30.625Z download done in 1m30.5s err=boom\n");
}

TEST_F(TracefTest, UnwritableLogsFolderIsIgnored) {
  // A plain file holds the folder's name, so no day file can be created beneath it.
  tmp.Write("logs", "a file where the folder should be");
  Tracef("WaitAll begin %d", 3);  // must neither throw nor report
  EXPECT_EQ(Slurp(tmp.path() + "/logs"), "a file where the folder should be");
}

}  // namespace
}  // namespace kx::downloader
