#pragma once
// Owned background work. A TaskGroup starts threads that end with its
// context; Stop() cancels and joins them. Nothing is ever detached.
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/context.h"

namespace kx {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(ctx) on its own thread. Returns false (and does not run fn)
  // once the group is stopping.
  bool Go(std::function<void(const Context&)> fn);
  // Cancels the group's context and joins every task.
  void Stop();
  // Joins every task without cancelling.
  void Wait();
  const Context& ctx() const { return ctx_; }

 private:
  void reap();
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool stopping_ = false;
  struct Slot {
    std::thread th;
    std::atomic<bool> done{false};
  };
  std::list<Slot> threads_;
};

// Runs fn on a thread of its own and waits at most limit. Past it, logs
// format (its one %s is the limit) and ends the process at once with
// status 0: a closing window's process must not hang on a stuck step.
void RunOrExit(Duration limit, std::function<void()> fn, std::string_view format);

}  // namespace kx
