/*
 * Makes permission errors reachable for root by dropping capabilities on a throwaway thread and
 * handing files to another user.
 */
#include "support/fs_faults.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kx::testing {

namespace {
constexpr uid_t kOtherUser = 65534;  // nobody
}  // namespace

void WithoutFileCapabilities(const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
      if (::syscall(SYS_capget, &hdr, data) != 0) throw std::runtime_error("capget failed");
      // These capabilities are numbers 1, 2 and 3, so the masks 2, 4 and 8 all fall in the first
      // 32-bit word.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[0].effective &= ~(1u << cap);
      // The raw system call: glibc's wrappers would apply it to every thread.
      if (::syscall(SYS_capset, &hdr, data) != 0) throw std::runtime_error("capset failed");
      fn();
    } catch (...) {
      // An exception leaving the thread would terminate the process, so it is carried to the
      // caller.
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

bool StageRenameRefusal(const std::string& dir, const std::string& file) {
  if (::geteuid() != 0) return false;
  // In a sticky folder the owner of the folder or of the file may still replace it, hence both are
  // given away.
  return ::chown(dir.c_str(), kOtherUser, kOtherUser) == 0 && ::chmod(dir.c_str(), 01777) == 0 &&
         ::chown(file.c_str(), kOtherUser, kOtherUser) == 0 && ::chmod(file.c_str(), 0666) == 0;
}

}  // namespace kx::testing
