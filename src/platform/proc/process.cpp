#include "platform/proc/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/files.h"
#include "core/goformat.h"
#include "core/unique_fd.h"
#include "platform/net/fd.h"

extern char** environ;

namespace kx::proc {

using net::detail::Dir;
using net::detail::IoResult;
using net::detail::PollFd;

const Error& ErrProcessDone() {
  static const Error& e = *new Error(Sentinel("os: process already finished"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrNotFound() {
  static const Error& e = *new Error(Sentinel("executable file not found in $PATH"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrFileClosed() {
  static const Error& e = *new Error(Sentinel("file already closed"));  // never destroyed: usable at exit
  return e;
}

namespace {

// Go's names for signals (its own table, so texts do not depend on the C
// library's locale).
std::string SignalName(int sig) {
  static const std::map<int, std::string_view> names = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSYS, "bad system call"},
  };
  if (auto it = names.find(sig); it != names.end()) return std::string(it->second);
  return "signal " + std::to_string(sig);
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// the whole program. The signal is blocked for the call and a pending one
// we caused is consumed, so the failure comes back as EPIPE only.
ssize_t WriteNoSigpipe(int fd, const void* buf, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, buf, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

Error FileError(std::string_view op, std::string_view name, const IoResult& r) {
  std::string prefix = std::string(op) + " " + std::string(name);
  switch (r.kind) {
    case IoResult::Timeout:
      return Wrap(net::ErrTimeout(), prefix);
    case IoResult::Closed:
      return Wrap(ErrFileClosed(), prefix);
    default:
      return Error(prefix + ": " + ErrnoText(r.err));
  }
}

// Splits a stream into lines as Go's bufio.ScanLines does: "\n" ends a
// line, a "\r" before it is dropped, and a last line without "\n" still
// counts. A line longer than kMaxLine is handed over in pieces so a child
// that never writes a newline cannot grow our memory without bound.
class LineSplitter {
 public:
  explicit LineSplitter(LineFunc fn) : fn_(std::move(fn)) {}
  void Feed(const char* p, size_t n) {
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) {
        buf_.append(p, end);
        if (buf_.size() >= kMaxLine) emit(false);
        return;
      }
      buf_.append(p, nl);
      emit(true);
      p = nl + 1;
    }
  }
  void Finish() {
    if (!buf_.empty()) emit(true);
  }

 private:
  static constexpr size_t kMaxLine = 1 << 20;
  void emit(bool dropCR) {
    std::string_view line(buf_);
    if (dropCR && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn_) fn_(line);
    buf_.clear();
  }
  LineFunc fn_;
  std::string buf_;
};

// Our descriptors stay close-on-exec and above 2, so that laying the
// child's streams onto 0..2 can never overwrite one of them.
UniqueFd Above2(UniqueFd fd) {
  if (!fd || fd.get() > 2) return fd;
  UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  int e = errno;
  fd.reset();
  errno = e;
  return high;
}

// The descriptors a start opens; what is not handed over closes with it.
struct FdSet {
  std::vector<UniqueFd> fds;
  int add(UniqueFd fd) {
    int raw = fd.get();
    fds.push_back(std::move(fd));
    return raw;
  }
  // Hands fd over to someone else.
  int take(int fd) {
    return std::find_if(fds.begin(), fds.end(), [fd](const UniqueFd& f) { return f.get() == fd; })->release();
  }
};

// Go's dedupEnv: the last entry for a key wins and sits where that last
// entry stood.
std::vector<std::string> DedupEnv(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto it = in.rbegin(); it != in.rend(); ++it) {
    auto eq = it->find('=');
    if (eq == std::string::npos) {
      out.push_back(*it);
      continue;
    }
    if (seen.insert(it->substr(0, eq)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> all;
  if (!cmd.replaceEnv) {
    for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
    // A shell in the child should see where it really is.
    if (!cmd.dir.empty() && cmd.dir[0] == '/') all.push_back("PWD=" + cmd.dir);
  }
  all.insert(all.end(), cmd.env.begin(), cmd.env.end());
  return DedupEnv(all);
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Status CheckExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return Fail(Error(ErrnoText(EACCES)));
  return Ok();
}

}  // namespace

std::string ExitStatus::String() const {
  std::string s = signal ? "signal: " + SignalName(signal) : "exit status " + std::to_string(code);
  if (coreDumped) s += " (core dumped)";
  return s;
}

Result<std::string> LookPath(std::string_view name) {
  const std::string n(name);
  auto fail = [&](const Error& e) { return Error("exec: " + Quote(n) + ": " + e.message(), e); };
  if (n.find('/') != std::string::npos) {
    if (auto st = CheckExecutable(n); !st) return Fail(fail(st.error()));
    return n;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + n;
    if (!CheckExecutable(candidate)) continue;
    // Running something found through a relative PATH entry is how a
    // planted binary in the working folder gets run; Go refuses it too.
    if (candidate[0] != '/')
      return Fail(Error("exec: " + Quote(n) + ": cannot run executable found relative to current directory"));
    return candidate;
  }
  return Fail(fail(ErrNotFound()));
}

PipeWriter::PipeWriter(int fd) : pfd_(std::make_unique<PollFd>(fd)) {}
PipeWriter::~PipeWriter() = default;

Result<size_t> PipeWriter::Write(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  do {
    auto r = pfd_->Run(Dir::Write, POLLOUT, [&](int fd) { return WriteNoSigpipe(fd, p + done, n - done); });
    if (!r.ok()) return Fail(FileError("write", "|1", r));
    done += r.n;
  } while (done < n);
  return n;
}

Status PipeWriter::Close() {
  if (!pfd_->Close()) return Fail(FileError("close", "|1", {IoResult::Closed}));
  return Ok();
}

PipeReader::PipeReader(int fd) : pfd_(std::make_unique<PollFd>(fd)) {}
PipeReader::~PipeReader() = default;

Result<size_t> PipeReader::Read(void* buf, size_t n) {
  auto r = pfd_->Run(Dir::Read, POLLIN, [&](int fd) { return ::read(fd, buf, n); });
  if (!r.ok()) return Fail(FileError("read", "|0", r));
  if (r.n == 0 && n > 0) return Fail(net::ErrEOF());
  return r.n;
}

Status PipeReader::SetReadDeadline(net::Deadline t) {
  if (pfd_->Closed()) return Fail(FileError("set", "|0", {IoResult::Closed}));
  pfd_->SetDeadline(Dir::Read, t);
  return Ok();
}

Status PipeReader::Close() {
  if (!pfd_->Close()) return Fail(FileError("close", "|0", {IoResult::Closed}));
  return Ok();
}

void Process::startDrain(int fd, Output mode, LineFunc onLine, std::string* sink) {
  auto pfd = std::make_shared<PollFd>(fd);
  ioFds_.push_back(pfd);
  ++ioPending_;
  io_.Go([this, pfd, mode, onLine = std::move(onLine), sink](const Context&) {
    LineSplitter lines(mode == Output::Lines ? onLine : LineFunc{});
    char buf[32 * 1024];
    for (;;) {
      auto r = pfd->Run(Dir::Read, POLLIN, [&](int f) { return ::read(f, buf, sizeof buf); });
      if (!r.ok() || r.n == 0) break;
      if (mode == Output::Lines) {
        lines.Feed(buf, r.n);
      } else if (mode == Output::Chunks) {
        if (onLine) onLine(std::string_view(buf, r.n));
      } else if (sink) {
        std::lock_guard lk(mu_);
        sink->append(buf, r.n);
      }
    }
    lines.Finish();
    pfd->Close();
    std::lock_guard lk(mu_);
    --ioPending_;
    cv_.notify_all();
  });
}

void Process::startFeed(int fd, std::string data) {
  auto pfd = std::make_shared<PollFd>(fd);
  ioFds_.push_back(pfd);
  ++ioPending_;
  io_.Go([this, pfd, data = std::move(data)](const Context&) {
    size_t done = 0;
    // A child that stops reading (or exits) ends the feed; like Go we do
    // not count that as a failure.
    while (done < data.size()) {
      auto r = pfd->Run(Dir::Write, POLLOUT,
                        [&](int f) { return WriteNoSigpipe(f, data.data() + done, data.size() - done); });
      if (!r.ok()) break;
      done += r.n;
    }
    pfd->Close();
    std::lock_guard lk(mu_);
    --ioPending_;
    cv_.notify_all();
  });
}

Result<std::unique_ptr<Process>> Start(const Command& cmd) {
  if (cmd.path.empty()) return Fail(Error("exec: no command"));
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) path = KX_TRY(LookPath(path));
  if (!cmd.dir.empty()) {
    struct stat st{};
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(PathError("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("chdir", cmd.dir, ENOTDIR));
  }
  const bool wantsNull = cmd.stdinMode == Input::None || cmd.stdoutMode == Output::Discard ||
                         cmd.stderrMode == Output::Discard;

  FdSet fds;
  auto pipePair = [&](int (&p)[2]) -> Status {
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error("exec: pipe: " + ErrnoText(errno)));
    p[0] = fds.add(Above2(UniqueFd(p[0])));
    p[1] = fds.add(Above2(UniqueFd(p[1])));
    if (p[0] < 0 || p[1] < 0) return Fail(Error("exec: pipe: " + ErrnoText(errno)));
    return Ok();
  };
  int devnull = -1;
  if (wantsNull) {
    UniqueFd null = Above2(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!null) return Fail(PathError("open", "/dev/null", errno));
    devnull = fds.add(std::move(null));
  }
  // childFd[i] goes onto the child's descriptor i; ourFd[i] is our end.
  int childFd[3] = {-1, -1, -1};
  int ourFd[3] = {-1, -1, -1};
  if (cmd.stdinMode == Input::None) {
    childFd[0] = devnull;
  } else {
    int p[2];
    KX_CHECK(pipePair(p));
    childFd[0] = p[0];
    ourFd[0] = p[1];
  }
  const Output outModes[2] = {cmd.stdoutMode, cmd.stderrMode};
  for (int i = 1; i <= 2; ++i) {
    switch (outModes[i - 1]) {
      case Output::Discard:
        childFd[i] = devnull;
        break;
      case Output::Inherit:
        break;
      default: {
        int p[2];
        KX_CHECK(pipePair(p));
        childFd[i] = p[1];
        ourFd[i] = p[0];
      }
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i)
    if (childFd[i] >= 0) posix_spawn_file_actions_adddup2(&fa, childFd[i], i);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // Whatever some library opened without close-on-exec stays out of the
  // child as well.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argvS{cmd.path};
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  auto envS = BuildEnv(cmd);
  auto argv = CStrings(argvS);
  auto envp = CStrings(envS);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(PathError("fork/exec", path, rc));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->group_ = cmd.newProcessGroup;
  p->waitDelay_ = cmd.waitDelay;
  if (ourFd[0] >= 0) {
    int fd = fds.take(ourFd[0]);
    if (cmd.stdinMode == Input::Pipe)
      p->stdin_ = std::make_shared<PipeWriter>(fd);
    else
      p->startFeed(fd, cmd.stdinData);
  }
  for (int i = 1; i <= 2; ++i) {
    if (ourFd[i] < 0) continue;
    int fd = fds.take(ourFd[i]);
    Output mode = outModes[i - 1];
    auto& slot = i == 1 ? p->stdout_ : p->stderr_;
    if (mode == Output::Pipe)
      slot = std::make_shared<PipeReader>(fd);
    else
      p->startDrain(fd, mode,
                    mode == Output::Chunks ? (i == 1 ? cmd.onStdoutChunk : cmd.onStderrChunk)
                                           : (i == 1 ? cmd.onStdoutLine : cmd.onStderrLine), i == 1 ? &p->out_ : &p->err_);
  }
  return p;  // fds closes the child's ends here
}

void Process::reap() {
  // Wait without reaping first, so that the reap itself happens under mu_:
  // Signal() holds mu_ too and can never hit a pid that was reaped and
  // handed to another process.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lk(mu_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    if (WIFEXITED(st)) {
      status_.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      status_.signal = WTERMSIG(st);
      status_.coreDumped = WCOREDUMP(st);
    }
  }
  reaped_ = true;
  cv_.notify_all();
}

void Process::finishIo() {
  bool abort = false;
  if (waitDelay_ > Duration::zero()) {
    std::unique_lock lk(mu_);
    abort = !cv_.wait_for(lk, waitDelay_, [&] { return ioPending_ == 0; });
  }
  // Closing our ends wakes the reader threads at once.
  if (abort)
    for (auto& f : ioFds_) f->Close();
  io_.Wait();
}

ExitStatus Process::Wait() {
  {
    std::unique_lock lk(mu_);
    if (waiting_) {
      cv_.wait(lk, [&] { return waited_; });
      return status_;
    }
    waiting_ = true;
  }
  reap();
  finishIo();
  std::lock_guard lk(mu_);
  waited_ = true;
  cv_.notify_all();
  return status_;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = !reaped_;
  }
  if (running) (void)SignalGroup(SIGKILL);
  // Nobody will read what is still on its way.
  for (auto& f : ioFds_) f->Close();
  Wait();
}

bool Process::Exited() const {
  std::lock_guard lk(mu_);
  return reaped_;
}

Status Process::Err() const {
  std::lock_guard lk(mu_);
  if (status_.Success()) return Ok();
  auto d = std::make_shared<ExitError>();
  d->status = status_;
  d->stdoutData = out_;
  d->stderrData = err_;
  return Fail(Error(status_.String(), d));
}

Status Process::Signal(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_) return Fail(ErrProcessDone());
  if (::kill(pid_, sig) != 0) return Fail(Error(ErrnoText(errno)));
  return Ok();
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_) return Fail(ErrProcessDone());
  if (::kill(group_ ? -pid_ : pid_, sig) != 0) return Fail(Error(ErrnoText(errno)));
  return Ok();
}

Status Process::Kill() {
  auto st = Signal(SIGKILL);
  if (!st && Is(st.error(), ErrProcessDone())) return Ok();
  return st;
}

std::string Process::CapturedStdout() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Process::CapturedStderr() const {
  std::lock_guard lk(mu_);
  return err_;
}

Result<Completed> Run(const Context& ctx, const Command& cmd, const RunOptions& opts) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto p = KX_TRY(Start(cmd));

  // Shared with the context callback, which may outlive this call by a
  // moment.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool signalled = false;
  };
  auto sh = std::make_shared<Shared>();
  auto reg = ctx.OnDone([sh] {
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });
  ExitStatus st;
  {
    // Ends the child when ctx ends; a grace period gives it a SIGTERM and
    // time to exit cleanly first.
    TaskGroup stopper;
    stopper.Go([&](const Context&) {
      std::unique_lock lk(sh->mu);
      sh->cv.wait(lk, [&] { return sh->finished || ctx.Done(); });
      if (sh->finished) return;
      sh->signalled = true;
      if (opts.grace > Duration::zero()) {
        lk.unlock();
        (void)p->SignalGroup(SIGTERM);
        lk.lock();
        if (sh->cv.wait_for(lk, opts.grace, [&] { return sh->finished; })) return;
      }
      lk.unlock();
      (void)p->SignalGroup(SIGKILL);
    });
    st = p->Wait();
    {
      std::lock_guard lk(sh->mu);
      sh->finished = true;
    }
    sh->cv.notify_all();
  }
  reg.Reset();
  const bool signalled = sh->signalled;

  Completed done{st, p->CapturedStdout(), p->CapturedStderr()};
  auto detail = std::make_shared<ExitError>();
  detail->status = st;
  detail->stdoutData = done.stdoutData;
  detail->stderrData = done.stderrData;
  if (signalled) {
    Error cause = ctx.Err().value_or(ErrCanceled());
    return Fail(Error(st.Success() ? cause.message() : st.String(), detail, cause));
  }
  if (!st.Success()) return Fail(Error(st.String(), detail));
  return done;
}

}  // namespace kx::proc
