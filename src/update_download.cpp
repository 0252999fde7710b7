/*
 * Downloads a release package or updater program to disk, checks it against its record and moves
 * it into place. A package passes from the address and signature tests to a cached-copy check,
 * then to a resumable transfer into a ".download" file, a size and digest check, and a rename to
 * the final name. Inside the transfer, one progress counter is shared by the attempts, the page's
 * progress events and a stall watcher thread that cancels an attempt when the count stops moving.
 * The simpler path for the updater fetches in one go, and zip entries are unpacked through a
 * temporary file before they replace the target.
 */
#include "update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "backend/mine/modload/fsops.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/archive/zip.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "update_folder.h"
#include "update_signature.h"

namespace kx::launcher {

namespace {

// The size of path, or 0 when it cannot be read.
std::int64_t fileSize(const std::string& path) {
  struct stat st{};
  // Zero for a missing file lets a first attempt and a resumed one share the same code: no bytes
  // on disk means no Range header.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// The default client with the redirect rule: a transfer that began on
// https stays there unless plain HTTP is allowed.
http::Client downloadClient(const UpdateEnv& env, bool allowPlainHTTP) {
  http::Client c;
  c.transport = env.transport;
  // The flag is captured by value because the callback is stored in the returned client and runs
  // after this function has ended.
  c.check_redirect = [allowPlainHTTP](const http::Request& next, int via) -> Status {
    if (via >= 10) return Fail("stopped after 10 redirects");
    if (!allowPlainHTTP && !isHTTPSURL(next.url)) return Fail(Sprintf("redirect to non-https url refused: %s", next.url));
    return Ok();
  };
  return c;
}

// write may take only part of the data, so the view is advanced by what was accepted until nothing
// is left. A signal that interrupts the call (EINTR) repeats the same piece; any other error ends
// the write.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Makes the destination's folder: the update folder with its privacy
// test, any other one plainly.
Status prepareDestinationDir(const UpdateEnv& env, const std::string& dest) {
  const std::string dir = DirName(dest);
  // The configured folder is cleaned before comparing, so a spelling such as a trailing slash does
  // not bypass the stricter setup.
  if (dir == CleanPath(env.UpdateDir())) return ensureLauncherUpdateDir(dir);
  return MkdirAll(dir, 0755);
}

}  // namespace

// ------------------------------------------------------------ names

bool isHTTPSURL(std::string_view url) {
  return strings::ASCIIToLower(strings::TrimSpaceView(url)).starts_with("https://");
}

// Returns the extension with its dot, taken from the last path segment: ".gz" for "/a/pkg.tar.gz",
// nothing for "/v1.2/pkg", whose last dot lies before the last slash. A query string is not cut
// off, so "/a.run?x=1" gives ".run?x=1"; launcherArtifactPath later turns such characters into
// underscores.
std::string urlExtension(std::string_view url) {
  const size_t slash = url.rfind('/');
  const size_t dot = url.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(url.substr(dot));
}

// The kind decides first, and the URL's extension counts only for a kind not listed here. With
// neither, the result is ".bin", so the suffix is never empty.
std::string artifactDownloadSuffix(const launcherArtifactRecord& a) {
  const std::string kind = artifactKind(a);
  if (kind == "appimage") return ".AppImage";
  if (kind == "deb") return ".deb";
  if (kind == "rpm") return ".rpm";
  if (kind == "standalone") return ".run";
  if (kind == "zip" || kind == "app" || kind == "macos" || kind == "payload") return ".zip";
  if (kind == "nsis" || kind == "setup" || kind == "installer") return ".exe";
  std::string ext = urlExtension(artifactURL(a));
  return ext.empty() ? ".bin" : ext;
}

// Makes one path component out of release data. Slashes become underscores, so "../a b" turns into
// ".._a_b" and cannot climb out of the folder. The loop works on bytes: a two-byte UTF-8 letter
// becomes two underscores.
std::string safeNameComponent(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || c == '+';
    if (!keep) c = '_';
  }
  // Dots are kept above, so the two names that mean a folder have to be replaced as a whole.
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

Result<std::string> launcherArtifactPath(const std::string& dir, std::string_view version,
                                         const launcherArtifactRecord& a, std::string_view suffix) {
  std::string arch = normalizeArtifactArch(a.architecture);
  // A record without an architecture is named as this launcher's own, which gives "amd64" in the
  // file name.
  if (arch.empty()) arch = kLauncherArch;
  const std::string name = Sprintf("KestrovaLauncher-%s-%s-%s%s", safeNameComponent(normalizeLauncherVersion(version)),
                                   kLauncherPlatform, safeNameComponent(arch), safeNameComponent(suffix));
  return SafeJoin(dir, name);
}

// ------------------------------------------------------------ release package

Status verifyDownloadedLauncherArtifact(const std::string& path, const launcherArtifactRecord& a) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_size == 0) return Fail("artifact is empty (0 bytes): загрузка оборвалась, повтор");
  // The size is compared before hashing because it costs only a stat. A record size of zero or
  // less skips this test, though downloadLauncherArtifact refuses such a record beforehand.
  if (a.size > 0 && st.st_size != a.size)
    return Fail(Sprintf("artifact size mismatch: got=%d want=%d", static_cast<std::int64_t>(st.st_size), a.size));
  const std::string want = strings::TrimSpace(a.sha256);
  if (want.empty()) return Fail("artifact rejected: manifest is missing sha256");
  const std::string got = KX_TRY(fileSHA256(path));
  // Hex digests may differ in letter case, so the comparison ignores it.
  if (!strings::ASCIIEqualFold(got, want)) return Fail(Sprintf("artifact sha256 mismatch: got=%s want=%s", got, want));
  return Ok();
}

// Returns the path of a verified package, downloading only when needed. The record must carry a
// URL and a positive size, and its signature is checked before any cached file is accepted or any
// byte is requested.
Result<std::string> downloadLauncherArtifact(const Context& ctx, const UpdateEnv& env, std::string_view version,
                                             std::string_view suffix, const launcherArtifactRecord& a) {
  const std::string url = artifactURL(a);
  if (url.empty()) return Fail("artifact url is empty");
  if (a.size <= 0) return Fail("artifact rejected: manifest is missing size");
  const bool isSigned = !strings::TrimSpaceView(a.signature).empty();
  // Plain HTTP is a QA allowance for signed packages only: without a
  // signature, TLS is all that vouches for the digest in the record.
  const bool allowPlainHTTP = isSigned && qaAllowsPlainHTTP();
  if (!isHTTPSURL(url) && !allowPlainHTTP) return Fail(Sprintf("artifact url must be https: %s", url));
  const std::string dir = env.UpdateDir();
  const std::string finalPath = KX_TRY(launcherArtifactPath(dir, version, a, suffix));
  const std::string partPath = finalPath + ".download";
  // Every package is checked against the release keys, signed or not: a
  // digest from the release list vouches for nothing a signature does not.
  KX_CHECK(verifyLauncherPackageSignature(version, a));
  // A file left by an earlier run is reused only if it still passes the size and digest test; a
  // failure here just means downloading, so its error is dropped.
  if (verifyDownloadedLauncherArtifact(finalPath, a)) return finalPath;

  Status check = Ok();
  for (int cycle = 1; cycle <= kDownloadCycles; ++cycle) {
    KX_CHECK(ctx.Check());
    const ProgressFunc progress = [&env](std::int64_t done, std::int64_t total) {
      emitLauncherUpdateProgress(env, done, total);
    };
    // A transfer error leaves the function at once, since the retries were already spent inside.
    // Another cycle follows only when a finished file fails verification, and the part file is
    // deleted first: otherwise the next cycle would resume from the bad bytes.
    KX_CHECK(downloadFileWithProgress(ctx, env, url, partPath, a.size, progress, allowPlainHTTP));
    check = verifyDownloadedLauncherArtifact(partPath, a);
    if (check) break;
    ::unlink(partPath.c_str());
    log::Printf("launcher update: проверка скачанного не прошла (попытка %d/2): %v", cycle, check.error());
  }
  // Holds the last cycle's verdict, so nothing unverified is renamed to the final path.
  KX_CHECK(check);
  KX_CHECK(replaceFile(partPath, finalPath));
  (void)::chmod(finalPath.c_str(), 0755);
  return finalPath;
}

// ------------------------------------------------------------ transfer

void progressCountingWriter::Write(std::string_view chunk) {
  // fetch_add returns the old count, so the chunk is added again to get the new one. The counter
  // is atomic because the stall watcher reads it from its own thread.
  const std::int64_t now = done.fetch_add(static_cast<std::int64_t>(chunk.size())) +
                           static_cast<std::int64_t>(chunk.size());
  if (!progress) return;
  const int pct = total <= 0 ? -1 : static_cast<int>(now * 100 / total);
  const auto at = (clock ? *clock : SystemClock()).SteadyNow();
  // A report is dropped only if the percentage is unchanged and the interval has not passed. With
  // 1000 bytes in total, going from 250 to 255 stays at 25 and waits, while 260 gives 26 and is
  // reported at once. An unknown total stays at -1 and is paced by time alone.
  if (pct == lastPct && at - lastAt < interval) return;
  lastPct = pct;
  lastAt = at;
  progress(now, total);
}

void emitLauncherUpdateProgress(const UpdateEnv& env, std::int64_t downloaded, std::int64_t total) {
  std::int64_t percent = -1;
  // The percentage is capped at 100 in case more bytes arrive than announced; -1 tells the page
  // that the total is unknown.
  if (total > 0) percent = std::min<std::int64_t>(downloaded * 100 / total, 100);
  const json::Value payload = {{"downloaded", downloaded}, {"total", total}, {"percent", percent}};
  env.Emit(kLauncherUpdateProgressEvent, json::Marshal(payload));
}

// Starts the watcher and returns the function that stops it. The thread holds references to env
// and pw, so the caller must call that function before either goes away.
std::function<void()> watchDownloadStall(const Context& ctx, const UpdateEnv& env, CancelFunc cancel,
                                         progressCountingWriter& pw) {
  auto [watchCtx, stopWatch] = WithCancel(ctx);
  auto th = std::make_shared<std::jthread>([watchCtx, &env, cancel, &pw] {
    std::int64_t last = pw.done.load();
    Duration idle{0};
    for (;;) {
      if (!env.Time().Sleep(watchCtx, env.timings.stallTick)) return;
      const std::int64_t now = pw.done.load();
      if (now != last) {
        last = now;
        idle = Duration{0};
        continue;
      }
      // Idle time grows by whole ticks and any new byte resets it. With the default 10 s tick and
      // 90 s limit, the ninth tick in a row without progress cancels the attempt.
      idle += env.timings.stallTick;
      if (idle >= env.timings.stallLimit) {
        log::Printf("launcher update: скачивание встало — обрываем попытку, будет повтор");
        cancel();
        return;
      }
    }
  });
  auto once = std::make_shared<std::once_flag>();
  return [th, once, stopWatch] {
    // Cancelling first wakes the sleeping thread, so the join need not wait out a tick. The once
    // flag makes repeated calls harmless.
    std::call_once(*once, [&] {
      stopWatch();
      if (th->joinable()) th->join();
    });
  };
}

// Runs one request, resuming from whatever dest already holds. The sink's on_head decides whether
// to append, restart or stop, and the file is opened only after a good status, so an error reply
// such as 503 leaves the partial data for the next attempt.
Status downloadAttempt(const Context& ctx, const UpdateEnv& env, const std::string& url, const std::string& dest,
                       progressCountingWriter& pw, bool allowPlainHTTP) {
  std::int64_t have = fileSize(dest);
  auto [attemptCtx, cancel] = WithCancel(ctx);
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancel};

  http::Request req(attemptCtx, "GET", url);
  if (have > 0) req.header.Set("Range", Sprintf("bytes=%d-", have));

  UniqueFd fd;
  std::function<void()> stopWatch;
  bool complete = false;  // 416 for a file that is already whole
  std::int64_t expectedEnd = -1;
  http::BodySink sink;
  sink.on_head = [&](const http::Response& head) -> Status {
    const int code = head.status_code;
    if (code == 416 && have > 0) {
      // The server has nothing past our offset although the file is shorter than the release, so
      // the partial file is deleted and the next attempt starts from zero.
      if (pw.total > 0 && have < pw.total) {
        ::unlink(dest.c_str());
        return Fail("частичный файл не совпадает с релизом — качаем заново");
      }
      pw.done = have;
      if (pw.total < 1) pw.total = have;
      complete = true;
      // The error reply's body must not reach the file. The complete flag, tested after Do
      // returns, turns this early stop into success.
      return Fail(http::ErrAbortBody());
    }
    if (code < 200 || code > 299) return Fail(Sprintf("download %s: status=%d", url, code));
    // Only a 206 continues the partial file. A plain 200 sends everything from the start, so the
    // offset returns to zero and the open below truncates instead of appending.
    if (!(code == 206 && have > 0)) have = 0;
    if (pw.total < 1 && head.content_length > 0) pw.total = have + head.content_length;
    // Content-Length covers only this reply: with 400 bytes on disk and 600 announced, the end is
    // at 1000.
    if (head.content_length >= 0) expectedEnd = have + head.content_length;
    pw.done = have;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (have == 0 ? O_TRUNC : O_APPEND);
    fd.reset(::open(dest.c_str(), flags, 0644));
    if (!fd) return Fail(PathError("open", dest, errno));
    stopWatch = watchDownloadStall(attemptCtx, env, cancel, pw);
    return Ok();
  };
  sink.on_data = [&](std::string_view chunk) -> Status {
    KX_CHECK(writeAll(fd.get(), chunk, dest));
    pw.Write(chunk);
    return Ok();
  };
  const http::Client client = downloadClient(env, allowPlainHTTP);
  auto resp = client.Do(req, &sink);
  // The watcher must be joined before the result is evaluated and before the attempt's locals go
  // away. It is unset when no body was accepted.
  if (stopWatch) stopWatch();
  if (!resp) return Fail(resp.error());
  if (complete) return Ok();
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", dest, err));
  // Catches a connection that closed early without an error from the client.
  if (expectedEnd >= 0 && pw.done < expectedEnd)
    return Fail(Sprintf("оборванная загрузка: получено %d из %d байт", pw.done.load(), expectedEnd));
  return Ok();
}

// Repeats downloadAttempt with growing pauses until the file is complete. The counter object
// outlives the attempts, so a total learned from one reply still applies to the next. Content is
// not checked here, only length.
Status downloadFileWithProgress(const Context& ctx, const UpdateEnv& env, const std::string& url,
                                const std::string& dest, std::int64_t expectedSize, const ProgressFunc& progress,
                                bool allowPlainHTTP) {
  KX_CHECK(prepareDestinationDir(env, dest));
  progressCountingWriter pw;
  pw.total = expectedSize;
  pw.progress = progress;
  pw.clock = &env.Time();
  pw.interval = env.timings.progressInterval;
  std::optional<Error> last;
  for (int n = 1; n <= kDownloadAttempts; ++n) {
    KX_CHECK(ctx.Check());
    Status st = downloadAttempt(ctx, env, url, dest, pw, allowPlainHTTP);
    if (st) {
      // The size on disk is measured again, independent of the counter; an empty file or one below
      // the known total turns success into a failed attempt.
      const std::int64_t onDisk = fileSize(dest);
      if (onDisk == 0 || (pw.total > 0 && onDisk < pw.total))
        st = Fail(Sprintf("неполная загрузка: на диске %d из %d байт", onDisk, pw.total));
    }
    if (st) {
      // The throttle may have swallowed the last report, so the final state is sent directly.
      if (progress) progress(pw.done.load(), pw.total);
      return Ok();
    }
    // The stall watcher cancels only the attempt's own context, so a stall passes this check and
    // is retried, while a cancelled caller stops here.
    KX_CHECK(ctx.Check());
    last = st.error();
    log::Printf("launcher update: попытка %d/%d скачивания не удалась: %v", n, kDownloadAttempts, *last);
    // With the default 2 s step the waits are 2 s, 4 s, 6 s and so on; none follows the last
    // attempt.
    if (n < kDownloadAttempts) KX_CHECK(env.Time().Sleep(ctx, env.timings.downloadRetryStep * n));
  }
  return Fail(Errorf("не удалось скачать обновление за %d попыток: %w", kDownloadAttempts, *last));
}

// ------------------------------------------------------------ plain download

Status downloadFile(const Context& ctx, const UpdateEnv& env, const std::string& url, const std::string& dest) {
  const bool allowPlainHTTP = qaAllowsPlainHTTP();
  if (!isHTTPSURL(url) && !allowPlainHTTP) return Fail(Sprintf("download url must be https: %s", url));
  UniqueFd fd;
  http::BodySink sink;
  sink.on_head = [&](const http::Response& head) -> Status {
    if (head.status_code < 200 || head.status_code > 299)
      return Fail(Sprintf("download %s: status=%d", url, head.status_code));
    // Folder and file are touched only after a 2xx status, so an error reply leaves an existing
    // dest as it was.
    KX_CHECK(MkdirAll(DirName(dest), 0755));
    fd.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Fail(PathError("open", dest, errno));
    return Ok();
  };
  sink.on_data = [&](std::string_view chunk) { return writeAll(fd.get(), chunk, dest); };
  http::Request req(ctx, "GET", url);
  KX_TRY(downloadClient(env, allowPlainHTTP).Do(req, &sink));
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", dest, err));
  return Ok();
}

Status verifyDownloadedUpdater(const std::string& path, const updaterFileRecord& rec) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // The size is optional for an updater record; the digest below is not.
  if (rec.size > 0 && st.st_size != rec.size)
    return Fail(Sprintf("updater size mismatch: got=%d want=%d", static_cast<std::int64_t>(st.st_size), rec.size));
  const std::string want = strings::TrimSpace(rec.sha256);
  // A program that is started must be pinned to a digest: without one any
  // file at all would pass.
  if (want.empty()) return Fail("updater rejected: list is missing sha256");
  const std::string got = KX_TRY(fileSHA256(path));
  if (!strings::ASCIIEqualFold(got, want)) return Fail(Sprintf("updater sha256 mismatch: got=%s want=%s", got, rec.sha256));
  return Ok();
}

// ------------------------------------------------------------ zip

namespace {

// Unpacks to a sibling of dest, so a failed or partial extraction never appears under the final
// name and the rename stays within one folder. After a successful rename the cleanup's unlink
// finds nothing to remove.
Status extractZipFile(const archive::ZipReader& zr, std::int64_t index, const std::string& dest) {
  const std::string tmp = dest + ".extract";
  struct Cleanup {
    const std::string& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!fd) return Fail(PathError("open", tmp, errno));
    KX_CHECK(zr.ReadTo(index, [&](std::string_view chunk) { return writeAll(fd.get(), chunk, tmp); }));
    // Closed explicitly so that a late write error is reported before the file replaces dest.
    if (int err = fd.Close(); err != 0) return Fail(PathError("close", tmp, err));
  }
  return replaceFile(tmp, dest);
}

}  // namespace

// The order of names is the priority: each name is searched through the whole archive before the
// next is tried, so the first name wins even if a later one is stored earlier. Only the entry's
// base name is compared, ignoring case, and its folder never influences where the file is written.
Status extractNamedExecutableFromZip(const std::string& archivePath, const std::vector<std::string>& names,
                                     const std::string& dest) {
  auto zr = archive::ZipReader::Open(archivePath);
  if (!zr) return Fail(Wrap(zr.error(), Sprintf("open %s", archivePath)));
  const std::int64_t count = zr->Count();
  for (const auto& want : names) {
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string name = zr->Name(i);
      if (name.empty() || name.ends_with('/')) continue;  // folders hold no program
      const size_t slash = name.rfind('/');
      const std::string_view base = slash == std::string::npos ? std::string_view(name)
                                                               : std::string_view(name).substr(slash + 1);
      if (strings::EqualFold(base, want)) return extractZipFile(*zr, i, dest);
    }
  }
  return Fail(Sprintf("executable not found in zip (searched: %s)", strings::Join(names, ", ")));
}

// ------------------------------------------------------------ files

Status replaceFile(const std::string& src, const std::string& dest) {
  ::unlink(dest.c_str());
  ::unlink((dest + ".sha256").c_str());
  // The old file's ".sha256" companion is removed above so that it cannot describe the new
  // content. rename does not cross file systems, so src and dest must share one.
  if (::rename(src.c_str(), dest.c_str()) != 0) return Fail(LinkError("rename", src, dest, errno));
  return Ok();
}

Result<std::string> fileSHA256(const std::string& path) { return mine::modload::fileSHA256(path); }

Result<std::string> executableDir() {
  const std::string exe = ExecutablePath();
  if (exe.empty()) return Fail("executable path is unknown");
  return DirName(exe);
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // stat follows symlinks, so a link to a regular file counts, while a folder or a missing path
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kx::launcher
