#include "backend/mine/modload/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/files.h"

namespace kx::mine::modload {

Result<struct stat> StatPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

namespace {

Result<std::string> fileDigestHex(const std::string& path, const EVP_MD* kind, const char* name) {
  // Non-blocking open: a FIFO without a writer reads as empty instead of
  // stalling the caller; regular files are unaffected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  // Large files are read sequentially once; say so, so the kernel reads
  // ahead far enough to keep the digest busy.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), kind, nullptr) != 1) return Fail(std::string(name) + ": digest unavailable");
  constexpr size_t kChunk = 1 << 20;
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  return hexLower(sum, len);
}

}  // namespace

Result<std::string> fileSHA256(const std::string& path) { return fileDigestHex(path, EVP_sha256(), "sha256"); }
Result<std::string> fileSHA1(const std::string& path) { return fileDigestHex(path, EVP_sha1(), "sha1"); }

}  // namespace kx::mine::modload
