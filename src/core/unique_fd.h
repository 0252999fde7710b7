#pragma once
// An owned file descriptor: closed when its owner goes away, moved rather
// than copied. Where the result of close(2) matters (a written file whose
// last data may only fail there), call Close() and look at it.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kx {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes fd. A failed close of a
  // descriptor nobody writes through any more has nothing left to report.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }
  // Closes now: 0, or the errno of a failed close (the descriptor is gone
  // either way, so it is never closed twice).
  int Close() noexcept {
    int fd = release();
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace kx
