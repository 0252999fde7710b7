/*
 * Checks the functions that find the reason for a crash in files and captured lines. Some read the
 * disk: the tail of a log, the newest fresh crash report, the JVM's fatal-error file. Others work
 * on a logSources value that gathers those texts, and pick one short cause, recognise a clean stop
 * or cut a report down for display. The file tests set modification times by hand, since freshness
 * is measured against the start of the run.
 */
#include "backend/mine/crashdiagnostics/cause.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tempdir.h"

namespace kx::mine::crashdiagnostics {
namespace {

using kx::testing::TempDir;
using V = std::vector<std::string>;

// Sets access and modification time alike, since utimensat takes the pair in that order. The
// nanosecond count is split into whole seconds and a remainder, as timespec requires. It returns
// void because ASSERT_EQ can't be used in a function that returns a value.
void setMtime(const std::string& path, WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// A final newline ends the last line and adds no empty one, so "a\nb\nc\n" has three lines. Asking
// for 0 lines, or reading an empty file, gives an empty list and not a failure.
TEST(TailFileLines, LastLinesOfAFile) {
  TempDir tmp;
  std::string big;
  for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\r\n";  // spans several 64 KiB blocks
  struct Case {
    std::string content;
    int n;
    V want;
  } cases[] = {
      {"a\nb\nc\n", 10, {"a", "b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\r\nb\r\n", 1, {"b"}},
      {"", 5, {}},
      {"a\n", 0, {}},
      {big, 3, {"line 29997", "line 29998", "line 29999"}},
  };
  for (const auto& c : cases) {
    auto p = tmp.Write("f.log", c.content);
    auto got = TailFileLines(p, c.n);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // The last 20000 lines take 12 bytes each, 240000 in all, so the answer has to be put together
  // across block borders without splitting or losing a line.
  auto tail = TailFileLines(tmp.Write("f.log", big), 20000);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 20000u);
  EXPECT_EQ(tail->front(), "line 10000");
  // The two kinds of nothing differ: a file that can't be found gives no value, a blank path gives
  // an empty list.
  EXPECT_FALSE(TailFileLines(tmp / "missing.log", 5));
  EXPECT_TRUE(TailFileLines("  ", 5)->empty());
}

// A file may be somewhat older than the start of the run: 119 seconds before it still counts, 121
// does not. Without that limit a report from an earlier run could be blamed for this one.
TEST(CrashFiles, FreshnessNewestAndNames) {
  TempDir tmp;
  const WallTime start = WallClock::now();
  auto old = tmp.Write("crash-reports/crash-a.txt", "Description: old\n");
  setMtime(old, start - std::chrono::seconds(121));
  EXPECT_EQ(findFreshCrashReport(tmp.path(), start).first, "");
  setMtime(old, start - std::chrono::seconds(119));
  EXPECT_EQ(findFreshCrashReport(tmp.path(), start).first, old);
  // The newer wins, whatever the names; upper-case names count, folders not.
  auto newer = tmp.Write("crash-reports/CRASH-0-OLDNAME.TXT", "Description: newer\n");
  setMtime(newer, start - std::chrono::seconds(10));
  // The folder has just been made, so its time is later than both reports and it would win if
  // folders were considered.
  std::filesystem::create_directories(tmp / "crash-reports/crash-dir.txt");
  auto [path, text] = findFreshCrashReport(tmp.path(), start);
  EXPECT_EQ(path, newer);
  EXPECT_EQ(text, "Description: newer\n");

  EXPECT_EQ(findFreshHSErr(tmp.path(), start), "");
  auto hs = tmp.Write("hs_err_pid42.log", "#\n");
  setMtime(hs, start - std::chrono::seconds(121));
  EXPECT_EQ(findFreshHSErr(tmp.path(), start), "");
  setMtime(hs, start);
  // Blanks around the directory are trimmed before the search, and the returned path is built from
  // the trimmed form.
  EXPECT_EQ(findFreshHSErr(" " + tmp.path() + " ", start), hs);
}

TEST(CrashFiles, FatalErrorSnippet) {
  TempDir tmp;
  std::string filler;
  // 900 lines of padding, placed after the frame in one case and before it in another, so the
  // frame has to be found near either end of a long file.
  for (int i = 0; i < 900; ++i) filler += "0x00007f: 0x" + std::to_string(i) + "\n";
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"frame on the next line, file of 900 lines",
       "#\n# A fatal error has been detected by the Java Runtime Environment:\n#\n#  SIGSEGV (0xb)\n#\n"
       "# JRE version: x\n# Java VM: y\n# Problematic frame:\n# V  [libjvm.so+0xe0b2f5]  Unsafe_PutLong+0x1b5\n#\n" +
           filler,
       "Problematic frame: V  [libjvm.so+0xe0b2f5]  Unsafe_PutLong+0x1b5"},
      {"frame on the same line", "x\nProblematic frame: C  [libc.so.6+0x1]\n", "Problematic frame: C  [libc.so.6+0x1]"},
      {"banner only", "#\n# A fatal error has been detected by the Java Runtime Environment:\n",
       "# A fatal error has been detected by the Java Runtime Environment:"},
      {"frame only in the tail", filler + "Problematic frame: J 1 x\n", "Problematic frame: J 1 x"},
      {"neither", "hello\n", ""},
  };
  // A frame on its own line is joined to the label and loses its leading "# ", whereas the banner,
  // used when there is no frame, is returned with it.
  for (const auto& c : cases) EXPECT_EQ(extractHSErrSnippet(tmp.Write("hs.log", c.content)), c.want) << c.name;
  EXPECT_EQ(extractHSErrSnippet(""), "");
}

TEST(Cause, OrderOfTheSearch) {
  struct Case {
    std::string name;
    logSources src;
    std::string want;
  };
  // Fills in just the fields a case needs and leaves the rest at their defaults, so a case shows
  // which sources compete.
  auto with = [](auto f) {
    logSources s;
    f(s);
    return s;
  };
  // The cases run from the strongest evidence to the weakest, and many add a weaker rival that
  // must lose. "Caused by: second" beats the loader message after it because the kind of line
  // counts before its position. Among lines of the same kind the later one wins, as "second" does
  // over "first".
  Case cases[] = {
      {"report description wins over everything", with([](logSources& s) {
         s.crashReport = "---- Minecraft Crash Report ----\nDescription: Rendering overlay\n";
         s.hsErrSnippet = "Problematic frame: x";
         s.stdoutLines = {"Caused by: java.lang.Foo"};
       }),
       "Rendering overlay"},
      {"label alone, wording on the next line",
       with([](logSources& s) { s.crashReport = "  description:\n  Ticking entity  \n"; }), "Ticking entity"},
      {"crash phrase of the report",
       with([](logSources& s) { s.crashReport = "The game crashed whilst ticking world\n"; }), "ticking world"},
      {"fatal-error snippet", with([](logSources& s) {
         s.hsErrSnippet = " Problematic frame: V ";
         s.stdoutLines = {"Caused by: x"};
       }),
       "Problematic frame: V"},
      {"last cause line across sources", with([](logSources& s) {
         s.stdoutLines = {"Caused by: first"};
         s.latestTail = {"Caused by: second", "Mod loading has failed"};
         s.stderrLines = {"java.lang.RuntimeException: x"};
       }),
       "second"},
      {"debug tail searched before latest", with([](logSources& s) {
         s.latestTail = {"Caused by: latest"};
         s.debugTail = {"Caused by: debug"};
       }),
       "debug"},
      {"crash phrase in the logs", with([](logSources& s) {
         s.stdoutLines = {"The game crashed whilst rendering: boom", "Exception x"};
       }),
       "rendering: boom"},
      {"mod-loading marker beats an exception", with([](logSources& s) {
         s.stdoutLines = {"MIXIN APPLY FAILED for x", "java.lang.RuntimeException"};
       }),
       "MIXIN APPLY FAILED for x"},
      {"information-level exception skipped", with([](logSources& s) {
         // The later line also says "Exception", but at information level, so the search passes
         // over it and goes back to the earlier error.
         s.stdoutLines = {"java.lang.NoClassDefFoundError: a/B", "[12:00] [main/INFO]: Exception handler ready"};
       }),
       "java.lang.NoClassDefFoundError: a/B"},
      {"info line still an error line",
       with([](logSources& s) { s.stdoutLines = {"[main/INFO]: Exception ERROR here"}; }),
       "[main/INFO]: Exception ERROR here"},
      {"error line", with([](logSources& s) {
         s.stderrLines = {"[ERROR] disk full", "[main/WARN]: slow"};
       }),
       "[ERROR] disk full"},
      {"nothing", with([](logSources& s) { s.stdoutLines = {"[main/INFO]: hi"}; }), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractPossibleCause(c.src), c.want) << c.name;
}

TEST(Cause, CleanStopWindowIsTheLast40Lines) {
  // Builds 60 lines with the stop message at the given place from the end, counted from 1. For 41
  // that is index 19, just outside the last 40 (indexes 20 to 59); for 40 it is index 20, the
  // first one inside.
  auto lines = [](size_t fromEnd) {
    V v(60, "[Render thread/INFO]: frame");
    v[v.size() - fromEnd] = "[Server thread/INFO]: Stopping!";
    return v;
  };
  logSources s;
  s.stdoutLines = lines(41);
  EXPECT_FALSE(hasCleanShutdownTail(s));
  s.stdoutLines = lines(40);
  EXPECT_TRUE(hasCleanShutdownTail(s));
  s.stdoutLines = lines(41);
  s.latestTail = lines(40);
  // Standard output still has its message too far back, so latest.log alone is enough.
  EXPECT_TRUE(hasCleanShutdownTail(s));
  s.latestTail = {};
  s.debugTail = lines(1);
  // Here the message is the very last line of the debug tail and still doesn't count: that source
  // is not consulted for a clean stop.
  EXPECT_FALSE(hasCleanShutdownTail(s));
}

TEST(Cause, CrashReportSection) {
  EXPECT_EQ(formatCrashReportSection("  \n "), "not found");
  std::string text;
  for (int i = 0; i < 100; ++i) text += "r" + std::to_string(i) + "\n";
  auto section = formatCrashReportSection(text);
  EXPECT_TRUE(section.starts_with("r0\nr1\n"));
  // The first 80 lines are kept, r0 to r79, without a final newline. A report carries its
  // description near the top, so the end is what can be cut.
  EXPECT_TRUE(section.ends_with("\nr79"));
}

}  // namespace
}  // namespace kx::mine::crashdiagnostics
