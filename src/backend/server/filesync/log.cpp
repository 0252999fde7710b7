/*
 * Appends filesync trace lines to a day file beside the executable. Write opens the file on demand
 * under the trace's lock, takes a shared reference and writes outside that lock, so a slow disk
 * does not block switching. The file has a second lock of its own for whole lines. A failed open
 * leaves no file, drops the line silently and is tried again on the next one.
 */
#include "core/paths.h"
#include "backend/server/filesync/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/files.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace kx::server::filesync {

namespace {

constexpr std::string_view kPrefix = "[filesync] ";

std::string runningExecutable() { return ExecutablePath(); }

// Local time, with tm's offsets undone: tm_year 125, tm_mon 2 and tm_mday 7 give "20250307".
std::string dayStamp(WallTime t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

struct SyncTrace::File {
  explicit File(UniqueFd f) : fd(std::move(f)) {}
  const UniqueFd fd;
  // One line per write(2) keeps lines whole; the lock keeps them in order.
  std::mutex mu;
  void WriteLine(const std::string& line) {
    std::lock_guard lk(mu);
    std::string_view s = line;
    // write may take part of the line, so the rest is sent again. An interrupted call is repeated;
    // another error drops the remainder.
    while (!s.empty()) {
      ssize_t n = ::write(fd.get(), s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string path;
};

SyncTrace::SyncTrace(TraceOptions opts) : opts_(std::move(opts)) {
  if (!opts_.executablePath) opts_.executablePath = runningExecutable;
}

SyncTrace::~SyncTrace() = default;

void SyncTrace::ensureSyncLoggerLocked() {
  // An open file is kept past midnight, so its name carries the day it was opened.
  if (file_) return;
  std::string exe = opts_.executablePath();
  if (exe.empty()) return;
  std::string dir = JoinPath({DirName(exe), "logs"});
  if (!MkdirAll(dir, 0755)) return;
  const Clock& clock = opts_.clock ? *opts_.clock : SystemClock();
  std::string path = JoinPath({dir, "filesync-trace-" + dayStamp(clock.Now()) + ".log"});
  // Append mode continues a file already begun that day instead of truncating it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  file_ = std::make_shared<File>(std::move(fd));
  file_->path = path;
  file_->WriteLine(std::string(kPrefix) + log::LinePrefix(clock.Now()) + "debug logging enabled: " + path + "\n");
}

void SyncTrace::SetDebugFileLogging(bool on) {
  std::lock_guard lk(mu_);
  file_.reset();
  if (on) ensureSyncLoggerLocked();
}

void SyncTrace::Write(std::string_view message) {
  std::shared_ptr<File> f;
  {
    std::lock_guard lk(mu_);
    ensureSyncLoggerLocked();
    f = file_;
  }
  if (!f) return;
  const Clock& clock = opts_.clock ? *opts_.clock : SystemClock();
  std::string line = std::string(kPrefix) + log::LinePrefix(clock.Now());
  line.append(message);
  // The prefix guarantees a non-empty line, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  f->WriteLine(line);
}

std::string SyncTrace::OpenPath() const {
  std::lock_guard lk(mu_);
  return file_ ? file_->path : std::string();
}

SyncTrace& Trace() {
  static SyncTrace trace;
  return trace;
}

void SetDebugFileLogging(bool on) { Trace().SetDebugFileLogging(on); }

}  // namespace kx::server::filesync
