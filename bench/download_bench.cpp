// Download manager against curl on the same loopback server and file list.
//
// A server process (sendfile, keep-alive, one thread per connection) serves
// 5,000 files of 1 KiB to 2 MiB, about 500 MiB in all. The manager fetches
// them with SHA-1 checks into an empty folder; then, in the same run,
// `curl --parallel --parallel-max 10` fetches the same list into another
// empty folder and `sha1sum -c` checks it. Wall and CPU times of both and
// their ratios are printed, for folders on disk (the manager flushes every
// file to disk before it takes its name, curl does not) and in memory, and
// then the cost of Stats and Snapshots with 20,000 tasks in the table.
//
// DOWNLOAD_BENCH_FILES and DOWNLOAD_BENCH_MIB change the size of the run;
// DOWNLOAD_BENCH_BASELINE=0 runs the manager alone (for profiling).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/trace.h"
#include "backend/server/downloads/service.h"
#include "support/digest.h"

namespace {

using namespace std::chrono_literals;
namespace dl = kx::downloader;
using Clock = std::chrono::steady_clock;

// Unset and empty both give def. Text that is not a number becomes 0 through atoi, which for
// DOWNLOAD_BENCH_BASELINE means off.
int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
double userSeconds(const rusage& r) { return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6; }
double sysSeconds(const rusage& r) { return r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6; }

// Covers all threads of this process, so the manager's workers are counted, while the server, a
// child process, is not.
rusage selfUsage() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r;
}

// Fills in only the two CPU times; the other fields stay zero. A negative microsecond part borrows
// one second: 5.2 s minus 3.9 s is first {2, -700000} and then {1, 300000}.
rusage minus(const rusage& a, const rusage& b) {
  rusage r{};
  auto sub = [](timeval x, timeval y) {
    timeval t{x.tv_sec - y.tv_sec, x.tv_usec - y.tv_usec};
    if (t.tv_usec < 0) {
      t.tv_usec += 1'000'000;
      --t.tv_sec;
    }
    return t;
  };
  r.ru_utime = sub(a.ru_utime, b.ru_utime);
  r.ru_stime = sub(a.ru_stime, b.ru_stime);
  return r;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct FileSpec {
  // The index in decimal. The server opens names made of digits only, so another naming scheme
  // would need a change in serveConn too.
  std::string name;
  size_t size;
  std::string sha1;
};

// Sizes between 1 KiB and 2 MiB, skewed towards small files the way game
// assets are, scaled so that the whole set comes close to the target.
std::vector<size_t> makeSizes(int n, double targetBytes) {
  // One fixed draw per file. The search below changes only the exponent, so the order of the files
  // by size stays the same while their total moves.
  std::vector<double> u(n);
  // The state must not be zero, because xorshift would then yield zeros forever.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& v : u) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Shifting by 11 leaves 53 bits, as many as a double holds exactly, so v is at least 0 and
    // below 1.
    v = static_cast<double>(x >> 11) / static_cast<double>(1ULL << 53);
  }
  // The size is 1024 * 2048^(u^p): u = 0 gives 1 KiB and u near 1 gives almost 2 MiB, whatever p
  // is. A larger p makes files smaller: for u = 0.5, p = 1 gives 46,340 bytes and p = 2 gives
  // 6,888.
  auto sizesFor = [&](double p) {
    std::vector<size_t> s(n);
    for (int i = 0; i < n; ++i) s[i] = static_cast<size_t>(1024.0 * std::pow(2048.0, std::pow(u[i], p)));
    return s;
  };
  auto total = [](const std::vector<size_t>& s) {
    double t = 0;
    for (auto v : s) t += static_cast<double>(v);
    return t;
  };
  // Bisection on p, using that the total falls as p rises. The bounds lie a factor of 1,000 apart,
  // so the middle is the geometric mean, about 1.58 in the first step. A target beyond what the
  // bounds can reach ends close to one of them.
  double lo = 0.05, hi = 50;
  for (int i = 0; i < 60; ++i) {
    double mid = std::sqrt(lo * hi);
    if (total(sizesFor(mid)) > targetBytes) lo = mid;
    else hi = mid;
  }
  // hi is the side whose total did not exceed the target. Only when even p = 50 gives too much
  // does it stay at 50 with a total above the target.
  return sizesFor(hi);
}

std::vector<FileSpec> makeFiles(const std::string& root, int n, double targetBytes) {
  std::filesystem::create_directories(root);
  std::vector<FileSpec> files;
  // Holds the largest size makeSizes can return. As 2 MiB is a multiple of eight, rounding up to
  // whole words below stays inside it too.
  std::vector<char> buf(2 << 20);
  std::uint64_t x = 88172645463325252ULL;
  auto sizes = makeSizes(n, targetBytes);
  for (int i = 0; i < n; ++i) {
    FileSpec f{std::to_string(i), sizes[i], ""};
    auto* w = reinterpret_cast<std::uint64_t*>(buf.data());
    // Fills whole words and so may run past the file's end: 1,025 bytes take 129 words, but only
    // 1,025 bytes are hashed and written. x carries on from file to file, which keeps their
    // contents different.
    for (size_t k = 0; k < (f.size + 7) / 8; ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w[k] = x;
    }
    f.sha1 = kx::testing::Sha1Hex(std::string_view(buf.data(), f.size));
    int fd = ::open((root + "/" + f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A short write counts as a failure, since the file would no longer match its recorded size
    // and hash.
    if (fd < 0 || ::write(fd, buf.data(), f.size) != static_cast<ssize_t>(f.size)) {
      std::perror("write");
      std::exit(1);
    }
    ::close(fd);
    files.push_back(std::move(f));
  }
  return files;
}

// ---------------------------------------------------------------- server

bool sendAll(int fd, const char* p, size_t n, int flags) {
  // send may accept only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // closed connection into an error return; a SIGPIPE would end the whole server process.
  while (n) {
    ssize_t k = ::send(fd, p, n, flags | MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Runs on its own thread, owns fd and closes it on every way out. One connection carries many
// requests in turn, and bytes received beyond the current request wait in the string for the next
// pass.
void serveConn(int fd, const std::string& root) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[8192];
  for (;;) {
    size_t end;
    // A request head may arrive in pieces, or together with the one after it, so the buffer is
    // searched before anything more is received.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(k));
    }
    std::string head = in.substr(0, end);
    // The 4 is the length of the blank line that ends the head. Nothing is read as a body, so
    // requests must come without one.
    in.erase(0, end + 4);
    const bool close = head.find("Connection: close") != std::string::npos;
    std::string path;
    if (head.rfind("GET /f/", 0) == 0) {
      // For "GET /f/12 HTTP/1.1" the space is at index 9, so two characters from index 7 on give
      // "12".
      auto sp = head.find(' ', 7);
      path = head.substr(7, sp - 7);
    }
    int file = -1;
    struct stat st {};
    if (!path.empty() && path.find_first_not_of("0123456789") == std::string::npos) {
      file = ::open((root + "/" + path).c_str(), O_RDONLY);
      if (file >= 0) fstat(file, &st);
    }
    if (file < 0) {
      // The zero length tells the client that the reply is complete, so the connection can serve
      // the next request.
      const char* nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      if (!sendAll(fd, nf, std::strlen(nf), 0)) break;
      continue;
    }
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(st.st_size) + "\r\n\r\n";
    // MSG_MORE holds the header back so that it can leave together with the first bytes of the
    // file.
    bool ok = sendAll(fd, h.data(), h.size(), MSG_MORE);
    off_t off = 0;
    while (ok && off < st.st_size) {
      // sendfile advances off itself, so a partial transfer continues where it stopped.
      ssize_t k = ::sendfile(fd, file, &off, static_cast<size_t>(st.st_size - off));
      if (k <= 0) ok = false;
    }
    ::close(file);
    // After a broken body the client still expects the missing bytes, so the connection cannot
    // carry another reply.
    if (!ok || close) break;
  }
  ::close(fd);
}

// Runs in the child process: never returns.
[[noreturn]] void runServer(const std::string& root, int portPipe) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which lets the kernel choose a free one; getsockname below finds out which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 256) != 0) _exit(1);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  // Sent only after listen has succeeded, so the parent can connect as soon as it has the number.
  // If the child exits earlier, the parent reads nothing and reports it.
  if (::write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
  ::close(portPipe);
  std::vector<std::thread> conns;  // live until the process is ended
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each thread gets its own copy of root. The thread objects must be kept, because destroying
    // one that is neither joined nor detached ends the process.
    conns.emplace_back(serveConn, fd, root);
  }
}

// ---------------------------------------------------------------- runs

struct RunResult {
  // runCurl fills this struct by position, so the order of the fields matters. Times are in
  // seconds.
  double wall = 0;
  double cpu = 0;
  double user = 0;
  double sys = 0;
  // Starts as false, so a run whose enqueue fails counts as failed without further code.
  bool ok = false;
};

// Queues all files at once and polls the counters until each file is either completed or failed.
// Building the tasks and starting the manager come before the clock starts, and stopping comes
// after it ends.
RunResult runManager(const std::vector<FileSpec>& files, const std::string& base, const std::string& out) {
  dl::Manager m;
  m.Start();
  m.BeginSession(true);
  std::vector<dl::DownloadTask> tasks;
  tasks.reserve(files.size());
  for (auto& f : files) {
    dl::DownloadTask t;
    t.URL = base + "/f/" + f.name;
    t.Path = out + "/" + f.name;
    t.HashType = "sha1";
    t.Hash = f.sha1;
    t.Size = static_cast<std::int64_t>(f.size);
    tasks.push_back(std::move(t));
  }
  // The speed meter's progress lines would interleave with the report.
  fflush(stderr);
  // Descriptor 2 belongs to the whole process, so this silences the manager's threads as well. The
  // duplicate is what brings the real stderr back afterwards.
  int savedErr = dup(STDERR_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  dup2(devnull, STDERR_FILENO);

  const rusage r0 = selfUsage();
  const auto t0 = Clock::now();
  RunResult r;
  if (auto st = m.EnqueueAll(std::move(tasks)); st) {
    const auto n = static_cast<std::int64_t>(files.size());
    for (;;) {
      auto s = m.Stats();
      // Failures count towards the end, so a failed download ends the wait instead of keeping it
      // going forever.
      if (s.Completed + s.Failed >= n) {
        r.ok = s.Failed == 0;
        break;
      }
      // The poll adds about a millisecond at most to the wall time, and its small CPU cost is
      // charged to the manager.
      std::this_thread::sleep_for(1ms);
    }
  }
  // Both readings are taken before EndSession and Stop, so shutting down is not charged to the
  // downloads.
  const auto t1 = Clock::now();
  const rusage used = minus(selfUsage(), r0);
  m.EndSession();
  m.Stop();

  // Must follow Stop, so that late progress lines are still dropped, and precede the failure
  // message below, which has to be seen.
  dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(devnull);
  r.wall = seconds(t1 - t0);
  r.cpu = cpuSeconds(used);
  r.user = userSeconds(used);
  r.sys = sysSeconds(used);
  if (!r.ok) std::fprintf(stderr, "manager: some downloads failed\n");
  return r;
}

// Runs argv, returns its exit status and resource use.
int runChild(std::vector<std::string> argv, rusage& usage) {
  // Everything the child needs is ready before fork: between fork and exec
  // it may only make system calls.
  std::vector<char*> a;
  // The pointers lead into argv's own strings, so argv must not change until the child has called
  // execvp.
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execvp(a[0], a.data());
    // Reached only when the program could not be run; the caller then sees status 127. _exit skips
    // flushing, so output still buffered from the parent is not written twice.
    _exit(127);
  }
  int status = 0;
  // wait4 reports the usage of this child alone, which keeps curl, sha1sum and the server apart.
  wait4(pid, &status, 0, &usage);
  // A child ended by a signal gives 128, so a result of 0 always means a normal, successful exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs curl and then sha1sum, one after the other, because the manager does both jobs in one pass.
// The parts go to curlPart and shaPart, their sum is returned.
RunResult runCurl(const std::vector<FileSpec>& files, const std::string& base, const std::string& out,
                  const std::string& work, RunResult& curlPart, RunResult& shaPart) {
  std::filesystem::create_directories(out);
  const std::string config = work + "/curl.cfg";
  const std::string sums = work + "/sha1sums";
  {
    // Both streams close at the end of this block, which flushes them before curl and sha1sum open
    // the files.
    std::ofstream c(config), s(sums);
    for (auto& f : files) {
      c << "url = \"" << base << "/f/" << f.name << "\"\noutput = \"" << out << "/" << f.name << "\"\n";
      // sha1sum -c expects the sum, two characters and then the path.
      s << f.sha1 << "  " << out << "/" << f.name << "\n";
    }
  }
  RunResult r;
  rusage cu{}, su{};
  const auto t0 = Clock::now();
  // With --fail an HTTP error gives a nonzero exit status instead of a saved error page.
  int rc1 = runChild({"curl", "--parallel", "--parallel-max", "10", "--silent", "--show-error", "--no-progress-meter", "--fail", "-K", config}, cu);
  const auto t1 = Clock::now();
  int rc2 = runChild({"sha1sum", "--quiet", "-c", sums}, su);
  const auto t2 = Clock::now();
  curlPart = {seconds(t1 - t0), cpuSeconds(cu), userSeconds(cu), sysSeconds(cu), rc1 == 0};
  shaPart = {seconds(t2 - t1), cpuSeconds(su), userSeconds(su), sysSeconds(su), rc2 == 0};
  r.wall = seconds(t2 - t0);
  r.cpu = curlPart.cpu + shaPart.cpu;
  r.user = curlPart.user + shaPart.user;
  r.sys = curlPart.sys + shaPart.sys;
  r.ok = rc1 == 0 && rc2 == 0;
  if (!r.ok) std::fprintf(stderr, "baseline: curl exit %d, sha1sum exit %d\n", rc1, rc2);
  return r;
}

// Average time of one call of fn over at least `minTime`.
template <class F>
double perCall(F&& fn, Clock::duration minTime = 300ms) {
  long n = 0;
  const auto t0 = Clock::now();
  Clock::time_point t1;
  // The body runs before the first test, so n is at least 1 at the division. Reading the clock is
  // part of each pass and adds a little to very short calls.
  do {
    fn();
    ++n;
    t1 = Clock::now();
  } while (t1 - t0 < minTime);
  return seconds(t1 - t0) / static_cast<double>(n);
}

// Picks the unit by size: 2.5e-7 gives "250 ns", 4.25e-5 gives "42.5 us", and everything from a
// millisecond up is shown in ms.
std::string human(double secs) {
  char b[64];
  if (secs < 1e-6) std::snprintf(b, sizeof b, "%.0f ns", secs * 1e9);
  else if (secs < 1e-3) std::snprintf(b, sizeof b, "%.1f us", secs * 1e6);
  else std::snprintf(b, sizeof b, "%.2f ms", secs * 1e3);
  return b;
}

void statsCost(const std::string& work) {
  constexpr int kTasks = 20000;
  // Gets its tasks without a call to Start, since the table is measured here and not the
  // downloads.
  dl::Manager m;
  std::vector<dl::DownloadTask> tasks;
  for (int i = 0; i < kTasks; ++i) {
    dl::DownloadTask t;
    t.URL = "http://127.0.0.1:9/f/" + std::to_string(i);
    t.Path = work + "/stats/" + std::to_string(i);
    t.Size = 1000;
    t.HashType = "sha1";
    t.Hash = std::string(40, 'a');
    tasks.push_back(std::move(t));
  }
  const auto t0 = Clock::now();
  if (!m.EnqueueAll(std::move(tasks))) {
    std::fprintf(stderr, "stats: enqueue failed\n");
    return;
  }
  const double enqueue = seconds(Clock::now() - t0);

  kx::server::downloads::Service svc(m);

  // Every result is added to a volatile, so the compiler cannot treat the measured calls as
  // unused.
  volatile std::int64_t sink = 0;
  const double stats = perCall([&] { sink = sink + m.Stats().Queued; });
  const double snaps = perCall([&] { sink = sink + static_cast<std::int64_t>(m.Snapshots().size()); });
  const double page = perCall([&] { sink = sink + static_cast<std::int64_t>(svc.GetSnapshot(50)->Tasks.size()); });

  // How long a worker's table access waits while snapshots are taken
  // back to back on another thread.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) sink = sink + static_cast<std::int64_t>(m.Snapshots().size());
  });
  double worst = 0;
  double total = 0;
  int n = 0;
  const auto until = Clock::now() + 500ms;
  // Each pass times one Stats and one TaskSnapshot together. The path walks through the table and
  // starts again after 20,000 passes.
  while (Clock::now() < until) {
    const auto a = Clock::now();
    sink = sink + m.Stats().Queued;
    auto s = m.TaskSnapshot(work + "/stats/" + std::to_string(n % kTasks));
    const double d = seconds(Clock::now() - a);
    worst = std::max(worst, d);
    total += d;
    ++n;
    // Every path asked for was enqueued above, so a missing snapshot ends the measurement early.
    if (!s) break;
  }
  // The reader uses stop, m and sink by reference and must be joined before they go out of scope.
  stop.store(true);
  reader.join();

  std::printf("table of %d tasks (EnqueueAll took %.2f s, trace lines included)\n", kTasks, enqueue);
  std::printf("  Stats:                        %s per call\n", human(stats).c_str());
  std::printf("  Snapshots (all %d):        %s per call\n", kTasks, human(snaps).c_str());
  std::printf("  page GetSnapshot (limit 50):  %s per call\n", human(page).c_str());
  std::printf("  Stats+TaskSnapshot while Snapshots runs non-stop: mean %s, worst %s\n",
              human(total / std::max(1, n)).c_str(), human(worst).c_str());
}

void printRun(const char* label, const RunResult& r) {
  std::printf("%-22s wall %7.2f s   cpu %6.2f s (user %.2f, sys %.2f)%s\n", label, r.wall, r.cpu, r.user, r.sys,
              r.ok ? "" : "   FAILED");
}

}  // namespace

int main() {
  const int nFiles = envInt("DOWNLOAD_BENCH_FILES", 5000);
  const int mib = envInt("DOWNLOAD_BENCH_MIB", 500);
  const char* tmpEnv = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so the string has to be writable and holds the real
  // path afterwards. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/kxbench-dl-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = tmpl;
  const std::string served = work + "/served";

  std::printf("download bench: %d files, 1 KiB to 2 MiB, about %d MiB\n", nFiles, mib);
  std::fflush(stdout);
  auto files = makeFiles(served, nFiles, static_cast<double>(mib) * 1024 * 1024);
  double total = 0;
  for (auto& f : files) total += static_cast<double>(f.size);

  // The server lives in its own process so that its CPU time is no one's.
  int pp[2];
  if (pipe(pp) != 0) return 1;
  // Forked before any Manager is built, so the child does not copy the state of its threads. The
  // served files already exist by now.
  pid_t server = fork();
  if (server == 0) {
    ::close(pp[0]);
    runServer(served, pp[1]);
  }
  ::close(pp[1]);
  int port = 0;
  // Waits for the child's port. The parent's own write end is closed first; otherwise this read
  // would block forever if the child died without writing.
  if (::read(pp[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  ::close(pp[0]);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Sends the trace into the work folder and keeps the former options, which are put back before
  // that folder is removed.
  auto saved = dl::DownloadTrace().SetOptions(kx::DayTraceOptions{work + "/logs", nullptr});
  const bool baseline = envInt("DOWNLOAD_BENCH_BASELINE", 1) != 0;
  bool ok = true;

  // One round into folders on the disk that holds TMPDIR, as installs
  // write; one into memory (/dev/shm), where flushing a file costs nothing,
  // to show the machinery's own cost apart from the disk's.
  struct Round {
    std::string label, dir;
  };
  std::vector<Round> rounds{{"disk (" + work + ")", work}};
  std::string shm;
  // Without /dev/shm, or when no folder can be made in it, the disk round runs alone.
  if (struct stat st {}; stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string t = "/dev/shm/kxbench-dl-XXXXXX";
    if (mkdtemp(t.data())) {
      shm = t;
      rounds.push_back({"memory (/dev/shm)", shm});
    }
  }
  std::printf("fetching %d files, %.1f MiB, from a loopback server\n", nFiles, total / (1024 * 1024));
  for (auto& round : rounds) {
    // Nothing dirty from earlier steps may be written back during a run.
    ::sync();
    RunResult mgr = runManager(files, base, round.dir + "/manager");
    ::sync();
    RunResult curlPart, shaPart, base0;
    // With the baseline off, base0 keeps its defaults, a wall time of 0 and ok = false, so it may
    // be used only under the same condition below.
    if (baseline) base0 = runCurl(files, base, round.dir + "/curl", round.dir, curlPart, shaPart);
    std::printf("-- into %s\n", round.label.c_str());
    printRun("manager (SHA-1 inline)", mgr);
    // A failed round does not stop the later ones; it only makes the exit status 1.
    ok = ok && mgr.ok;
    if (baseline) {
      printRun("curl --parallel 10", curlPart);
      printRun("sha1sum -c", shaPart);
      printRun("baseline total", base0);
      // The goals are printed for the reader and have no effect on the exit status.
      std::printf("ratio wall manager/baseline: %.2f (goal <= 1.00)\n", mgr.wall / base0.wall);
      std::printf("ratio cpu  manager/baseline: %.2f (goal <= 1.50)\n", mgr.cpu / base0.cpu);
      ok = ok && base0.ok;
    }
    std::printf("manager throughput: %.0f MiB/s\n", total / (1024 * 1024) / mgr.wall);
    std::fflush(stdout);
  }
  // Gives the memory back before the table is measured.
  if (!shm.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(shm, ec);
  }

  // The accept loop has no end of its own, so the server is stopped by a signal and then reaped,
  // before its files are deleted.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  statsCost(work);
  dl::DownloadTrace().SetOptions(saved);

  std::error_code ec;
  // With an error code passed in, a folder that cannot be removed neither throws nor changes the
  // result.
  std::filesystem::remove_all(work, ec);
  return ok ? 0 : 1;
}
