#include "core/task.h"

#include <cstdlib>
#include <future>

#include "core/goformat.h"
#include "core/log.h"

namespace kx {

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, f] = WithCancel(parent);
  ctx_ = c;
  cancel_ = f;
}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::reap() {
  // Join finished threads so a long-lived group does not grow.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done.load()) {
      if (it->th.joinable()) it->th.join();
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
  slot.th = std::thread([fn = std::move(fn), ctx = ctx_, &slot] {
    fn(ctx);
    slot.done.store(true);
  });
  return true;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Slot> taken;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) return;
      taken.splice(taken.end(), threads_);
    }
    for (auto& s : taken)
      if (s.th.joinable() && s.th.get_id() != std::this_thread::get_id()) s.th.join();
      else if (s.th.joinable()) s.th.detach();  // a task stopping its own group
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
