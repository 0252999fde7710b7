#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace kx {
namespace {

bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  int raw = openNull();
  ASSERT_TRUE(isOpen(raw));
  {
    UniqueFd a(raw);
    EXPECT_TRUE(a);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  // reset closes the old descriptor and keeps the new one; release hands
  // it over untouched.
  int first = openNull(), second = openNull();
  UniqueFd r(first);
  r.reset(second);
  EXPECT_FALSE(isOpen(first));
  EXPECT_TRUE(isOpen(second));
  EXPECT_EQ(r.release(), second);
  EXPECT_FALSE(r);
  EXPECT_TRUE(isOpen(second));
  ::close(second);
}

TEST(UniqueFd, CloseReportsTheErrnoAndForgetsTheDescriptor) {
  UniqueFd empty;
  EXPECT_EQ(empty.Close(), 0);

  int raw = openNull();
  UniqueFd good(raw);
  EXPECT_EQ(good.Close(), 0);
  EXPECT_FALSE(good);
  EXPECT_FALSE(isOpen(raw));

  // A descriptor closed behind its back: close(2) says EBADF, and the
  // owner does not try again on destruction.
  raw = openNull();
  UniqueFd stale(raw);
  ::close(raw);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale);
}

}  // namespace
}  // namespace kx
