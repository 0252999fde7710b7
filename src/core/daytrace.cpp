#include "core/paths.h"
#include "core/daytrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "core/goformat.h"
#include "core/unique_fd.h"

namespace kx {

namespace {

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string executablePath() { return ExecutablePath(); }

std::string parentDir(std::string_view p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// mkdir -p with 0755 folders; errors are of no interest to a trace writer,
// the open that follows reports (silently) whether it worked.
void makeDirs(const std::string& dir) {
  struct stat st{};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  std::string parent = parentDir(dir);
  if (parent != dir) makeDirs(parent);
  ::mkdir(dir.c_str(), 0755);
}

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts toLocal(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  LocalParts out;
  std::time_t tt = static_cast<std::time_t>(secs);
  ::localtime_r(&tt, &out.tm);
  out.nanos = static_cast<long>(frac);
  return out;
}

}  // namespace

std::string FormatLocalRFC3339Nano(WallTime t) {
  LocalParts lp = toLocal(t);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", lp.tm.tm_year + 1900, lp.tm.tm_mon + 1, lp.tm.tm_mday,
                            lp.tm.tm_hour, lp.tm.tm_min, lp.tm.tm_sec);
  if (lp.nanos != 0) {
    std::string frac = Sprintf("%09d", lp.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = lp.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += sign;
    out += Sprintf("%02d:%02d", off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string DayTraceDirFor(std::string_view exePath) {
  if (!isBlank(exePath)) return parentDir(exePath) + "/logs";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/KestrovaLauncher/logs";
}

std::string DefaultDayTraceDir() { return DayTraceDirFor(executablePath()); }

DayTrace::DayTrace(std::string prefix, DayTraceOptions opts) : prefix_(std::move(prefix)), opts_(std::move(opts)) {}

DayTraceOptions DayTrace::SetOptions(DayTraceOptions opts) {
  std::lock_guard lk(optMu_);
  std::swap(opts_, opts);
  return opts;
}

DayTraceOptions DayTrace::options() const {
  std::lock_guard lk(optMu_);
  return opts_;
}

std::string DayTrace::PathFor(WallTime t) const { return pathFor(options(), t); }

std::string DayTrace::pathFor(const DayTraceOptions& o, WallTime t) const {
  std::string dir = o.dir.empty() ? DefaultDayTraceDir() : o.dir;
  LocalParts lp = toLocal(t);
  return Sprintf("%s/%s%04d%02d%02d.log", dir, prefix_, lp.tm.tm_year + 1900, lp.tm.tm_mon + 1, lp.tm.tm_mday);
}

void DayTrace::Write(std::string_view message) {
  DayTraceOptions o = options();
  const Clock& clock = o.clock ? *o.clock : SystemClock();
  // One reading of the clock gives both the stamp and the day, so a line
  // written just after midnight is stamped and filed under the new day.
  WallTime now = clock.Now();
  std::string line = FormatLocalRFC3339Nano(now);
  line += ' ';
  line.append(message);
  line += '\n';
  std::string path = pathFor(o, now);
  std::string dir = parentDir(path);

  std::lock_guard lk(fileMu_);
  makeDirs(dir);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

DayTrace& SharedDayTrace(std::string_view prefix) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DayTrace>, std::less<>> traces;
  std::lock_guard lk(mu);
  auto it = traces.find(prefix);
  if (it == traces.end()) {
    it = traces.emplace(std::string(prefix), std::make_unique<DayTrace>(std::string(prefix))).first;
  }
  return *it->second;
}

}  // namespace kx
