/*
 * Checks how the game's output is held and turned into the console log and the crash view. Lines
 * come in through the writers, an imported file or the Append calls, and OnProcessExit then judges
 * the end of the run and writes the files. Most Service tests share a Fixture with a fake clock
 * that stands still, so times and file names can be worked out beforehand. The last test moves its
 * clock by hand while a second thread waits on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/mine/crashdiagnostics/service.h"
#include "core/strings.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::mine::crashdiagnostics {
namespace {

using kx::testing::Slurp;
using kx::testing::TempDir;

// The budget counts bytes, with one more per line for its newline. A trim goes well below the
// limit: in the "half" case 16 lines of 131072 bytes fill it exactly, the empty line adds 1 byte,
// and 9 old lines go instead of one.
TEST(CaptureBudget, KeepsTheNewerHalfAndLetsAnOversizedLineStay) {
  struct Case {
    std::string name;
    std::vector<size_t> before;  // line lengths already held
    size_t add;
    size_t wantLines;  // lines held afterwards, the new one included
  } cases[] = {
      // 2 MiB exactly fits: 16 lines of 131071 bytes (+1 each).
      {"fits", std::vector<size_t>(15, 131071), 131071, 16},
      // One byte over: drop (L+1) + H/2 = 131072 + 983040 bytes, i.e. 8.5
      // lines, so 9 go and the newest 7 stay beside the new one.
      {"half", std::vector<size_t>(16, 131071), 0, 8},
      // A line at least as long as everything held drops nothing.
      {"long", {10, 10}, kCaptureBudget + 5, 3},
      // (L+1) + H/2 reaches H: drop H - (L+1) = 700003, i.e. 2 lines.
      {"most", std::vector<size_t>(4, 400000), 900000, 3},
  };
  for (const auto& c : cases) {
    lineBuffer b;
    for (size_t n : c.before) b.add(std::string(n, 'x'));
    b.add(std::string(c.add, 'y'));
    EXPECT_EQ(b.size(), c.wantLines) << c.name;
    // Recounts the size from the lines themselves, so a trim that forgot the newline byte would
    // show up as a difference.
    size_t sum = 0;
    for (const auto& l : b.copy()) sum += l.size() + 1;
    EXPECT_EQ(b.bytes(), sum) << c.name;
    EXPECT_EQ(b.copy().back(), std::string(c.add, 'y')) << c.name;
  }
  // After an oversized line the next addition trims again.
  lineBuffer b;
  b.add(std::string(kCaptureBudget + 10, 'z'));
  // The held line counts kCaptureBudget + 11 bytes, so even these 5 more are over the limit and
  // the old line goes as a whole.
  b.add("next");
  EXPECT_EQ(b.copy(), std::vector<std::string>{"next"});
}

struct Fixture {
  TempDir tmp;
  kx::testing::FakeClock clock{WallTime(std::chrono::seconds(1'750'000'000))};
  std::shared_ptr<Service> svc;

  Fixture() {
    SessionInfo info;
    info.GameDir = tmp.path();
    info.JavaVersion = "openjdk version \"21\"";
    info.MinecraftVersion = "1.20.1-forge-47.2.0";
    // The secrets come in two shapes: joined to a -D property by "=", and as the element after
    // --accessToken. Masking has to handle both without touching the neighbours.
    info.JVMArgs = {"-Xmx2G", "-Dminecraft.access.token=abc"};
    info.GameArgs = {"--username", "Steve", "--accessToken", "tok123"};
    svc = Service::NewService(Context::Background(), info, clock);
    // With a delay left in place, a crash verdict would sleep on the fake clock, which nobody
    // advances here, and OnProcessExit would never return.
    svc->settleDelay = std::chrono::milliseconds(0);
  }
};

// A line exists once its newline arrives: "abc" and "def\nghi" give "abcdef", while "ghi" stays
// pending. A carriage return before the newline is dropped, and a line of blanks becomes an empty
// line instead of vanishing.
TEST(StreamWriter, SplitsWritesIntoLines) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {{"abc", "def\nghi"}, {"abcdef"}},
      {{"a\nb\n", "", "c\r\n"}, {"a", "b", "c"}},
      {{"   \n", "x\n\n"}, {"", "x", ""}},
      {{"tail without newline"}, {}},
      {{"one --accessToken secret\n"}, {"one --accessToken [REDACTED]"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto w = f.svc->StdoutWriter();
    for (const auto& s : c.writes) w(s);
    EXPECT_EQ(f.svc->StdoutLines(), c.want) << ::testing::PrintToString(c.writes);
    EXPECT_TRUE(f.svc->StderrLines().empty());
  }
}

TEST(Service, ImportsAnExternalLogAsStandardOutput) {
  Fixture f;
  // A missing file and a blank path are both ignored quietly: no lines and no error to handle.
  f.svc->ImportExternalLog(f.tmp / "missing.log");
  f.svc->ImportExternalLog(" ");
  EXPECT_TRUE(f.svc->StdoutLines().empty());
  f.svc->ImportExternalLog(f.tmp.Write("ext.log", "a\r\n  b --accessToken x\nc"));
  // Unlike the writer, the import takes a last line without a newline. It also trims the
  // indentation, so "  b" arrives as "b".
  EXPECT_EQ(f.svc->StdoutLines(), (std::vector<std::string>{"a", "b --accessToken [REDACTED]", "c"}));
  // Reading stops at a line longer than 1 MiB.
  f.svc->ImportExternalLog(f.tmp.Write("long.log", "d\n" + std::string(1024 * 1024 + 1, 'x') + "\ne\n"));
  // With "d" as the last line, neither the long line nor the "e" after it was taken, yet what came
  // before the limit stays.
  EXPECT_EQ(f.svc->StdoutLines().back(), "d");
}

TEST(Service, ConsoleLogHeaderLinesAndFooter) {
  Fixture f;
  // The session was given no loader, so this label is derived from the "forge" in the version ID.
  EXPECT_EQ(f.svc->Session().LoaderType, "Forge");
  ASSERT_TRUE(f.svc->StartCapture());
  auto out = f.svc->StdoutWriter();
  auto err = f.svc->StderrWriter();
  out("[main/INFO]: hello\n   \n");
  err("Bearer abc.def\n");
  // The manual flag outweighs the non-zero code: 3 is recorded, but there is no crash and no crash
  // view.
  auto ei = f.svc->OnProcessExit(Context::Background(), 3, true);
  EXPECT_FALSE(ei.IsCrash);
  EXPECT_TRUE(ei.CrashViewPath.empty());
  const auto tag = timestampTag(WallTime(std::chrono::seconds(1'750'000'000)));
  EXPECT_EQ(ei.ConsoleLogPath, f.tmp / ("logs/kestrova-minecraft-console-" + tag + ".log"));
  struct stat st {};
  ASSERT_EQ(::stat(ei.ConsoleLogPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto log = Slurp(ei.ConsoleLogPath);
  // Facts that were not supplied print as "not found" instead of leaving a gap. The two streams
  // share one body in order of arrival, told apart by their prefix, and the blank line keeps its
  // place as a bare "[stdout] ".
  const std::string want = "Started: " + formatTime(WallTime(std::chrono::seconds(1'750'000'000))) + "\n" +
                           "Instance: not found (not found)\n"
                           "Minecraft version: 1.20.1-forge-47.2.0\n"
                           "Loader: Forge\n"
                           "Java path: not found\n"
                           "Java version: openjdk version \"21\"\n"
                           "Work dir: not found\n"
                           "Game dir: " +
                           f.tmp.path() +
                           "\n"
                           "JVM args: -Xmx2G -Dminecraft.access.token=[REDACTED]\n"
                           "Game args: --username Steve --accessToken [REDACTED]\n"
                           "\n"
                           "[stdout] [main/INFO]: hello\n"
                           "[stdout] \n"
                           "[stderr] Bearer [REDACTED]\n"
                           "\nExit code: 3\nFinished: " +
                           formatTime(f.clock.Now()) + "\nManual stop: true\n";
  EXPECT_EQ(log, want);
  // The second end changes nothing.
  auto again = f.svc->OnProcessExit(Context::Background(), 0, false);
  // The first verdict stands although this call passes 0 and no manual stop, so a late second
  // report of the end can't rewrite the log.
  EXPECT_EQ(again.ExitCode, 3);
  EXPECT_EQ(Slurp(ei.ConsoleLogPath), want);
  EXPECT_EQ(LastService(), f.svc);
}

TEST(Service, CrashViewShowsTheLast400LinesAcrossSources) {
  Fixture f;
  std::string latest;
  // These lines reach the service through the file, not through a writer, so they show that log
  // tails are masked as well.
  for (int i = 0; i < 300; ++i) latest += "latest " + std::to_string(i) + " --accessToken L" + "\n";
  f.tmp.Write("logs/latest.log", latest);
  for (int i = 0; i < 200; ++i) f.svc->AppendStdout("out " + std::to_string(i));
  f.svc->AppendStderr("err 0");
  f.svc->AppendStderr("Caused by: java.lang.IllegalStateException: boom");
  auto ei = f.svc->OnProcessExit(Context::Background(), 1, false);
  ASSERT_TRUE(ei.IsCrash);
  EXPECT_EQ(ei.ShortCause, "java.lang.IllegalStateException: boom");
  auto view = Slurp(ei.CrashViewPath);
  // The view is written in Russian: the opening says that Minecraft ended with an error, and the
  // headings searched for below mean "Cause" and "Last lines".
  EXPECT_TRUE(view.starts_with("Minecraft завершился с ошибкой.\n\nExit code: 1\n")) << view;
  EXPECT_NE(view.find("Instance: not found\n"), std::string::npos);
  EXPECT_NE(view.find("Причина:\njava.lang.IllegalStateException: boom\n\n"), std::string::npos);
  auto start = view.find("Последние строки:\n");
  ASSERT_NE(start, std::string::npos);
  auto block = view.substr(start + std::string("Последние строки:\n").size());
  // The block ends at the first empty line, so the lines fed in above must not be empty or the cut
  // would come too early.
  block = block.substr(0, block.find("\n\n"));
  auto lines = strings::Split(block, "\n");
  ASSERT_EQ(lines.size(), 400u);
  // 502 lines in all: the first 102 standard-output lines fall away.
  EXPECT_EQ(lines.front(), "out 102");
  // "out 102" to "out 199" take indexes 0 to 97, so standard error starts at 98 and latest.log
  // fills 100 to 399.
  EXPECT_EQ(lines[98], "err 0");
  EXPECT_EQ(lines.back(), "latest 299 --accessToken [REDACTED]");
  EXPECT_EQ(view.find("--accessToken L"), std::string::npos);
  EXPECT_NE(view.find("- latest.log: " + f.tmp / "logs/latest.log"), std::string::npos);
  EXPECT_NE(view.find("- debug.log: not found\n"), std::string::npos);
}

// Exit code 0 and a manual stop each rule out a crash, the former even with a report present.
// Otherwise a stop message excuses a non-zero code, in any letter case, unless a fresh report
// contradicts it.
TEST(Service, EndVerdicts) {
  struct Case {
    std::string name;
    int code;
    bool manual;
    std::string lastOut;
    bool report;
    bool crash;
  } cases[] = {
      {"exit 0 with a report", 0, false, "", true, false},
      {"manual stop", 1, true, "", false, false},
      {"clean stop", 1, false, "[12:00:00] [Server thread/INFO]: STOPPING!", false, false},
      {"clean stop but a fresh report", 1, false, "[Server thread/INFO]: Stopping!", true, true},
      {"no clean stop", -1, false, "[Render thread/INFO]: frame", false, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.report)
      f.tmp.Write("crash-reports/crash-2026-client.txt", "---- Minecraft Crash Report ----\nDescription: Ticking\n");
    f.svc->AppendStdout(c.lastOut);
    auto ei = f.svc->OnProcessExit(Context::Background(), c.code, c.manual);
    EXPECT_EQ(ei.IsCrash, c.crash) << c.name;
    // A crash view exists exactly when the verdict is a crash.
    EXPECT_EQ(ei.CrashViewPath.empty(), !c.crash) << c.name;
    if (c.report && c.crash) {
      EXPECT_EQ(ei.ShortCause, "Ticking");
    }
  }
}

TEST(Service, TheEndOfACrashWaitsForTheGamesFiles) {
  TempDir tmp;
  kx::testing::FakeClock clock;
  SessionInfo info;
  info.GameDir = tmp.path();
  info.JavaVersion = "x";
  auto svc = Service::NewService(Context::Background(), info, clock);
  std::thread t([&] { (void)svc->OnProcessExit(Context::Background(), 1, false); });
  // Makes sure the service is already asleep, so the report below can't be there before the wait
  // begins.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The report lands while the service waits.
  tmp.Write("crash-reports/crash-late.txt", "Description: Late report\n");
  // Has to cover the service's default delay, or the join below would hang. The report must be
  // written before this step, because the service looks for it on waking.
  clock.Advance(std::chrono::milliseconds(1500));
  t.join();
  EXPECT_EQ(svc->ExitInfoSnapshot().ShortCause, "Late report");
}

}  // namespace
}  // namespace kx::mine::crashdiagnostics
