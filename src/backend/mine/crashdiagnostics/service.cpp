/*
 * Follows one game run from launch to exit and turns a crash into a readable text file.
 * StartCapture opens the console log, and the stream writers then cut raw output into whole lines
 * for appendChunk, which masks them and stores them both in that file and in line buffers in
 * memory. OnProcessExit closes the log, decides whether the exit was a crash and, if so, has the
 * crash view written from the buffers and the game's own files. mu_ guards the buffers, the
 * descriptor and the exit result between threads. Two globals with their own locks publish the
 * service that captures and the last one that finished.
 */
#include "backend/mine/crashdiagnostics/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <shared_mutex>

#include "backend/mine/crashdiagnostics/cause.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/proc/process.h"

namespace kx::mine::crashdiagnostics {

using strings::Contains;
using strings::Join;
using strings::Split;
using strings::ToLower;
using strings::TrimSpace;
using strings::TrimSpaceView;

namespace {

// Indexed by the same stream number as lines_: 0 is stdout and 1 is stderr.
constexpr std::string_view kStreamNames[2] = {"stdout", "stderr"};

// Guards only the pointer g_last, not the service behind it, which has its own mutex.
std::shared_mutex g_lastMu;
std::shared_ptr<Service> g_last;

// "Fabric" and "0.15.7" give "Fabric 0.15.7". With both blank the result is empty, which
// displayValue turns into "not found".
std::string loaderText(const SessionInfo& s) {
  auto text = TrimSpace(s.LoaderType);
  if (auto v = TrimSpace(s.LoaderVersion); !v.empty()) text += " " + v;
  return text;
}

// localtime_r fills the caller's own struct, where localtime would share one static buffer between
// threads.
std::tm localTm(WallTime t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

void lineBuffer::add(std::string line) {
  // The extra byte stands for the newline, and the dropping loop must count the same way or bytes_
  // would drift from what is held.
  const size_t l = line.size() + 1;
  if (bytes_ + l > kCaptureBudget && l < bytes_) {
    // Over budget, about half of the held bytes go at once along with room for the new line, so
    // that trimming does not happen again on the next add. With 1000 bytes held and a line of 100,
    // at least 600 are dropped.
    size_t want = l + bytes_ / 2;
    // For a large line the sum may exceed what is held: 1000 bytes and a line of 600 would ask for
    // 1100, so 400 are asked for instead. The test l < bytes_ above keeps this subtraction
    // positive.
    if (want >= bytes_) want = bytes_ - l;
    size_t dropped = 0;
    while (dropped < want && !lines_.empty()) {
      dropped += lines_.front().size() + 1;
      lines_.pop_front();
    }
    bytes_ -= dropped;
  }
  bytes_ += l;
  lines_.push_back(std::move(line));
}

// "unknown" is what detectJavaVersion returns on failure, so it is shown like a missing value.
std::string displayValue(std::string_view v) {
  auto t = TrimSpace(v);
  if (t.empty() || t == "unknown") return "not found";
  return t;
}

// Has no colons or spaces, since it becomes part of file names, as in "20240131-154210". The
// console log and the crash view both use the run's start time, so their names carry the same tag.
std::string timestampTag(WallTime t) {
  auto tm = localTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string formatTime(WallTime t) {
  auto tm = localTm(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, or both hours and minutes would carry a
  // minus. An offset of 19800 seconds gives "+05:30", and -12600 gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

// Runs the given binary with "-version" and returns the first line of its output that is not
// blank, or "unknown". It blocks until the process ends or the timeout passes.
std::string detectJavaVersion(const Context& ctx, std::string_view javaPath, Duration timeout) {
  if (TrimSpaceView(javaPath).empty()) return "unknown";
  auto [bounded, cancel] = WithTimeout(ctx, timeout);
  proc::Command cmd;
  cmd.path = std::string(javaPath);
  cmd.args = {"-version"};
  // Both streams are captured because Java prints its version to stderr.
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  // A JVM that forks helpers must not keep us reading past the deadline.
  cmd.newProcessGroup = true;
  cmd.waitDelay = std::chrono::seconds(1);
  std::string output;
  bool failed = false;
  if (auto r = proc::Run(bounded, cmd)) {
    output = r->stdoutData + r->stderrData;
  } else {
    failed = true;
    // A nonzero exit may still have printed a version, so its output is used, but not once the
    // deadline has passed, when it may be cut short.
    if (auto* ee = As<proc::ExitError>(r.error()); ee && !bounded.Done()) output = ee->stdoutData + ee->stderrData;
  }
  cancel();
  auto trimmed = TrimSpace(output);
  if (failed && trimmed.empty()) return "unknown";
  for (const auto& line : Split(trimmed, "\n")) {
    if (auto t = TrimSpace(line); !t.empty()) return RedactSensitiveData(t);
  }
  return "unknown";
}

// "neoforge" contains "forge", so it must be tested first. A version naming none of the loaders,
// an empty one included, counts as Vanilla.
std::string loaderLabelFromVersion(std::string_view version) {
  auto v = ToLower(TrimSpaceView(version));
  if (Contains(v, "neoforge")) return "NeoForge";
  if (Contains(v, "forge")) return "Forge";
  if (Contains(v, "fabric")) return "Fabric";
  if (Contains(v, "quilt")) return "Quilt";
  return "Vanilla";
}

// Only builds the two paths; neither file need exist.
std::pair<std::string, std::string> FindLatestMinecraftLogs(std::string_view gameDir) {
  auto logs = JoinPath({TrimSpaceView(gameDir), "logs"});
  return {JoinPath({logs, "latest.log"}), JoinPath({logs, "debug.log"})};
}

// Fills the blank fields of info before the service is built. A blank JavaVersion makes this start
// a Java process and wait for it, so pass the version when it is known.
std::shared_ptr<Service> Service::NewService(const Context& ctx, SessionInfo info, const Clock& clock) {
  if (info.StartedAt == WallTime{}) info.StartedAt = clock.Now();
  if (TrimSpaceView(info.LogsDir).empty() && !TrimSpaceView(info.GameDir).empty())
    info.LogsDir = JoinPath({info.GameDir, "logs"});
  if (TrimSpaceView(info.JavaVersion).empty()) info.JavaVersion = detectJavaVersion(ctx, info.JavaPath);
  if (TrimSpaceView(info.LoaderType).empty()) info.LoaderType = loaderLabelFromVersion(info.MinecraftVersion);
  std::shared_ptr<Service> svc(new Service(std::move(info), clock));
  // Read from svc->info_ because info has been moved away. It must be done before any output
  // arrives, as appendChunk masks with this list.
  svc->launchSecrets_ = LaunchSecrets(svc->info_);
  return svc;
}

// A run abandoned before its end still gives its descriptor back.
Service::~Service() {
  // OnProcessExit sets the descriptor to -1 after closing it, so it is not closed a second time
  // here.
  if (consoleFd_ >= 0) ::close(consoleFd_);
}

std::string Service::buildHeader() const {
  const auto& s = info_;
  std::string h;
  h += Sprintf("Started: %s\n", formatTime(s.StartedAt));
  h += Sprintf("Instance: %s (%s)\n", displayValue(s.InstanceName), displayValue(s.InstanceID));
  h += Sprintf("Minecraft version: %s\n", displayValue(s.MinecraftVersion));
  h += Sprintf("Loader: %s\n", displayValue(loaderText(s)));
  h += Sprintf("Java path: %s\n", displayValue(s.JavaPath));
  h += Sprintf("Java version: %s\n", displayValue(s.JavaVersion));
  h += Sprintf("Work dir: %s\n", displayValue(s.WorkDir));
  h += Sprintf("Game dir: %s\n", displayValue(s.GameDir));
  // A flag and its value are separate arguments, so a pattern applied to each alone would not see
  // them together; RedactArgs hides the value by its position after the flag.
  h += Sprintf("JVM args: %s\n", Join(RedactArgs(s.JVMArgs), " "));
  h += Sprintf("Game args: %s\n", Join(RedactArgs(s.GameArgs), " "));
  h += "\n";
  return h;
}

// On failure no descriptor is stored, and appendChunk then keeps lines in memory only.
Status Service::StartCapture() {
  std::lock_guard lk(mu_);
  KX_CHECK(MkdirAll(info_.LogsDir, 0755));
  consoleLogPath_ =
      JoinPath({info_.LogsDir, Sprintf("kestrova-minecraft-console-%s.log", timestampTag(info_.StartedAt))});
  int fd = ::open(consoleLogPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error(Sprintf("open %s: %s", consoleLogPath_, std::strerror(errno))));
  consoleFd_ = fd;
  (void)WriteAll(consoleFd_, buildHeader(), consoleLogPath_);
  // Called with mu_ held, so g_capturingMu is taken after mu_; code holding g_capturingMu must not
  // wait for mu_. The global's reference also keeps this service alive until another one replaces
  // it.
  SetCapturingService(shared_from_this());
  return Ok();
}

void Service::appendChunk(int stream, std::string_view text) {
  // Masking is done into local storage before mu_ is taken, so that slow patterns do not hold up
  // the other stream or the readers.
  std::vector<std::string> masked;
  std::string out;
  size_t start = 0;
  // The launch's values are looked for once in the whole chunk; a chunk
  // without them has no line that holds one.
  const bool values = mayHoldValue(text, launchSecrets_);
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text, and start then passes the size
    // and ends the loop. "a\n\nb" gives "a", an empty line and "b".
    if (nl == std::string_view::npos) nl = text.size();
    // Also trims the line, so indentation is lost in both the file and the buffers.
    std::string line = RedactSensitiveData(text.substr(start, nl - start));
    masked.push_back(values ? MaskValues(std::move(line), launchSecrets_) : std::move(line));
    start = nl + 1;
  }
  std::lock_guard lk(mu_);
  for (auto& line : masked) {
    if (consoleFd_ >= 0) {
      out += '[';
      out += kStreamNames[stream];
      out += "] ";
      out += line;
      out += '\n';
    }
    lines_[stream].add(std::move(line));
  }
  // One write for the whole chunk, still under mu_: the two streams' chunks stay whole, and
  // OnProcessExit cannot close the descriptor in between.
  if (consoleFd_ >= 0 && !out.empty()) (void)WriteAll(consoleFd_, out, consoleLogPath_);
}

// The added newline lets an empty line be recorded; appendChunk stores nothing for empty text.
void Service::AppendStdout(std::string_view line) { appendChunk(0, std::string(line) + "\n"); }
void Service::AppendStderr(std::string_view line) { appendChunk(1, std::string(line) + "\n"); }

namespace {

// Holds the unfinished last line between writes; complete lines go on at
// once. One writer per stream, fed by that stream's reader only.
class streamWriter {
 public:
  streamWriter(std::shared_ptr<Service> svc, int stream) : svc_(std::move(svc)), stream_(stream) {}
  // Writing "ab" and then "c\nde" first keeps "ab", then sends "abc\n" on and keeps "de". Cutting
  // only at newlines matters for masking, since a secret split over two writes would match in
  // neither half.
  void write(std::string_view data) {
    if (data.empty()) return;
    size_t last = data.rfind('\n');
    if (last == std::string_view::npos) {
      remain_.append(data);
      return;
    }
    if (remain_.empty()) {
      svc_->appendChunk(stream_, data.substr(0, last + 1));
    } else {
      remain_.append(data.substr(0, last + 1));
      svc_->appendChunk(stream_, remain_);
      remain_.clear();
    }
    remain_.assign(data.substr(last + 1));
  }

 private:
  std::shared_ptr<Service> svc_;
  int stream_;
  std::string remain_;
};

}  // namespace

// Each call makes a writer with its own unfinished line, so one sink should serve the stream for
// the whole run. The sink holds a reference to the service and keeps it alive.
ByteSink Service::StdoutWriter() {
  auto w = std::make_shared<streamWriter>(shared_from_this(), 0);
  return [w](std::string_view d) { w->write(d); };
}

ByteSink Service::StderrWriter() {
  auto w = std::make_shared<streamWriter>(shared_from_this(), 1);
  return [w](std::string_view d) { w->write(d); };
}

// Adds the lines of a file as if the game had printed them to stdout. OnProcessExit copies the
// buffers, so import before it for the lines to count there.
void Service::ImportExternalLog(std::string_view path) {
  if (TrimSpaceView(path).empty()) return;
  auto data = ReadFile(std::string(path));
  if (!data) return;
  // Lines past the first one longer than 1 MiB are not read.
  std::string& text = *data;
  for (size_t start = 0; start < text.size();) {
    // find gives npos for a last line without a newline; the minimum turns that into the end of
    // the text.
    size_t nl = std::min(text.find('\n', start), text.size());
    if (nl - start > 1024 * 1024) {
      text.resize(start);
      break;
    }
    start = nl + 1;
  }
  if (text.empty()) return;
  if (!text.ends_with('\n')) text += '\n';
  appendChunk(0, text);
}

ExitInfo Service::OnProcessExit(const Context& ctx, int exitCode, bool manualStop) {
  (void)ctx;
  const auto now = clock_.Now();
  std::vector<std::string> out, err;
  {
    std::lock_guard lk(mu_);
    // A later call gets the first call's result, whatever exit code it passes.
    if (finished_) return exitInfo_;
    if (consoleFd_ >= 0) {
      (void)WriteAll(consoleFd_,
                     Sprintf("\nExit code: %d\nFinished: %s\nManual stop: %v\n", exitCode, formatTime(now), manualStop),
                     consoleLogPath_);
      ::fsync(consoleFd_);
      ::close(consoleFd_);
      consoleFd_ = -1;
    }
    // Copied under the lock; the wait and the file work below run without it, so the getters are
    // not blocked meanwhile.
    out = lines_[0].copy();
    err = lines_[1].copy();
  }
  ExitInfo ei;
  ei.ExitCode = exitCode;
  ei.ManualStop = manualStop;
  ei.FinishedAt = now;
  ei.ConsoleLogPath = consoleLogPath_;
  // A stop by the user or exit code 0 is never a crash, and no evidence is read for it.
  ei.IsCrash = !manualStop && exitCode != 0;
  if (ei.IsCrash) {
    // The game's last files (a crash report, the JVM's fatal-error file)
    // may land just after the process is gone.
    (void)clock_.Sleep(Context::Background(), settleDelay);
    auto src = loadLogSources(info_.GameDir, info_.StartedAt, std::move(out), std::move(err));
    // A fresh crash file settles it; otherwise the shutdown message decides. Exit code 1 with no
    // such file and "Stopping!" among the last lines is not a crash and gets no view.
    bool crash = (!src.crashReport.empty()) || !src.hsErrPath.empty() || !hasCleanShutdownTail(src);
    if (crash) {
      std::tie(ei.CrashViewPath, ei.ShortCause) = buildCrashViewFromSources(exitCode, src);
    } else {
      ei.IsCrash = false;
    }
  }
  {
    std::lock_guard lk(mu_);
    exitInfo_ = ei;
    crashViewPath_ = ei.CrashViewPath;
    finished_ = true;
  }
  // Done after the results are stored, so whoever gets this service from LastService can already
  // read them.
  SetLastService(shared_from_this());
  return ei;
}

// Builds a view from the caller's lines without changing the stored exit result. They go into the
// file as given, so pass lines already masked, as StdoutLines returns them.
std::pair<std::string, std::string> Service::BuildCrashView(int exitCode, const std::vector<std::string>& stdoutLines,
                                                            const std::vector<std::string>& stderrLines) {
  auto src = loadLogSources(info_.GameDir, info_.StartedAt, stdoutLines, stderrLines);
  return buildCrashViewFromSources(exitCode, src);
}

std::pair<std::string, std::string> Service::buildCrashViewFromSources(int exitCode, const logSources& src) {
  const auto& s = info_;
  auto cause = ExtractPossibleCause(src);
  // The game's own files repeat its command line (the JVM's fatal-error
  // file does), so everything not captured by us is masked here.
  std::vector<std::string> recent;
  recent.insert(recent.end(), src.stdoutLines.begin(), src.stdoutLines.end());
  recent.insert(recent.end(), src.stderrLines.begin(), src.stderrLines.end());
  for (const auto& l : src.latestTail) recent.push_back(MaskValues(RedactSensitiveData(l), launchSecrets_));
  // Keeps the end of the list, where latest.log stands: with 300 captured lines and 500 from the
  // log, all 400 come from the log.
  if (recent.size() > 400) recent.erase(recent.begin(), recent.end() - 400);
  auto path = JoinPath({s.LogsDir, Sprintf("kestrova-crash-view-%s.txt", timestampTag(s.StartedAt))});

  auto name = s.InstanceName;
  auto id = TrimSpace(s.InstanceID);
  // Gives "Pack (id1)" when both are set, otherwise whichever one is present; with neither,
  // displayValue writes "not found".
  std::string instance = name;
  if (!name.empty() && !id.empty())
    instance = name + " (" + id + ")";
  else if (name.empty())
    instance = id;

  std::string t = "Minecraft завершился с ошибкой.\n\n";
  t += Sprintf("Exit code: %d\n", exitCode);
  t += Sprintf("Minecraft version: %s\n", displayValue(s.MinecraftVersion));
  t += Sprintf("Loader: %s\n", displayValue(loaderText(s)));
  t += Sprintf("Java: %s / %s\n", displayValue(s.JavaPath), displayValue(s.JavaVersion));
  t += Sprintf("Instance: %s\n", displayValue(instance));
  t += Sprintf("Time: %s\n\n", formatTime(clock_.Now()));
  // The cause may come straight from the game's files, so it is masked before use. The same masked
  // text is returned and becomes ShortCause.
  auto maskedCause = MaskValues(RedactSensitiveData(cause), launchSecrets_);
  if (!maskedCause.empty()) t += Sprintf("Причина:\n%s\n\n", maskedCause);
  if (!recent.empty()) t += Sprintf("Последние строки:\n%s\n\n", Join(recent, "\n"));
  if (auto section = formatCrashReportSection(src.crashReport); section != "not found") {
    std::vector<std::string> masked;
    // MaskLaunchLine is used here because, unlike RedactSensitiveData, it does not trim, so the
    // report's stack frames keep their indentation.
    for (const auto& l : Split(section, "\n")) masked.push_back(MaskLaunchLine(l, launchSecrets_));
    t += Sprintf("Crash report:\n%s\n\n", Join(masked, "\n"));
  }
  if (!src.hsErrSnippet.empty())
    t += Sprintf("JVM fatal error:\n%s\n\n", MaskValues(RedactSensitiveData(src.hsErrSnippet), launchSecrets_));
  else if (!src.hsErrPath.empty())
    t += Sprintf("JVM fatal error:\n%s\n\n", src.hsErrPath);
  // A path whose check fails is listed as "not found", the same as an absent file.
  auto fileOrNotFound = [](std::string_view p) -> std::string {
    auto t = TrimSpace(p);
    if (t.empty()) return "not found";
    if (auto ok = PathExists(t); ok && *ok) return t;
    return "not found";
  };
  t += "Файлы:\n";
  t += Sprintf("- latest.log: %s\n", fileOrNotFound(src.latestLogPath));
  t += Sprintf("- debug.log: %s\n", fileOrNotFound(src.debugLogPath));
  t += Sprintf("- crash report: %s\n", fileOrNotFound(src.crashReportPath));
  t += Sprintf("- full console log: %s\n", fileOrNotFound(consoleLogPath_));
  (void)WriteFile(path, t, 0644);
  return {path, maskedCause};
}

std::string Service::CrashViewPath() const {
  std::lock_guard lk(mu_);
  return crashViewPath_;
}

// Returns a copy; until OnProcessExit has stored its result this is still the initial value.
ExitInfo Service::ExitInfoSnapshot() const {
  std::lock_guard lk(mu_);
  return exitInfo_;
}

std::vector<std::string> Service::StdoutLines() const {
  std::lock_guard lk(mu_);
  return lines_[0].copy();
}

std::vector<std::string> Service::StderrLines() const {
  std::lock_guard lk(mu_);
  return lines_[1].copy();
}

void SetLastService(std::shared_ptr<Service> svc) {
  std::unique_lock lk(g_lastMu);
  g_last = std::move(svc);
}

// Readers share the lock. The returned pointer keeps the service alive even if another run
// replaces it right after.
std::shared_ptr<Service> LastService() {
  std::shared_lock lk(g_lastMu);
  return g_last;
}

namespace {
std::mutex g_capturingMu;
// Kept apart from g_last because it is set when capture starts and the other when a run ends, so
// the two may name different runs.
std::shared_ptr<Service> g_capturing;
}  // namespace

void SetCapturingService(std::shared_ptr<Service> svc) {
  std::lock_guard lk(g_capturingMu);
  g_capturing = std::move(svc);
}

std::shared_ptr<Service> CapturingService() {
  std::lock_guard lk(g_capturingMu);
  return g_capturing;
}

}  // namespace kx::mine::crashdiagnostics
