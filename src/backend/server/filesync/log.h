#pragma once
// The pack-sync trace: a day file "filesync-trace-YYYYMMDD.log" in the
// "logs" folder beside the executable, with lines
// "[filesync] 2025/03/07 14:05:09.123456 <message>". It opens on the first
// trace line of the run (or at once with -dev) and stays open; it never
// reports an error to its callers. Without the executable's folder there
// is no trace at all.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/goformat.h"

namespace kx::server::filesync {

struct TraceOptions {
  // The running executable's path; empty result: no trace. Default: the
  // path of this process's executable.
  std::function<std::string()> executablePath;
  // Local date of the file name and the line stamps. nullptr: system clock.
  const Clock* clock = nullptr;
};

class SyncTrace {
 public:
  explicit SyncTrace(TraceOptions opts = {});
  ~SyncTrace();
  SyncTrace(const SyncTrace&) = delete;
  SyncTrace& operator=(const SyncTrace&) = delete;

  // Closes an open trace; with on, opens it again at once.
  void SetDebugFileLogging(bool on);
  // One line, opening the trace first when none is open.
  void Write(std::string_view message);
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Write(SprintfArgs(format, {FmtArg(args)...}));
  }

  // The open file's path, or empty.
  std::string OpenPath() const;

 private:
  struct File;
  // With mu_ held.
  void ensureSyncLoggerLocked();

  TraceOptions opts_;
  mutable std::mutex mu_;
  // Shared with writers so a line in flight keeps its file open while the
  // trace is being switched off.
  std::shared_ptr<File> file_;
};

// The process-wide trace.
SyncTrace& Trace();
void SetDebugFileLogging(bool on);

template <class... A>
void syncLogf(std::string_view format, const A&... args) {
  Trace().Write(SprintfArgs(format, {FmtArg(args)...}));
}

}  // namespace kx::server::filesync
