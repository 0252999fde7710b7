#pragma once
// Day trace files: diagnostic lines appended to "<prefix>YYYYMMDD.log" in the
// "logs" folder beside the executable. Every line opens, appends and closes
// the file, so nothing stays open between lines and a day's file is never
// rotated or shortened. Writing never fails from the caller's point of view:
// a folder that cannot take the file simply gets no line.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace kx {

struct DayTraceOptions {
  // Folder for the day files; empty means DefaultDayTraceDir() of the
  // running executable, worked out for every line.
  std::string dir;
  // Time source for the line stamp and the day in the file name;
  // nullptr means SystemClock().
  const Clock* clock = nullptr;
};

class DayTrace {
 public:
  explicit DayTrace(std::string prefix, DayTraceOptions opts = {});
  DayTrace(const DayTrace&) = delete;
  DayTrace& operator=(const DayTrace&) = delete;

  // Appends "<time> <message>\n" to the file of the line's local day.
  void Write(std::string_view message);
  // The file a line stamped t goes to.
  std::string PathFor(WallTime t) const;
  const std::string& prefix() const { return prefix_; }

  // Redirects a process-wide trace (tests) and returns the previous options.
  DayTraceOptions SetOptions(DayTraceOptions opts);

 private:
  DayTraceOptions options() const;
  std::string pathFor(const DayTraceOptions& o, WallTime t) const;

  const std::string prefix_;
  mutable std::mutex optMu_;
  DayTraceOptions opts_;
  // Serialises folder creation, open, write and close so lines of
  // concurrent writers never interleave.
  std::mutex fileMu_;
};

// The one process-wide trace for a file prefix ("download-trace-", ...).
DayTrace& SharedDayTrace(std::string_view prefix);

// "logs" in the folder of exePath; when exePath is blank, "logs" in
// "KestrovaLauncher" in TMPDIR (or /tmp when TMPDIR is empty).
std::string DayTraceDirFor(std::string_view exePath);
// DayTraceDirFor the running executable.
std::string DefaultDayTraceDir();

// Local time in RFC 3339 with up to nine fractional digits, trailing zeros
// (and a zero fraction with its point) left out, "Z" for a zero offset:
// "2024-03-01T00:00:00.5+03:00".
std::string FormatLocalRFC3339Nano(WallTime t);

}  // namespace kx
