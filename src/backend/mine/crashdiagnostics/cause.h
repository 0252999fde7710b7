#pragma once
// The evidence a game run left behind (captured output, the tails of the
// game's logs, a fresh crash report, a fresh fatal-error file of the JVM)
// and the one line that best names the cause of a crash.
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace kx::mine::crashdiagnostics {

struct logSources {
  std::vector<std::string> stdoutLines;
  std::vector<std::string> stderrLines;
  std::vector<std::string> latestTail;
  std::vector<std::string> debugTail;
  std::string crashReport;
  std::string crashReportPath;
  std::string hsErrPath;
  std::string hsErrSnippet;
  std::string latestLogPath;
  std::string debugLogPath;
};

// Crash files modified this long before the run's start still belong to it.
inline constexpr auto kFreshSlack = std::chrono::seconds(120);

logSources loadLogSources(std::string_view gameDir, WallTime startedAt, std::vector<std::string> stdoutLines,
                          std::vector<std::string> stderrLines);
// (path, first 32 KiB) of the newest fresh "crash-reports/crash-*.txt".
std::pair<std::string, std::string> findFreshCrashReport(std::string_view gameDir, WallTime startedAt);
// The newest fresh "hs_err_pid*.log" in the game directory.
std::string findFreshHSErr(std::string_view gameDir, WallTime startedAt);
std::string extractHSErrSnippet(std::string_view path);
bool hasCleanShutdownTail(const logSources& src);
std::string ExtractPossibleCause(const logSources& src);
std::string formatCrashReportSection(std::string_view report);
std::string extractCrashReportDescription(std::string_view report);
// The last n lines of a file, read backwards in 64 KiB blocks.
Result<std::vector<std::string>> TailFileLines(std::string_view path, int n);
// Lines as the line reader splits them: at "\n", a "\r" before it dropped,
// a last line without "\n" kept; stops at a line longer than 1 MiB.
std::vector<std::string> splitLines(std::string_view data);
std::string readFileHead(std::string_view path, size_t n);

}  // namespace kx::mine::crashdiagnostics
