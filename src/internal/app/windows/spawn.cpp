#include "internal/app/windows/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string_view>

#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "platform/proc/process.h"

extern char** environ;

namespace kx::app::windows {

namespace {
// Through syscall(2): this C library's <sys/pidfd.h> lacks C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// A launcher whose file a rebuild or an upgrade replaced while it runs
// reads "<path> (deleted)" from the link, a file that does not exist;
// the link itself still reaches the image this process runs.
constexpr std::string_view kRunningImage = "/proc/self/exe";
}  // namespace

Result<std::string> Executable() { return std::string(kRunningImage); }

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env) {
  // Ours, then the added entries; a later entry for a name replaces the
  // earlier one in place.
  std::vector<std::string> envs;
  std::map<std::string, size_t> index;
  auto put = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = index.find(name); it != index.end()) {
      envs[it->second] = std::move(entry);
    } else {
      index.emplace(name, envs.size());
      envs.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : env) put(e);

  std::vector<char*> argv, envp;
  // The program's own name as its first argument, as a start by its path
  // would give it, not the link's.
  std::string prog = path;
  if (path == kRunningImage) {
    if (std::string named = ExecutablePath(); !named.empty()) prog = std::move(named);
  }
  argv.push_back(prog.data());
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child must not inherit a blocked signal mask or ignored signals of
  // ours (GTK and the tests block some on their threads).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("fork/exec %s: %s", path, ErrnoText(rc)));
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(Errorf("pidfd_open %d: %s", static_cast<int>(pid), ErrnoText(e)));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

ChildProcess::~ChildProcess() { ::close(pidfd_); }

Status ChildProcess::Kill() {
  std::lock_guard lk(mu_);
  if (reaped_) return Fail(proc::ErrProcessDone());
  if (pidfdSendSignal(pidfd_, SIGKILL) != 0) {
    if (errno == ESRCH) return Fail(proc::ErrProcessDone());
    return Fail(Error(ErrnoText(errno)));
  }
  return Ok();
}

bool ChildProcess::Running() const {
  std::lock_guard lk(mu_);
  return !reaped_;
}

int ChildProcess::ExitCode() const {
  std::lock_guard lk(mu_);
  return exitCode_;
}

bool ChildProcess::Wait(const Context& ctx) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  auto reg = ctx.OnDone([wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  bool exited = false;
  for (;;) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents) {
      exited = true;
      break;
    }
    if (fds[1].revents) break;
  }
  reg.Reset();
  ::close(wake);
  if (!exited) return false;
  std::lock_guard lk(mu_);
  if (!reaped_) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) {
      exitCode_ = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    reaped_ = true;
  }
  return true;
}

}  // namespace kx::app::windows
