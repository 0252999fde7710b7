#include "backend/addons/procstat/procstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cctype>
#include <vector>

#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::procstat {

namespace {

// The kernel reports CPU times in ticks of 1/100 s.
constexpr std::int64_t kTickNanos = 1'000'000'000 / 100;
// Longest status line read; a longer one is no status line and ends the
// reading.
constexpr size_t kMaxLine = 64 * 1024;

// A decimal integer, or 0 when the text is not one.
std::int64_t number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The second field of a "Key:  123 kB" line, in bytes.
std::int64_t kilobytes(std::string_view line) {
  auto f = strings::Fields(line);
  return f.size() < 2 ? 0 : number(f[1]) * 1024;
}

std::chrono::nanoseconds cpuTime(const std::string& statPath) {
  auto content = ReadFile(statPath);
  if (!content) return {};
  // The process name in parentheses may itself hold ") " and numbers;
  // the fields proper begin after the last ")".
  size_t close = content->rfind(')');
  if (close == std::string::npos || close + 2 > content->size()) return {};
  auto f = strings::Fields(std::string_view(*content).substr(close + 2));
  if (f.size() <= 12) return {};
  return std::chrono::nanoseconds((number(f[11]) + number(f[12])) * kTickNanos);
}

}  // namespace

Result<Stats> processStats(int pid, std::string_view procRoot) {
  const std::string dir = Sprintf("%s/%d", procRoot, pid);
  const std::string statusPath = dir + "/status";
  UniqueFd fd(::open(statusPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", statusPath, errno));
  // A read error ends the reading with what arrived so far.
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  fd.reset();

  Stats s;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    if (line.starts_with("VmRSS:")) s.rss = kilobytes(line);
    else if (line.starts_with("VmHWM:")) s.peakRSS = kilobytes(line);
  }
  s.cpu = cpuTime(dir + "/stat");
  return s;
}

Stats Self() {
  auto s = processStats(static_cast<int>(::getpid()));
  return s ? *s : Stats{};
}

}  // namespace kx::procstat
