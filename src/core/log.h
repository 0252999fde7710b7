#pragma once
// The process-wide line logger: every line starts with the local date and
// time with microseconds ("2006/01/02 15:04:05.000000 "). Lines go to
// standard error; once a file is attached, to that file and standard output.
#include <string>
#include <string_view>

#include "core/goformat.h"

namespace kx::log {

void Write(std::string_view message);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Write(SprintfArgs(format, {FmtArg(args)...}));
}

// Opens path for appending (0644, folder 0755) and tees every later line
// to it and to standard output.
Status AttachFile(const std::string& path);
// Flushes and closes the attached file; lines go back to standard error.
void CloseFile();
bool FileAttached();

// Tests capture lines here (nullptr to stop).
using Sink = void (*)(std::string_view line, void* user);
void SetCaptureSink(Sink sink, void* user);

// The line prefix for a given time: "2006/01/02 15:04:05.000000 ".
std::string LinePrefix(std::chrono::system_clock::time_point t);

}  // namespace kx::log
