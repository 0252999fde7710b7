#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/context.h"
#include "core/files.h"
#include "core/goformat.h"

namespace kx::testing {

namespace {

// Brings the namespace's loopback interface up; errno tells why not. Safe
// between fork and exec: no allocation.
bool bringLoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  const int err = errno;
  if (s >= 0) ::close(s);
  errno = err;
  return up;
}

// What the holder reports once it has set the namespace up.
struct SetupReport {
  int step = 0;  // 0: all done, else the step that failed
  int err = 0;
};

const char* const kSteps[] = {"", "unshare", "make mounts private", "bring lo up", "bind hosts file",
                              "bind certificates folder"};

// Runs in the forked holder: only system calls, no allocation (the parent
// may have other threads holding allocator locks).
[[noreturn]] void holder(int readyFd, int holdFd, const char* hostsSrc, const char* caSrc) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Copies of the parent's sockets would keep its connections open after
  // the parent closes them.
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd != readyFd && fd != holdFd) ::close(fd);
  }
  SetupReport r;
  auto fail = [&](int step) {
    r.step = step;
    r.err = errno;
  };
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    fail(1);
  } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail(2);
  } else {
    if (!bringLoopbackUp()) fail(3);
    if (r.step == 0 && ::mount(hostsSrc, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail(4);
    if (r.step == 0 && caSrc && ::mount(caSrc, kSystemCertsDir, nullptr, MS_BIND, nullptr) != 0) fail(5);
  }
  (void)!::write(readyFd, &r, sizeof r);
  ::close(readyFd);
  char c;
  while (::read(holdFd, &c, 1) > 0) {
  }
  ::_exit(0);
}

}  // namespace

Status EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return Fail(Errorf("unshare: %s", std::strerror(errno)));
  if (!bringLoopbackUp()) return Fail(Errorf("loopback: %s", std::strerror(errno)));
  return Ok();
}

bool NetNamespace::Available() {
  if (::geteuid() != 0) return false;
  static const bool ok = [] {
    NetNamespaceOptions o;
    return Create(o).has_value();
  }();
  return ok;
}

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create(NetNamespaceOptions opts) {
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  std::string dir = opts.workDir;
  if (dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kxnetns-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return Fail(Sprintf("mkdtemp: %s", ErrnoText(errno)));
    dir = ns->ownDir_ = tmpl;
  }
  const std::string hostsPath = dir + "/hosts";
  {
    std::ofstream out(hostsPath, std::ios::trunc);
    out << "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& h : opts.hosts) out << "127.0.0.1 " << h << "\n";
    for (const auto& [addr, name] : opts.addressed) out << addr << " " << name << "\n";
    if (!out) return Fail(Sprintf("write %s failed", hostsPath));
  }

  // The whole certificates folder is replaced, so neither the bundle nor
  // the hashed per-authority files of the system remain trusted.
  std::string certsDir;
  if (!opts.caBundle.empty()) {
    certsDir = dir + "/certs";
    std::error_code ec;
    std::filesystem::create_directories(certsDir, ec);
    std::filesystem::copy_file(opts.caBundle, certsDir + "/ca-certificates.crt",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Sprintf("copy %s: %s", opts.caBundle, ec.message()));
  }

  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail(Sprintf("pipe: %s", ErrnoText(errno)));
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return Fail(Sprintf("pipe: %s", ErrnoText(errno)));
  }
  const char* caSrc = certsDir.empty() ? nullptr : certsDir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Sprintf("fork: %s", ErrnoText(errno)));
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    holder(ready[1], hold[0], hostsPath.c_str(), caSrc);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  ns->pid_ = pid;
  ns->holdFd_ = hold[1];

  SetupReport r;
  ssize_t n;
  do {
    n = ::read(ready[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  if (n != static_cast<ssize_t>(sizeof r)) return Fail("namespace holder ended before reporting");
  if (r.step != 0) return Fail(Sprintf("namespace setup: %s: %s", kSteps[r.step], ErrnoText(r.err)));
  return ns;
}

NetNamespace::~NetNamespace() {
  if (holdFd_ >= 0) ::close(holdFd_);
  if (pid_ > 0) {
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (!ownDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(ownDir_, ec);
  }
}

Result<int> ListenLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(Sprintf("socket: %s", ErrnoText(errno)));
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 128) != 0) {
    std::string err = Sprintf("listen 127.0.0.1:%d: %s", port, ErrnoText(errno));
    ::close(s);
    return Fail(err);
  }
  return s;
}

std::string NetNamespace::RunTestChild(const std::string& filter, std::vector<std::string> env,
                                       Duration limit) const {
  proc::Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
  cmd.env = std::move(env);
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  ScopedContext bounded(Context::Background(), limit);
  auto res = proc::Run(bounded, Wrap(std::move(cmd)));
  // A filter that matched nothing passes too: that is a failure here.
  if (res) {
    const std::string& out = res->stdoutData;
    const bool ran = out.find("[  PASSED  ]") != std::string::npos && out.find("[  PASSED  ] 0 tests") == std::string::npos;
    return ran ? "" : out;
  }
  if (auto* e = As<proc::ExitError>(res.error())) return e->stdoutData + e->stderrData;
  return res.error().message();
}

Result<int> NetNamespace::inside(const std::function<Result<int>()>& make) const {
  // A thread of its own enters the namespace, so the rest of the process
  // keeps its network; a socket belongs to the namespace it was made in.
  Result<int> out = Fail(Error("not run"));
  std::thread([&] {
    std::string path = Sprintf("/proc/%d/ns/net", pid_);
    int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) {
      out = Fail(Sprintf("open %s: %s", path, ErrnoText(errno)));
      return;
    }
    int rc = ::setns(nsfd, CLONE_NEWNET);
    int setnsErr = errno;
    ::close(nsfd);
    if (rc != 0) {
      out = Fail(Sprintf("setns: %s", ErrnoText(setnsErr)));
      return;
    }
    out = make();
  }).join();
  return out;
}

Result<int> NetNamespace::Listen(int port) {
  return inside([port] { return ListenLoopback(port); });
}

Result<int> NetNamespace::StreamSocket() {
  return inside([]() -> Result<int> {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail(Sprintf("socket: %s", ErrnoText(errno)));
    return s;
  });
}

proc::Command NetNamespace::Wrap(proc::Command cmd) const {
  std::vector<std::string> args{Sprintf("--net=/proc/%d/ns/net", pid_), Sprintf("--mount=/proc/%d/ns/mnt", pid_),
                                "--wd=" + (cmd.dir.empty() ? std::string("/") : cmd.dir), "--", cmd.path};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.path = "nsenter";
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace kx::testing
