#pragma once
// Processes of this same executable that the windows start and do not
// wait for: the overlay, the crash window, second starts that hand their
// arguments to the running launcher, and the chat, call and viewer
// windows. They outlive whoever started them, so nothing here kills a
// child on destruction; a child is reaped only by Wait. The handle is a
// pidfd, so a Kill after the child has been reaped never reaches another
// process that took its number.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kx::app::windows {

// What starts the running executable again: the image this process runs,
// even once its file has been replaced or removed.
Result<std::string> Executable();

class ChildProcess {
 public:
  // Starts path with args (after the program name); its environment is
  // ours followed by env ("KEY=value", later entries win); standard output
  // and error are ours.
  static Result<std::shared_ptr<ChildProcess>> Start(const std::string& path, const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env = {});
  // Leaves the child running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // SIGKILL; ErrProcessDone once the child has been reaped.
  Status Kill();
  // Until Wait has reaped the child.
  bool Running() const;
  // Blocks until the child exits, then reaps it (true), or until ctx ends
  // (false). Several callers may wait; one reaps.
  bool Wait(const Context& ctx);
  // The exit code after reaping (-1 for a signal).
  int ExitCode() const;

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  const pid_t pid_;
  const int pidfd_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  int exitCode_ = -1;
};

}  // namespace kx::app::windows
