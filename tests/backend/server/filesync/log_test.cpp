#include "backend/server/filesync/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::server::filesync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx::testing::FakeClock;
using kx::testing::Slurp;
using kx::testing::TempDir;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::regex kLine(R"(\[filesync\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*))");

// The message of a trace line, checking its stamp.
std::string message(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return "<bad line: " + line + ">";
  return m[1];
}

class SyncTraceTest : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeClock clock;
  const std::string exe = tmp / "app/kestrova";

  TraceOptions options(std::string path) {
    return TraceOptions{[path] { return path; }, &clock};
  }
  std::string dayFile() const {
    std::time_t secs = WallClock::to_time_t(clock.Now());
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return tmp / ("app/logs/filesync-trace-" + std::string(buf) + ".log");
  }
};

TEST_F(SyncTraceTest, FirstLineOpensTheDayFile) {
  const std::string file = dayFile();
  {
    SyncTrace trace(options(exe));
    EXPECT_EQ(trace.OpenPath(), "");
    trace.Printf("request %s for pack %q", "r1", "p");
    EXPECT_EQ(trace.OpenPath(), file);
    trace.Write("already ends\n");
  }
  auto got = lines(Slurp(file));
  ASSERT_EQ(got.size(), 3u) << Slurp(file);
  EXPECT_EQ(message(got[0]), "debug logging enabled: " + file);
  EXPECT_EQ(message(got[1]), R"(request r1 for pack "p")");
  EXPECT_EQ(message(got[2]), "already ends");
  EXPECT_EQ(fs::status(tmp / "app/logs").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST_F(SyncTraceTest, RunsOfOneDayShareTheFileAndMidnightDoesNotSwitch) {
  const std::string file = dayFile();
  {
    SyncTrace first(options(exe));
    first.Write("one");
  }
  SyncTrace second(options(exe));
  second.Write("two");
  clock.Advance(36h);
  second.Write("three");
  EXPECT_EQ(second.OpenPath(), file);

  std::vector<std::string> msgs;
  for (auto& l : lines(Slurp(file))) msgs.push_back(message(l));
  EXPECT_EQ(msgs, (std::vector<std::string>{"debug logging enabled: " + file, "one",
                                            "debug logging enabled: " + file, "two", "three"}));
}

TEST_F(SyncTraceTest, DebugSwitchOpensAndClosesTheFile) {
  const std::string file = dayFile();
  SyncTrace trace(options(exe));
  trace.SetDebugFileLogging(true);
  EXPECT_EQ(trace.OpenPath(), file) << "opened at once";
  trace.SetDebugFileLogging(true);
  trace.SetDebugFileLogging(false);
  EXPECT_EQ(trace.OpenPath(), "");
  trace.Write("after off");

  std::vector<std::string> msgs;
  for (auto& l : lines(Slurp(file))) msgs.push_back(message(l));
  const std::string enabled = "debug logging enabled: " + file;
  EXPECT_EQ(msgs, (std::vector<std::string>{enabled, enabled, enabled, "after off"}));
}

TEST_F(SyncTraceTest, UnusableFolderDropsLinesAndRetries) {
  fs::create_directories(tmp / "app");
  tmp.Write("app/logs", "a file, not a folder");
  SyncTrace trace(options(exe));
  trace.Write("lost");
  trace.SetDebugFileLogging(true);
  EXPECT_EQ(trace.OpenPath(), "");

  fs::remove(tmp / "app/logs");
  trace.Write("kept");
  auto got = lines(Slurp(dayFile()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(message(got[1]), "kept");

  SyncTrace nowhere(options(""));
  nowhere.Write("no executable, no trace");
  EXPECT_EQ(nowhere.OpenPath(), "");
}

TEST_F(SyncTraceTest, ConcurrentLinesStayWhole) {
  SyncTrace trace(options(exe));
  constexpr int kThreads = 8, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&trace, t] {
        for (int i = 0; i < kEach; ++i) {
          trace.Printf("t%d line %d %s", t, i, std::string(300, static_cast<char>('a' + t)));
          // Switching the trace while lines are in flight must not lose
          // the file under a writer.
          if (t == 0 && i % 50 == 0) trace.SetDebugFileLogging(i % 100 == 0);
        }
      });
    }
  }
  int payload = 0;
  for (auto& l : lines(Slurp(dayFile()))) {
    std::string m = message(l);
    if (m.starts_with("debug logging enabled: ")) continue;
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(m, sm, std::regex(R"(t(\d) line \d+ ([a-h])\2{299})"))) << m;
    EXPECT_EQ(sm[2].str()[0], 'a' + std::stoi(sm[1]));
    ++payload;
  }
  EXPECT_EQ(payload, kThreads * kEach);
}

}  // namespace
}  // namespace kx::server::filesync
