#include "backend/addons/procstat/procstat.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/tempdir.h"

namespace kx::procstat {
namespace {

using namespace std::chrono_literals;
using kx::testing::TempDir;

// A stat line whose fields after the name are 1, 2, 3, ... except utime
// (field 14) and stime (field 15).
std::string statLine(const std::string& name, int utime, int stime) {
  std::string line = "4242 (" + name + ") S";
  for (int field = 4; field <= 52; ++field) {
    int v = field == 14 ? utime : field == 15 ? stime : field;
    line += " " + std::to_string(v);
  }
  return line + "\n";
}

TEST(ProcStat, ReadsStatusAndStatFiles) {
  const std::string fullStatus = "Name:\tkestrova\nVmPeak:\t  9999 kB\nVmHWM:\t  2000 kB\nVmRSS:\t  1000 kB\n";
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> stat;
    Stats want;
  };
  const Case cases[] = {
      {"plain", fullStatus, statLine("kestrova", 150, 50), {1000 * 1024, 2000 * 1024, 2s}},
      {"no VmHWM line", "VmRSS:\t  300 kB\n", statLine("k", 1, 0), {300 * 1024, 0, 10ms}},
      {"name with ) and numbers", fullStatus, statLine("a) 1 2 3 4 5 6 7 8 9 10 11 12) 13", 7, 3),
       {1000 * 1024, 2000 * 1024, 100ms}},
      {"last matching line wins", "VmRSS: 1 kB\nVmRSS: 5 kB\n", statLine("k", 0, 0), {5 * 1024, 0, 0s}},
      {"value not a number", "VmRSS: lots kB\nVmHWM:\n", statLine("k", 0, 0), {0, 0, 0s}},
      {"lines that only start alike", "XVmRSS: 7 kB\nVmRSSx: 7 kB\n", statLine("k", 0, 0), {0, 0, 0s}},
      {"stat too short", fullStatus, "4242 (k) S 1 2 3 4 5 6 7 8 9 10 11\n", {1000 * 1024, 2000 * 1024, 0s}},
      {"stat cpu not numbers", fullStatus, "4242 (k) S 1 2 3 4 5 6 7 8 9 10 x 4 13\n",
       {1000 * 1024, 2000 * 1024, 40ms}},
      {"stat without a name", fullStatus, "4242 k S 1 2 3 4 5 6 7 8 9 10 11 12 13\n", {1000 * 1024, 2000 * 1024, 0s}},
      {"no stat file", fullStatus, std::nullopt, {1000 * 1024, 2000 * 1024, 0s}},
  };
  for (const auto& c : cases) {
    TempDir root;
    root.Write("4242/status", c.status);
    if (c.stat) root.Write("4242/stat", *c.stat);
    auto got = processStats(4242, root.path());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->rss, c.want.rss) << c.name;
    EXPECT_EQ(got->peakRSS, c.want.peakRSS) << c.name;
    EXPECT_EQ(got->cpu, c.want.cpu) << c.name;
  }
}

TEST(ProcStat, MissingProcessIsAnOpenError) {
  TempDir root;
  auto got = processStats(77, root.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open " + root.path() + "/77/status: no such file or directory");
}

std::chrono::nanoseconds rusageCPU(const rusage& ru) {
  auto tv = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

void burnCPU(std::chrono::milliseconds d) {
  timespec start{}, now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  volatile std::uint64_t x = 0;
  do {
    for (int i = 0; i < 100000; ++i) x = x + static_cast<std::uint64_t>(i);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000 < d.count());
}

TEST(ProcStat, SelfMatchesTheKernelsOwnAccounts) {
  burnCPU(150ms);
  Stats s = Self();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  EXPECT_GT(s.rss, 0);
  EXPECT_GE(s.peakRSS, s.rss);
  EXPECT_GE(s.cpu, 100ms);
  EXPECT_NEAR(std::chrono::duration<double>(s.cpu).count(), std::chrono::duration<double>(rusageCPU(ru)).count(), 0.1);
}

// A real process whose name holds ") " and numbers: a reader that cut at
// the first ")" would take its CPU time from the wrong fields.
TEST(ProcStat, ProcessNameWithParenthesisDoesNotShiftTheFields) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    ::prctl(PR_SET_NAME, "x) 9 9 9 9 9 9", 0, 0, 0);
    burnCPU(200ms);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto got = processStats(pid);
  ::close(release[1]);
  int status = 0;
  rusage ru{};
  ASSERT_EQ(::wait4(pid, &status, 0, &ru), pid);
  ::close(ready[0]);

  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GE(got->cpu, 150ms);
  EXPECT_LE(got->cpu, rusageCPU(ru) + 20ms);
  EXPECT_GT(got->rss, 0);
}

}  // namespace
}  // namespace kx::procstat
