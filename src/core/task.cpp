#include "core/task.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "core/goformat.h"
#include "core/log.h"

namespace kx {

namespace {
// The group whose task runs on this thread: an identity only, never
// followed (the group may be gone while its task still ends).
thread_local const TaskGroup* tl_group = nullptr;
}  // namespace

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, f] = WithCancel(parent);
  ctx_ = c;
  cancel_ = f;
}

TaskGroup::~TaskGroup() {
  Stop();
  // Left only when a task destroys its own group: that thread cannot join
  // itself, and what it still touches (its done flag) it shares.
  for (auto& s : threads_) s.th.detach();
}

void TaskGroup::reap() {
  // Join finished threads so a long-lived group does not grow.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->th.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  reap();
  auto& slot = threads_.emplace_back();
  slot.th = std::thread([fn = std::move(fn), ctx = ctx_, done = slot.done, group = this] {
    tl_group = group;
    fn(ctx);
    done->store(true);
  });
  return true;
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  const bool task = tl_group == this;
  if (task) {
    std::lock_guard lk(mu_);
    waiting_.push_back(self);
  }
  // Tasks that wait at once must not join each other: one inside Wait
  // leaves alone itself and the tasks that came to wait before it, so
  // joins only ever go from an earlier waiter to a later one.
  const auto mayJoin = [&](const Slot& s) {
    if (!task) return true;
    for (auto id : waiting_) {
      if (id == s.th.get_id()) return false;
      if (id == self) break;
    }
    return s.th.get_id() != self;
  };
  for (;;) {
    // Tasks may start more tasks while we join: take what is there, again
    // and again, until nothing this caller may join is left.
    std::list<Slot> taken;
    {
      std::lock_guard lk(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (mayJoin(*it)) taken.splice(taken.end(), threads_, it);
        it = next;
      }
    }
    if (taken.empty()) break;
    for (auto& s : taken) s.th.join();
  }
  if (task) {
    std::lock_guard lk(mu_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), self));
  }
}

void TaskGroup::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cancel_();
  Wait();
}

void RunOrExit(Duration limit, std::function<void()> fn, std::string_view format) {
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    log::Printf(format, FormatDuration(limit));
    std::_Exit(0);
  }
  worker.join();
}

}  // namespace kx
