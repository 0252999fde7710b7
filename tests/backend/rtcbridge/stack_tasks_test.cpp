// The stack's task queues that all bridge peers share one thread for: what
// a task queue promises (order, the current queue, delays, deletion) holds
// with many queues on the one thread.
#include "backend/rtcbridge/stack_tasks.h"

#include <api/task_queue/default_task_queue_factory.h>
#include <api/task_queue/task_queue_base.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace kx::rtcbridge {
namespace {

using Queue = std::unique_ptr<::webrtc::TaskQueueBase, ::webrtc::TaskQueueDeleter>;

std::unique_ptr<::webrtc::TaskQueueFactory> factory() {
  return sharedTaskQueues(::webrtc::CreateDefaultTaskQueueFactory());
}

Queue make(::webrtc::TaskQueueFactory& f, const char* name) {
  return f.CreateTaskQueue(name, ::webrtc::TaskQueueFactory::Priority::NORMAL);
}

// Runs nothing until the returned promise is set: holds the shared thread.
std::promise<void> block(::webrtc::TaskQueueBase& q) {
  // Returns only once the task is running, so the caller knows the thread is held. The task keeps
  // its own copy of wait because it goes on waiting after this function has returned.
  std::promise<void> go;
  std::promise<void> started;
  auto wait = go.get_future().share();
  q.PostTask([wait, &started] {
    started.set_value();
    wait.wait();
  });
  started.get_future().wait();
  return go;
}

// Tasks of a queue run in order, so when this marker has run, the immediate ones posted to q
// before it have run too. Delayed tasks are not covered. It blocks, so calling it from a task on q
// would hang.
void drain(::webrtc::TaskQueueBase& q) {
  std::promise<void> done;
  q.PostTask([&] { done.set_value(); });
  done.get_future().wait();
}

TEST(RtcBridgeStackTasks, EachQueueInOrderAndCurrentWhileItRuns) {
  auto f = factory();
  auto a = make(*f, "AudioEncoder");
  auto b = make(*f, "TaskQueuePacedSender");
  std::mutex mu;
  std::vector<int> ranA, ranB;
  bool allCurrent = true;
  for (int i = 0; i < 200; ++i) {
    a->PostTask([&, i, q = a.get()] {
      std::lock_guard lk(mu);
      ranA.push_back(i);
      // Both queues share a thread, so being current has to follow the running task and cannot be
      // told from the thread alone.
      allCurrent = allCurrent && q->IsCurrent();
    });
    b->PostTask([&, i, q = b.get()] {
      std::lock_guard lk(mu);
      ranB.push_back(i);
      allCurrent = allCurrent && q->IsCurrent();
    });
  }
  drain(*a);
  drain(*b);
  std::lock_guard lk(mu);
  ASSERT_EQ(ranA.size(), 200u);
  ASSERT_EQ(ranB.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ranA[static_cast<size_t>(i)], i);
    EXPECT_EQ(ranB[static_cast<size_t>(i)], i);
  }
  EXPECT_TRUE(allCurrent);
  // The test's own thread belongs to no queue.
  EXPECT_FALSE(a->IsCurrent());
}

TEST(RtcBridgeStackTasks, DelayedTasksWaitTheirDelay) {
  using namespace std::chrono;
  auto f = factory();
  auto q = make(*f, "rtp_send_controller");
  struct delayCase {
    bool high;
    int ms;
  };
  for (const auto& c : {delayCase{true, 30}, delayCase{false, 30}, delayCase{false, 1}}) {
    std::promise<steady_clock::duration> ran;
    const auto posted = steady_clock::now();
    auto task = [&] { ran.set_value(steady_clock::now() - posted); };
    if (c.high) q->PostDelayedHighPrecisionTask(task, ::webrtc::TimeDelta::Millis(c.ms));
    else q->PostDelayedTask(task, ::webrtc::TimeDelta::Millis(c.ms));
    // Only the lower bound is checked, since a busy machine may run a task late but never early.
    // Waiting here also keeps the locals alive that the task refers to.
    EXPECT_GE(ran.get_future().get(), milliseconds(c.ms)) << (c.high ? "high" : "low") << " " << c.ms;
  }
  // A later immediate task does not wait for an earlier delayed one.
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> done;
  q->PostDelayedHighPrecisionTask(
      [&] {
        std::lock_guard lk(mu);
        order.push_back("delayed");
        done.set_value();
      },
      ::webrtc::TimeDelta::Millis(20));
  q->PostTask([&] {
    std::lock_guard lk(mu);
    order.push_back("now");
  });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"now", "delayed"}));
}

TEST(RtcBridgeStackTasks, DeletedQueueRunsNothingMoreAndLetsGoOfItsTasks) {
  auto f = factory();
  auto holder = make(*f, "AudioEncoder");
  auto doomed = make(*f, "AudioEncoder");
  // Holding the thread makes sure both tasks below are still pending when their queue is deleted.
  auto go = block(*holder);
  // Pending behind the held thread, now and delayed.
  auto capture = std::make_shared<int>(0);
  bool ran = false;
  doomed->PostTask([&ran, capture] { ran = true; });
  doomed->PostDelayedTask([&ran, capture] { ran = true; }, ::webrtc::TimeDelta::Millis(1));
  // One reference here and one in each pending task.
  EXPECT_EQ(capture.use_count(), 3);
  // Deletion has to drop the tasks at once without waiting for the shared thread: that thread is
  // freed only afterwards, so waiting would hang.
  doomed.reset();
  EXPECT_EQ(capture.use_count(), 1);
  go.set_value();
  // Gives anything left on the shared thread its chance to run before ran is read.
  drain(*holder);
  EXPECT_FALSE(ran);
}

TEST(RtcBridgeStackTasks, QueueDeletedByItsOwnTask) {
  auto f = factory();
  auto other = make(*f, "TaskQueuePacedSender");
  // Released from its owner because the queue deletes itself; the owner would delete it a second
  // time.
  auto* self = make(*f, "AudioEncoder").release();
  bool later = false;
  auto go = block(*other);
  self->PostTask([self] { self->Delete(); });
  // Posted while the thread is held, so it is already waiting when the first task deletes the
  // queue.
  self->PostTask([&later] { later = true; });
  go.set_value();
  drain(*other);
  EXPECT_FALSE(later);
}

TEST(RtcBridgeStackTasks, OtherQueuesKeepThreadsOfTheirOwn) {
  auto f = factory();
  auto shared = make(*f, "AudioEncoder");
  // The two queues differ only in name, so the name decides which thread a queue gets.
  auto own = make(*f, "rtc-low-prio");
  // The shared thread is held, yet the other queue runs.
  auto go = block(*shared);
  // If this queue were on the held thread, the call would never return.
  drain(*own);
  go.set_value();
  drain(*shared);
}

}  // namespace
}  // namespace kx::rtcbridge
