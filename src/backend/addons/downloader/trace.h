#pragma once
// The download trace: one line per event of the download manager, the
// transfers, the waits and the installers, appended to the day file
// "download-trace-YYYYMMDD.log" beside the executable.
#include <string_view>

#include "core/daytrace.h"
#include "core/goformat.h"

namespace kx::downloader {

inline constexpr std::string_view kTracePrefix = "download-trace-";

// The process-wide download trace (tests redirect it with SetOptions).
DayTrace& DownloadTrace();

// Formats with Go's verbs and appends one line; never fails.
template <class... A>
void Tracef(std::string_view format, const A&... args) {
  DownloadTrace().Write(SprintfArgs(format, {FmtArg(args)...}));
}

}  // namespace kx::downloader
