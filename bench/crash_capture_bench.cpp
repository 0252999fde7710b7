// Capturing the game's output: 1,000,000 lines of game-like output (about
// 100 bytes each, one in twenty carrying a token) written by a child as
// fast as it can through the launch's crash wiring (masking, the console
// log, the launcher's own stream, the game-window marker), against the
// same stream piped through `tee <file> >/dev/null`, measured in the same
// run. The figure is the CPU time of the reading side. Goal: ratio <= 6.
// Then the same producer paced at 50,000 lines/s for 10 s must finish
// within 2% of its schedule: the capture never makes the game wait.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "backend/mine/game_window.h"
#include "backend/mine/launch_crash.h"
#include "core/paths.h"
#include "support/tempdir.h"
#include "timing.h"

extern char** environ;

namespace {

using namespace kx;
using namespace std::chrono_literals;

constexpr long kLines = 1'000'000;

std::string line(long i) {
  char buf[160];
  if (i % 20 == 0)
    std::snprintf(buf, sizeof buf,
                  "[12:00:%02ld] [main/INFO]: Launching with --accessToken eyJhbGciOiJI.%08ld.sig --uuid 9\n", i % 60,
                  i);
  else
    std::snprintf(buf, sizeof buf,
                  "[12:00:%02ld] [Render thread/INFO]: Loaded %08ld recipes for section %08ld of world\n", i % 60, i,
                  i * 7);
  return buf;
}

// The child: n lines to standard output, all at once or at rate lines/s.
int produce(long n, long rate) {
  std::string buf;
  auto flush = [&] {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t w = ::write(1, buf.data() + off, buf.size() - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    buf.clear();
    return true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    buf += line(i);
    if (rate > 0 && (i + 1) % (rate / 1000) == 0) {
      // One millisecond's lines at a time, on an absolute schedule.
      if (!flush()) return 1;
      std::this_thread::sleep_until(t0 + std::chrono::microseconds((i + 1) * 1'000'000 / rate));
    } else if (buf.size() >= 64 * 1024) {
      if (!flush()) return 1;
    }
  }
  return flush() ? 0 : 1;
}

double cpuMs(const rusage& r) {
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

double selfCpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpuMs(r);
}

struct Ours {
  double cpuMs, wallMs;
};

// One run through the wiring, our own standard output sent to /dev/null
// for the length of it (tee's goes there too).
Ours viaWiring(const testing::TempDir& dir, const std::string& self, long n, long rate) {
  auto svc = mine::newCrashDiagnosticsService(Context::Background(), "1.20.1", "", {}, dir.path(),
                                              {{}, dir.path(), dir.path(), dir / "logs", std::nullopt});
  if (!svc->StartCapture()) std::abort();
  mine::gameWindowMarker marker;
  proc::Command cmd;
  cmd.path = self;
  cmd.args = {"produce", std::to_string(n), std::to_string(rate)};
  mine::attachCrashDiagnosticsIO(&cmd, svc, {[&](std::string_view d) { marker.Write(d); }});
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  const double c0 = selfCpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  auto p = proc::Start(cmd);
  if (!p) std::abort();
  auto st = (*p)->Wait();
  const auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = selfCpuMs() - c0;
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  if (!st.Success() || svc->StdoutLines().size() < 1000) std::abort();
  (void)svc->OnProcessExit(Context::Background(), 0, false);
  return {cpu, wall};
}

// tee's CPU time for the same stream: producer | tee file > /dev/null.
double viaTee(const testing::TempDir& dir, const std::string& self, long n) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  auto spawn = [](std::vector<std::string> argv, int in, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t producer = spawn({self, "produce", std::to_string(n), "0"}, -1, fds[1]);
  pid_t tee = spawn({"tee", dir / "tee.log"}, fds[0], null);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(null);
  int status = 0;
  rusage r{};
  ::wait4(tee, &status, 0, &r);
  ::waitpid(producer, &status, 0);
  return cpuMs(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "produce") == 0) return produce(std::atol(argv[2]), std::atol(argv[3]));
  const std::string self = ExecutablePath();
  std::vector<double> ours, tee;
  for (int round = 0; round < 5; ++round) {
    testing::TempDir dir;
    ours.push_back(viaWiring(dir, self, kLines, 0).cpuMs);
    tee.push_back(viaTee(dir, self, kLines));
  }
  const double o = bench::Median(ours), t = bench::Median(tee);
  std::printf("crash capture: %ld lines, reading side CPU %.1f ms, tee %.1f ms, ratio %.2f (goal <= 6)\n", kLines, o, t,
              o / t);
  testing::TempDir dir;
  const auto paced = viaWiring(dir, self, 500'000, 50'000);
  std::printf(
      "crash capture paced: 500000 lines at 50000/s took %.0f ms against 10000 ms, %.2f%% late (goal <= 2%%), "
      "reading side CPU %.1f ms\n",
      paced.wallMs, (paced.wallMs - 10000) / 100, paced.cpuMs);
  return (o / t <= 6 && paced.wallMs <= 10200) ? 0 : 1;
}
