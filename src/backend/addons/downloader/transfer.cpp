#include "backend/addons/downloader/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/manager_internal.h"
#include "backend/addons/downloader/trace.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace kx::downloader {

namespace {

using namespace std::chrono_literals;

constexpr size_t kErrorBodyMax = 2048;
constexpr size_t kReadBuffer = 256 * 1024;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, buf, &n);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 0xf];
  }
  return out;
}

std::int64_t steadyNanos() { return SteadyClock::now().time_since_epoch().count(); }

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch()).count();
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Go's net/http text for a reply whose headers did not come in time.
const Error& errHeaderTimeout() {
  static const Error& e = *new Error(Sentinel("net/http: timeout awaiting response headers"));  // never destroyed: usable at exit
  return e;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::vector<std::string> uniqURLs(std::string_view first, const std::vector<std::string>& more) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view u) {
    std::string t = strings::TrimSpace(u);
    if (t.empty() || !seen.insert(t).second) return;
    out.push_back(std::move(t));
  };
  add(first);
  for (const auto& u : more) add(u);
  return out;
}

bool shouldSwitchDownloadURL(const Error& err) {
  if (Is(err, ErrDownloadStalled())) return true;
  const std::string text = strings::ToLower(err.message());
  if (text.find("rename:") != std::string::npos) return false;
  static constexpr std::string_view parts[] = {
      "http do:",       "connection was forcibly closed", "connection reset", "connection refused",
      "wsarecv",        "wsasend",                        "i/o timeout",      "no such host",
      "tls:",           "http 403",                       "http 451",         "http 404",
      "http 502",       "http 503",                       "http 522",         "hash mismatch",
  };
  for (auto p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

Result<bool> FileValid(const std::string& path, std::string_view sha1, std::string_view sha256) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(PathError("stat", path, errno));
  }
  if (st.st_size == 0) return Fail("zero size");
  const std::string want1 = strings::TrimSpace(sha1);
  const std::string want256 = strings::TrimSpace(sha256);
  if (want1.empty() && want256.empty()) return true;

  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  MdCtx md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), want1.empty() ? EVP_sha256() : EVP_sha1(), nullptr);
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
  }
  const std::string got = hexDigest(md.get());
  return got == strings::ASCIIToLower(want1.empty() ? want256 : want1);
}

// ---------------------------------------------------------------- one run

std::mutex& Manager::lockForPath(const std::string& path) {
  std::string key = strings::TrimSpace(path);
  if (key.empty()) key = "__empty__";
  std::lock_guard lk(pathLocksMu_);
  auto& m = pathLocks_[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Duration Manager::retryDelay(int attempt) const {
  Duration d = timings_.retryBase;
  for (int i = 1; i < attempt && d < timings_.retryCap; ++i) d *= 2;
  d = std::min(d, timings_.retryCap);
  if (timings_.retrySpread > Duration::zero()) d += Duration(unixNanos() % timings_.retrySpread.count());
  return d;
}

void Manager::failTask(taskState& ts, const std::string& path, std::string text) {
  setError(ts, std::move(text));
  // Counted before the status changes: a waiter woken by the change sees
  // the totals that go with it.
  failed_.fetch_add(1);
  setStatus(ts, kCodeFailed);
  touch(ts);
  emitChanged(path);
}

void Manager::resetForRetry(taskState& ts) {
  if (std::int64_t d = ts.doneBytes.exchange(0); d > 0) totalBytesDone_.fetch_sub(d);
  if (std::int64_t t = ts.totalBytes.exchange(0); t > 0) totalBytesKnown_.fetch_sub(t);
  ts.speedBps.store(0);
  setError(ts, "");
  setStatus(ts, kCodeDownloading);
  touch(ts);
  emitChanged(ts.path);
}

void Manager::downloadOne(const Context& runCtx, DownloadTask task) {
  std::lock_guard pathLock(lockForPath(task.Path));

  std::shared_ptr<taskState> tsp = getOrCreateState(task);
  taskState& ts = *tsp;
  const std::string path = ts.path;
  // This task's own scope inside the run, so that Cancel ends it alone.
  auto [run, cancelTask] = WithCancel(runCtx);
  struct ForgetCancel {
    taskState& ts;
    CancelFunc cancel;
    ~ForgetCancel() {
      {
        std::unique_lock lk(ts.taskMu);
        ts.cancel = CancelFunc();
        ts.cancelRequested = false;
      }
      cancel();  // releases the scope
    }
  } forget{ts, cancelTask};
  {
    std::unique_lock lk(ts.taskMu);
    if (ts.cancelRequested) {
      lk.unlock();
      markCanceled(ts);
      return;
    }
    ts.cancel = cancelTask;
  }
  setStatus(ts, kCodeDownloading);
  touch(ts);
  {
    std::unique_lock lk(ts.taskMu);
    ts.task = task;
  }
  setError(ts, "");
  emitChanged(path);
  Tracef("download start path=%s url=%s size=%d", path, task.URL, task.Size);

  if (auto st = MkdirAll(DirName(path), 0755); !st) {
    failTask(ts, path, Errorf("mkdir: %w", st.error()).message());
    return;
  }

  const std::vector<std::string> urls = uniqURLs(task.URL, task.FallbackURLs);
  if (urls.empty()) {
    failTask(ts, path, "download urls are empty");
    return;
  }

  bool firstTry = true;
  std::optional<Error> lastErr;
  std::string lastURL;
  bool gaveUp = false;
  for (size_t i = 0; i < urls.size() && !gaveUp; ++i) {
    const std::string& url = urls[i];
    const bool isLast = i + 1 == urls.size();
    const int tries = (urls.size() >= 2 && i == 0) ? 2 : 5;
    int stalls = 0;
    for (int j = 1; j <= tries; ++j) {
      if (run.Done()) {
        markCanceled(ts);
        return;
      }
      ScopedContext tryCtx(run, timings_.tryLimit);
      if (!firstTry) resetForRetry(ts);
      firstTry = false;

      const std::string tmp = Sprintf("%s.tmp.%d", path, unixNanos());
      // A file without a name while its bytes arrive: its inode is made
      // outside the folder's lock, which ten workers creating and renaming
      // in one folder otherwise spin on, and a finished file takes its
      // name in one step. Where the file system has no such files, a
      // named temporary file as before.
      //
      // One worker at a time makes its file: the file system takes a free
      // inode by scanning its group's bitmap, and workers that scan the
      // same group at once lose the same bit to each other and scan again,
      // each time through the block cache's lock; one after another, each
      // scan finds its bit the first time.
      UniqueFd fd;
      {
        std::lock_guard lk(createMu_);
        fd.reset(::open(DirName(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
      }
      const bool unnamed = static_cast<bool>(fd);
      if (!unnamed) {
        rememberFile(tmp);
        // A fresh name almost never exists; whatever does stand there (a
        // link included) is removed rather than written through.
        fd.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno == EEXIST) {
          ::unlink(tmp.c_str());
          fd.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        }
      }
      if (!fd) {
        const Error err = Errorf("create file: %w", PathError("open", tmp, errno));
        failTask(ts, path, err.message());
        Tracef("download failed path=%s url=%s err=%v", path, url, err);
        return;
      }

      Status st = downloadAttempt(tryCtx, ts, task, url, fd.get(), tmp);
      // A file whose bytes did not reach the disk is not a download.
      if (st && ::fsync(fd.get()) != 0) st = Fail(Errorf("download copy: %w", PathError("sync", tmp, errno)));
      // An unnamed file is named before it is closed, or it is gone: the
      // target's own name when nothing stands there, else the temporary
      // name, renamed over the target below.
      bool inPlace = false;
      if (st && unnamed) {
        const std::string self = Sprintf("/proc/self/fd/%d", fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          inPlace = true;
        } else {
          rememberFile(tmp);
          if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            st = Fail(Errorf("rename: %w", LinkError("link", tmp, path, errno)));
          }
        }
      }
      if (int e = fd.Close(); e != 0 && st) {
        st = Fail(Errorf("download copy: %w", PathError("close", tmp, e)));
        if (inPlace) ::unlink(path.c_str());
        inPlace = false;
      }

      if (st) {
        Status placed = inPlace ? Ok() : renameReplaceWithRetry(run, tmp, path);
        if (placed) {
          rememberFile(path);
          completed_.fetch_add(1);
          setStatus(ts, kCodeDone);
          touch(ts);
          emitChanged(path);
          Tracef("download done path=%s url=%s", path, url);
          return;
        }
        ::unlink(tmp.c_str());
        st = Fail(Errorf("rename: %w", placed.error()));
      } else {
        ::unlink(tmp.c_str());
      }

      if (run.Done()) {
        markCanceled(ts);
        return;
      }
      const Error err = st.error();
      lastErr = err;
      lastURL = url;

      if (!isLast && shouldSwitchDownloadURL(err)) {
        log::Printf("download: switching to fallback url for %s after %s: %v", path, url, err);
        Tracef("download fallback path=%s url=%s err=%v", path, url, err);
        break;
      }
      if (Is(err, ErrDownloadStalled())) {
        ++stalls;
        if (stalls >= 2) {
          log::Printf("download: giving up on %s after %d stalled attempts: %v", url, stalls, err);
          Tracef("download stalled-giveup path=%s url=%s stalls=%d err=%v", path, url, stalls, err);
          gaveUp = true;
          break;
        }
      }
      if (j < tries) {
        const Duration d = retryDelay(j);
        log::Printf("download retry %d/%d: %s (%s): %v (wait %s)", j, tries, path, url, err, d);
        Tracef("download retry %d/%d path=%s url=%s err=%v wait=%s", j, tries, path, url, err, d);
        if (run.WaitFor(d)) {
          markCanceled(ts);
          return;
        }
      }
    }
  }

  failTask(ts, path, lastErr->message());
  Tracef("download failed path=%s url=%s err=%v", path, lastURL, *lastErr);
}

Status Manager::downloadAttempt(const Context& tryCtx, taskState& ts, const DownloadTask& task,
                                const std::string& url, int fd, const std::string& tmp) {
  // The try's scope: cancelled with a cause by the stall watcher or the
  // header time-out, and always when the try returns.
  auto [scope, cancelScope] = WithCancel(tryCtx);
  struct EndScope {
    CancelFunc c;
    ~EndScope() { c(); }
  } endScope{cancelScope};

  if (auto parsed = http::ParseURL(url); !parsed) return Fail(Errorf("new request: %w", parsed.error()));
  http::Request req(scope, "GET", url);
  req.header.Set("Accept", "application/octet-stream");
  req.header.Set("Accept-Encoding", "identity");
  req.header.Set("User-Agent", "downloader/1.0");
  for (const auto& [k, v] : task.Headers) {
    std::string key = strings::TrimSpace(k);
    std::string val = strings::TrimSpace(v);
    if (key.empty() || val.empty()) continue;
    req.header.Set(http::CanonicalHeaderKey(key), std::move(val));
  }

  std::atomic<bool> gotHead{false};
  auto [headCtx, headCancel] = WithTimeout(Context::Background(), timings_.responseHeaderTimeout);
  Context::Registration headWatch = headCtx.OnDone([&gotHead, cancel = cancelScope] {
    if (!gotHead.load()) cancel(errHeaderTimeout());
  });

  const std::string& path = ts.path;
  int status = 0;
  bool success = false;
  std::string errBody;
  std::optional<Error> headErr;
  std::optional<Error> writeErr;
  std::shared_ptr<StallProbe> probe;
  MdCtx md;
  bool lengthDeclared = false;

  const std::int64_t progressEvery = timings_.progressEvery.count();
  std::int64_t lastT = steadyNanos();
  std::int64_t lastBytes = 0;
  std::int64_t curBytes = 0;
  auto publishProgress = [&](std::int64_t now, std::int64_t minElapsed) {
    const std::int64_t elapsed = std::max(now - lastT, minElapsed);
    if (elapsed > 0) {
      const double bps = static_cast<double>(curBytes - lastBytes) * 1e9 / static_cast<double>(elapsed);
      ts.speedBps.store(std::max<std::int64_t>(0, static_cast<std::int64_t>(bps)));
      touch(ts);
    }
    emitChanged(path);
    lastT = now;
    lastBytes = curBytes;
  };

  http::BodySink sink;
  sink.on_head = [&](const http::Response& head) -> Status {
    gotHead.store(true);
    probe = watchStalls(cancelScope);
    status = head.status_code;
    if (status < 200 || status > 299) return Ok();
    success = true;

    const std::int64_t declared = head.content_length;
    lengthDeclared = declared >= 0;
    std::int64_t expected = task.Size;
    if (declared >= 1) expected = (task.Size > 0 && task.Size >= declared) ? task.Size : declared;
    if (expected > 0 && expected != ts.totalBytes.load()) {
      const std::int64_t old = ts.totalBytes.exchange(expected);
      touch(ts);
      if (old < 1) totalBytesKnown_.fetch_add(expected);
      else if (old < expected) totalBytesKnown_.fetch_add(expected - old);
      emitChanged(path);
    }

    if (!task.Hash.empty()) {
      const std::string type = strings::ASCIIToLower(strings::TrimSpace(task.HashType));
      const EVP_MD* kind = nullptr;
      if (type.empty() || type == "sha1") kind = EVP_sha1();
      else if (type == "md5") kind = EVP_md5();
      else if (type == "sha256") kind = EVP_sha256();
      if (!kind) {
        headErr = Errorf("unsupported hash type: %q (use sha1|sha256|md5)", task.HashType);
        return Fail(*headErr);
      }
      md.reset(EVP_MD_CTX_new());
      EVP_DigestInit_ex(md.get(), kind, nullptr);
    }
    lastT = steadyNanos();
    return Ok();
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    const std::int64_t now = steadyNanos();
    if (probe) probe->lastAct.store(now, std::memory_order_relaxed);
    if (!success) {
      errBody.append(chunk.substr(0, kErrorBodyMax - errBody.size()));
      if (errBody.size() >= kErrorBodyMax) return Fail(http::ErrAbortBody());
      return Ok();
    }
    if (auto st = writeAll(fd, chunk, tmp); !st) {
      writeErr = st.error();
      return st;
    }
    if (md) EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    const auto n = static_cast<std::int64_t>(chunk.size());
    curBytes += n;
    ts.doneBytes.fetch_add(n, std::memory_order_relaxed);
    touch(ts);
    totalBytesDone_.fetch_add(n, std::memory_order_relaxed);
    if (now - lastT >= progressEvery) publishProgress(now, 0);
    return Ok();
  };

  Result<http::Response> r = httpClient_->Do(req, &sink);
  headWatch.Reset();
  headCancel();
  if (probe) unwatchStalls(probe);
  if (success && curBytes > lastBytes) publishProgress(steadyNanos(), 1'000'000);

  if (!r) {
    const Error& e = r.error();
    if (!gotHead.load()) return Fail(Errorf("http do: %w", e));
    if (headErr && e.same(*headErr)) return Fail(e);
    if (success) {
      if (probe && probe->stalled.load() && !tryCtx.Done()) {
        Error cause = ErrDownloadStalled();
        {
          std::lock_guard lk(probe->mu);
          if (probe->cause) cause = *probe->cause;
        }
        return Fail(Errorf("%w (url=%s, got %s)", cause, url, fmtBytes(ts.doneBytes.load())));
      }
      if (auto ce = tryCtx.Err()) return Fail(*ce);
      // The client names the request around transport failures; a copy
      // error is the bare cause, as a body read reports it.
      const Error inner = (writeErr && e.same(*writeErr)) || !e.cause() ? e : *e.cause();
      return Fail(Errorf("download copy: %w", inner));
    }
    // An error reply whose body could not be read whole still reports its
    // status.
  }
  if (!success) return Fail(Errorf("http %d: %s (url=%s)", status, errBody, url));

  // A reply longer than announced makes what arrived the total.
  const std::int64_t done = ts.doneBytes.load();
  const std::int64_t total = ts.totalBytes.load();
  if (total < done && done > 0) {
    ts.totalBytes.store(done);
    totalBytesKnown_.fetch_add(total < 1 ? done : done - total);
  }
  if (!md) {
    // Without a digest and a declared length, the body's end is only the
    // connection's: one that closes before the size the task was given is
    // a cut body, not a file (a cut against a declared length fails in the
    // client already, with the same words).
    if (!lengthDeclared && task.Size > 0 && curBytes < task.Size) {
      return Fail(Errorf("download copy: %w", ErrUnexpectedEOF()));
    }
    return Ok();
  }
  const std::string got = hexDigest(md.get());
  const std::string want = strings::ASCIIToLower(strings::TrimSpace(task.Hash));
  if (got != want) return Fail(Errorf("hash mismatch (%s): got=%s want=%s", task.HashType, got, want));
  return Ok();
}

Status Manager::renameReplaceWithRetry(const Context& run, const std::string& tmp, const std::string& target) {
  std::optional<Error> last;
  for (int i = 1; i <= 5; ++i) {
    if (auto e = run.Err()) return Fail(*e);
    // rename(2) replaces a file atomically, so the target is never missing
    // in between; only what rename cannot replace (an empty folder) is
    // removed first.
    if (::rename(tmp.c_str(), target.c_str()) == 0) return Ok();
    ::remove(target.c_str());
    if (::rename(tmp.c_str(), target.c_str()) == 0) return Ok();
    last = LinkError("rename", tmp, target, errno);
    if (i < 5) {
      const Duration d = std::max(retryDelay(i) / 2, timings_.renameMinWait);
      if (run.WaitFor(d)) return Fail(*run.Err());
    }
  }
  return Fail(*last);
}

}  // namespace kx::downloader
