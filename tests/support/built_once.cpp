/*
 * Keeps fixtures on disk between test processes, one folder per key digest beside the test binary.
 * A file lock per key lets one process build while the others wait and then find the folder.
 */
#include "support/built_once.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/digest.h"

namespace kx::testing {

std::string BuiltOnce(const std::string& key, const std::function<void(const std::string& work)>& make) {
  namespace fs = std::filesystem;
  const fs::path cache = fs::read_symlink("/proc/self/exe").parent_path() / "test-fixtures";
  fs::create_directories(cache);
  const std::string id = Sha1Hex(key);
  const fs::path dir = cache / id;
  const std::string lock = cache / (id + ".lock");
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << lock;
  if (fd >= 0)
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  // Tested only under the lock, so a waiter sees what the holder finished. After a failure the
  // path returned names no folder, and the next caller builds again.
  if (!fs::exists(dir)) {
    const fs::path work = cache / (id + ".tmp-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    make(work);
    // A failed step has already failed the test; nothing half made is kept.
    if (::testing::Test::HasFailure()) fs::remove_all(work);
    else fs::rename(work, dir);
  }
  if (fd >= 0) ::close(fd);  // also releases the lock
  return dir;
}

}  // namespace kx::testing
