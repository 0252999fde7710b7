#pragma once
// Owned background work. A TaskGroup starts threads that end with its
// context; Stop() cancels and joins them. A task may stop or wait for its
// own group: that joins every other task (but tasks that began to wait
// before it) and leaves its own thread to be joined later by whoever
// stops the group next. Only a task that destroys its own group leaves its thread
// detached, to end on its own.
// Go, Stop and Wait may be called from any thread, tasks included.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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
  // Cancels the group's context and joins every task (called from a task:
  // but itself and tasks that were already inside Stop or Wait).
  void Stop();
  // Joins as Stop does, without cancelling.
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
    // Shared with the thread: the slot may be gone (its group destroyed by
    // the task itself) when the thread marks itself done.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Slot> threads_;
  // Tasks of this group inside Wait, in the order they came.
  std::vector<std::thread::id> waiting_;
};

// Runs fn on a thread of its own and waits at most limit. Past it, logs
// format (its one %s is the limit) and ends the process at once with
// status 0: a closing window's process must not hang on a stuck step.
void RunOrExit(Duration limit, std::function<void()> fn, std::string_view format);

}  // namespace kx
