#include "backend/rtcbridge/stack_tasks.h"

#include <api/task_queue/task_queue_base.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::rtcbridge {

namespace rtc_ = ::webrtc;

namespace {

using Task = absl::AnyInvocable<void() &&>;
using TaskClock = std::chrono::steady_clock;

class sharedQueue;

// The one thread. Tasks of one queue run in the order they became due, and
// never two at once (there is one thread), which is all a task queue
// promises.
class runner {
 public:
  static runner& get() {
    // Never destroyed: queues may be deleted while the process exits.
    static runner* r = new runner();
    return *r;
  }

  void post(sharedQueue* q, Task task, TaskClock::duration delay, bool coarse);
  // Drops q's pending tasks, waits for its running one unless that is the
  // caller, and lets go of q.
  void remove(sharedQueue* q);

 private:
  struct item {
    std::shared_ptr<sharedQueue> q;
    Task task;
  };
  runner() : th_([this] { loop(); }) { th_.detach(); }
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<item> ready_;
  std::multimap<TaskClock::time_point, item> delayed_;
  const sharedQueue* running_ = nullptr;
  std::thread::id id_;
  std::thread th_;
};

class sharedQueue final : public rtc_::TaskQueueBase {
 public:
  // Owned by itself until Delete, then by its running task, if any.
  static sharedQueue* make() {
    auto* q = new sharedQueue();
    q->self = std::shared_ptr<sharedQueue>(q, [](sharedQueue* p) { delete p; });
    return q;
  }
  void Delete() override { runner::get().remove(this); }
  void PostTask(Task task) override { post(std::move(task), {}, false); }
  // Low precision may be late by a few milliseconds: such timers of all
  // peers fall due together, on a grid, and wake the thread once.
  void PostDelayedTask(Task task, rtc_::TimeDelta delay) override {
    post(std::move(task), std::chrono::microseconds(delay.us()), true);
  }
  void PostDelayedHighPrecisionTask(Task task, rtc_::TimeDelta delay) override {
    post(std::move(task), std::chrono::microseconds(delay.us()), false);
  }
  void run(Task& task) {
    CurrentTaskQueueSetter current(this);
    std::move(task)();
    task = nullptr;  // its captures go while it is still the current queue
  }
  // Under the runner's lock.
  bool deleted = false;
  std::shared_ptr<sharedQueue> self;

 private:
  sharedQueue() = default;
  ~sharedQueue() override = default;
  void post(Task task, TaskClock::duration delay, bool coarse) {
    runner::get().post(this, std::move(task), delay, coarse);
  }
};

constexpr TaskClock::duration kCoarse = std::chrono::milliseconds(5);

void runner::post(sharedQueue* q, Task task, TaskClock::duration delay, bool coarse) {
  {
    std::lock_guard lk(mu_);
    if (q->deleted) return;  // the task goes once the lock is released
    if (delay <= TaskClock::duration::zero()) {
      ready_.push_back({q->self, std::move(task)});
    } else {
      auto due = TaskClock::now() + delay;
      if (coarse) due = TaskClock::time_point((due.time_since_epoch() + kCoarse - TaskClock::duration(1)) / kCoarse * kCoarse);
      delayed_.emplace(due, item{q->self, std::move(task)});
    }
  }
  wake_.notify_one();
}

void runner::remove(sharedQueue* q) {
  std::vector<item> dropped;
  std::shared_ptr<sharedQueue> last;
  {
    std::unique_lock lk(mu_);
    q->deleted = true;
    last = std::move(q->self);
    for (auto it = ready_.begin(); it != ready_.end();) {
      if (it->q.get() != q) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = ready_.erase(it);
    }
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->second.q.get() != q) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = delayed_.erase(it);
    }
    if (std::this_thread::get_id() != id_) idle_.wait(lk, [&] { return running_ != q; });
  }
  // Dropped tasks may post on destruction: outside the lock.
}

void runner::loop() {
  pthread_setname_np(pthread_self(), "kx_rtc_bridge");
  std::unique_lock lk(mu_);
  id_ = std::this_thread::get_id();
  while (true) {
    const auto now = TaskClock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (ready_.empty()) {
      if (delayed_.empty()) {
        wake_.wait(lk);
      } else {
        // A copy: the wait reads the time again after the lock is released,
        // when a queue's removal may have erased the node it stood in.
        const TaskClock::time_point due = delayed_.begin()->first;
        wake_.wait_until(lk, due);
      }
      continue;
    }
    item it = std::move(ready_.front());
    ready_.pop_front();
    running_ = it.q.get();
    lk.unlock();
    it.q->run(it.task);
    it = {};
    lk.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

bool shared(std::string_view name) {
  return name == "AudioEncoder" || name == "TaskQueuePacedSender" || name == "rtp_send_controller";
}

class factory final : public rtc_::TaskQueueFactory {
 public:
  explicit factory(std::unique_ptr<rtc_::TaskQueueFactory> fallback) : fallback_(std::move(fallback)) {}
  std::unique_ptr<rtc_::TaskQueueBase, rtc_::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                              Priority priority) const override {
    if (!shared(std::string_view(name.data(), name.size()))) return fallback_->CreateTaskQueue(name, priority);
    return std::unique_ptr<rtc_::TaskQueueBase, rtc_::TaskQueueDeleter>(sharedQueue::make());
  }

 private:
  std::unique_ptr<rtc_::TaskQueueFactory> fallback_;
};

}  // namespace

std::unique_ptr<rtc_::TaskQueueFactory> sharedTaskQueues(std::unique_ptr<rtc_::TaskQueueFactory> fallback) {
  return std::make_unique<factory>(std::move(fallback));
}

const stackThreads& sharedStackThreads() {
  static const stackThreads t = [] {
    auto network = rtc::Thread::CreateWithSocketServer();
    auto worker = rtc::Thread::Create();
    network->SetName("kx_rtc_bnet", nullptr);
    worker->SetName("kx_rtc_bwork", nullptr);
    network->Start();
    worker->Start();
    return stackThreads{network.release(), worker.release()};
  }();
  return t;
}

}  // namespace kx::rtcbridge
