#pragma once
// This process's resident memory, peak resident memory and CPU time, read
// from the Linux /proc file system.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::procstat {

struct Stats {
  std::int64_t rss = 0;      // resident bytes
  std::int64_t peakRSS = 0;  // peak resident bytes
  std::chrono::nanoseconds cpu{0};  // user and system time
  bool operator==(const Stats&) const = default;
};

// Never fails: what cannot be read is 0.
Stats Self();

// The figures of process pid, read under procRoot ("/proc"). Only a status
// file that cannot be opened is an error; an unreadable stat file leaves
// the CPU time 0.
Result<Stats> processStats(int pid, std::string_view procRoot = "/proc");

}  // namespace kx::procstat
