#pragma once
// Crash diagnostics of one game run: the game's output captured line by
// line with secrets masked (in memory and in a console log beside the
// game's logs), the verdict on the run's end, a crash view naming the
// cause, and the diagnostic archive built from all of it.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine::crashdiagnostics {

struct SessionInfo {
  std::string InstanceID;
  std::string InstanceName;
  std::string MinecraftVersion;
  std::string LoaderType;
  std::string LoaderVersion;
  std::string JavaPath;
  std::string JavaVersion;
  std::vector<std::string> JVMArgs;
  std::vector<std::string> GameArgs;
  std::string WorkDir;
  std::string GameDir;
  std::string InstanceRoot;
  std::string LogsDir;
  WallTime StartedAt{};
  // Secrets of the launch beyond those its arguments carry (session and
  // client tokens, the authentication server's keys): masked wherever
  // they appear in what is kept or shown of the run.
  std::vector<std::string> Secrets;
};

struct ExitInfo {
  int ExitCode = 0;
  bool ManualStop = false;
  WallTime FinishedAt{};
  std::string CrashViewPath;
  std::string ConsoleLogPath;
  std::string ShortCause;
  bool IsCrash = false;
};

// A byte sink for one of the game's streams; every write is taken whole.
using ByteSink = std::function<void(std::string_view)>;

// Each stream's captured lines are held to this many bytes (a line counts
// its length plus one).
inline constexpr size_t kCaptureBudget = 2 * 1024 * 1024;

// The captured lines of one stream under the budget.
class lineBuffer {
 public:
  void add(std::string line);
  std::vector<std::string> copy() const { return {lines_.begin(), lines_.end()}; }
  size_t bytes() const { return bytes_; }
  size_t size() const { return lines_.size(); }

 private:
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Completes the facts. Asking Java for its version is bounded by ctx and
  // by 15 s; the clock gives the start and end times.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  static std::shared_ptr<Service> NewService(const Context& ctx, SessionInfo info, const Clock& clock = SystemClock());

  // Opens the console log and writes its header. On failure the capture
  // goes on in memory only.
  Status StartCapture();
  void AppendStdout(std::string_view line);
  void AppendStderr(std::string_view line);
  // Sinks that split what they are given into lines of that stream. All
  // complete lines of one write reach the console log in one write, and
  // nothing but the unfinished last line is kept between writes.
  ByteSink StdoutWriter();
  ByteSink StderrWriter();
  void ImportExternalLog(std::string_view path);

  // Handles the end of the run once; later calls return the stored outcome.
  ExitInfo OnProcessExit(const Context& ctx, int exitCode, bool manualStop);
  std::pair<std::string, std::string> BuildCrashView(int exitCode, const std::vector<std::string>& stdoutLines,
                                                     const std::vector<std::string>& stderrLines);
  // The diagnostic report of this run in the logs folder.
  Result<std::string> CreateDiagnosticArchive();

  std::string ConsoleLogPath() const { return consoleLogPath_; }
  std::string CrashViewPath() const;
  ExitInfo ExitInfoSnapshot() const;
  SessionInfo Session() const { return info_; }
  const std::vector<std::string>& LaunchSecretValues() const { return launchSecrets_; }
  std::vector<std::string> StdoutLines() const;
  std::vector<std::string> StderrLines() const;

  // How long the end of a non-zero run waits for the game's files to land.
  std::chrono::milliseconds settleDelay{1500};

  // Captures complete lines of one stream (0 stdout, 1 stderr): every
  // line of the text, which ends in "\n", in one console log write.
  void appendChunk(int stream, std::string_view lines);

 private:
  Service(SessionInfo info, const Clock& clock) : info_(std::move(info)), clock_(clock) {}
  std::string buildHeader() const;
  std::pair<std::string, std::string> buildCrashViewFromSources(int exitCode, const struct logSources& src);

  SessionInfo info_;
  const Clock& clock_;
  // The launch's own secret values, from its arguments and info_.Secrets.
  std::vector<std::string> launchSecrets_;
  mutable std::mutex mu_;
  int consoleFd_ = -1;
  std::string consoleLogPath_;
  std::string crashViewPath_;
  lineBuffer lines_[2];  // stdout, stderr
  ExitInfo exitInfo_;
  bool finished_ = false;
};

void SetLastService(std::shared_ptr<Service> svc);
std::shared_ptr<Service> LastService();
// The session whose capture started last, running or ended: the one whose
// console a page follows while the game runs (LastService is set only at
// the exit).
void SetCapturingService(std::shared_ptr<Service> svc);
std::shared_ptr<Service> CapturingService();

// (latest.log, debug.log) in the game directory's "logs" folder.
std::pair<std::string, std::string> FindLatestMinecraftLogs(std::string_view gameDir);

// Secrets in a text (trimmed first) or an argument list replaced by
// "[REDACTED]".
std::string RedactSensitiveData(std::string_view text);
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);
// The same replacements on a line kept as it stands (no trimming), for
// copies of the game's own files.
std::string maskLine(std::string_view line);
// Whether maskLine or MaskValues (with these values) may change anything
// in text, which may hold many lines: false lets every line of it go as it
// stands.
bool mayHoldSecretWord(std::string_view text);
bool mayHoldValue(std::string_view text, const std::vector<std::string>& values);
// The secret values one launch handed the game: those after
// --accessToken, --session and --clientToken, those of -D...token=
// properties, and info.Secrets. Values too short to be secrets are left
// out: masking them would blank ordinary words.
std::vector<std::string> LaunchSecrets(const SessionInfo& info);
// Every occurrence of each value in text replaced by "[REDACTED]".
std::string MaskValues(std::string text, const std::vector<std::string>& values);
// Public for the launcher's own copy of the game's output.
std::string MaskLaunchLine(std::string_view line, const std::vector<std::string>& values);

// Blank or "unknown" prints as "not found".
std::string displayValue(std::string_view v);
// Local YYYYMMDD-HHMMSS.
std::string timestampTag(WallTime t);
// Local RFC 3339 to the second.
std::string formatTime(WallTime t);
// First banner line of `java -version`, masked; "unknown" when none comes
// within the timeout or before ctx ends.
std::string detectJavaVersion(const Context& ctx, std::string_view javaPath,
                              Duration timeout = std::chrono::seconds(15));
std::string loaderLabelFromVersion(std::string_view version);

}  // namespace kx::mine::crashdiagnostics
