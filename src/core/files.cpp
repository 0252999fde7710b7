#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/goformat.h"

namespace kx {

namespace {
struct ErrnoDetail : ErrorDetail {
  int err;
  explicit ErrnoDetail(int e) : err(e) {}
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}
}  // namespace

std::string ErrnoText(int err) {
  // Go writes errno texts in lower case ("no such file or directory").
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, ErrnoText(err)), std::make_shared<ErrnoDetail>(err));
}

Error LinkError(std::string_view op, std::string_view oldname, std::string_view newname, int err) {
  return Error(Sprintf("%s %s %s: %s", op, oldname, newname, ErrnoText(err)), std::make_shared<ErrnoDetail>(err));
}

int ErrnoOf(const Error& err) {
  auto* d = As<ErrnoDetail>(err);
  return d ? d->err : 0;
}

bool IsNotExist(const Error& err) {
  auto* d = As<ErrnoDetail>(err);
  return d && d->err == ENOENT;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto st = writeAll(fd, data, path);
  ::close(fd);
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  std::string tmp = opts.tmpPath.empty() ? path + ".tmp" : opts.tmpPath;
  // The mode is given at creation so personal data is never readable by
  // others, not even for the instant before a chmod.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opts.mode);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  ::fchmod(fd, opts.mode);
  auto st = writeAll(fd, data, tmp);
  if (st && opts.sync && ::fsync(fd) != 0) st = Fail(PathError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(PathError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(LinkError("rename", tmp, path, e));
  }
  if (opts.sync) {
    auto dir = std::filesystem::path(path).parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return Ok();
}

}  // namespace kx
