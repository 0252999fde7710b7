#include "backend/addons/downloader/trace.h"

namespace kx::downloader {

DayTrace& DownloadTrace() {
  static DayTrace& trace = SharedDayTrace(kTracePrefix);
  return trace;
}

}  // namespace kx::downloader
