/*
 * Builds a finished line, prefix and newline included, before taking the one mutex that also
 * guards the attached descriptor and the capture sink. Holding it across all writes keeps lines
 * from different threads whole and stops the file being closed midway. Attaching and closing
 * change where the next line goes under that same lock.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/unique_fd.h"

namespace kx::log {

namespace {
std::mutex g_mu;
UniqueFd g_fd;
Sink g_sink = nullptr;
void* g_sinkUser = nullptr;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A short write loops on with what is left; an interrupted call is repeated, and other
      // errors drop the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

std::string LinePrefix(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 us gives 0 s and -1,
  // corrected to -1 s and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

void Write(std::string_view message) {
  std::string line = LinePrefix(std::chrono::system_clock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(g_mu);
  // The sink runs with g_mu held, so it must not call back into this logger.
  if (g_sink) g_sink(line, g_sinkUser);
  if (g_fd) {
    writeAll(g_fd.get(), line);
    writeAll(STDOUT_FILENO, line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

Status AttachFile(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0755);
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  // Returning before g_fd changes keeps an earlier file attached.
  if (!fd) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::lock_guard lk(g_mu);
  g_fd = std::move(fd);
  return Ok();
}

void CloseFile() {
  std::lock_guard lk(g_mu);
  if (g_fd) {
    ::fsync(g_fd.get());
    g_fd.reset();
  }
}

bool FileAttached() {
  std::lock_guard lk(g_mu);
  return static_cast<bool>(g_fd);
}

void SetCaptureSink(Sink sink, void* user) {
  std::lock_guard lk(g_mu);
  g_sink = sink;
  g_sinkUser = user;
}

}  // namespace kx::log
