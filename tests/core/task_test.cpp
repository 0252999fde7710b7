// A task may stop, wait for or even destroy its own group. Run under
// AddressSanitizer (make asan), these also show that no thread touches a
// group's memory after the group has let it go.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/task.h"

namespace kx {
namespace {

// Tells when the task's closure, the last thing its thread holds, is gone.
struct Witness {
  std::promise<void>* gone;
  ~Witness() { gone->set_value(); }
};

TEST(TaskGroup, ATaskStopsOrWaitsForItsOwnGroup) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "Stop" : "Wait");
    std::atomic<int> othersEnded{0};
    std::atomic<bool> ownEnded{false};
    std::promise<void> returned;
    std::atomic<bool> sawOthersEnded{false}, goRefused{false};
    {
      TaskGroup g;
      std::promise<void> othersStarted[2];
      for (auto& started : othersStarted)
        ASSERT_TRUE(g.Go([&, s = &started](const Context& ctx) {
          s->set_value();
          // Without the stop they end on their own, once the own task waits.
          if (stop) ctx.Wait();
          othersEnded++;
        }));
      for (auto& started : othersStarted) started.get_future().wait();
      ASSERT_TRUE(g.Go([&](const Context&) {
        if (stop) g.Stop();
        else g.Wait();
        sawOthersEnded = othersEnded.load() == 2;
        goRefused = stop && !g.Go([](const Context&) {});
        returned.set_value();
        ownEnded = true;
      }));
      returned.get_future().wait();
    }
    // The group's end joined the task that stopped it rather than leaving
    // it to run on.
    EXPECT_TRUE(ownEnded.load());
    EXPECT_TRUE(sawOthersEnded.load()) << "its own Stop or Wait joined the others first";
    EXPECT_EQ(goRefused.load(), stop);
  }
}

TEST(TaskGroup, TwoTasksStopTheirGroupAtOnce) {
  std::atomic<int> stopped{0};
  {
    TaskGroup g;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> ready{0};
    std::promise<void> bothReady;
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(g.Go([&, start](const Context&) {
        if (++ready == 2) bothReady.set_value();
        start.wait();
        // Neither may join the other: each would wait for the other for good.
        g.Stop();
        stopped++;
      }));
    bothReady.get_future().wait();
    go.set_value();
  }
  EXPECT_EQ(stopped.load(), 2);
}

TEST(TaskGroup, ATaskDestroysItsOwnGroup) {
  auto g = std::make_unique<TaskGroup>();
  std::promise<void> otherStarted, closureGone;
  std::atomic<bool> otherEnded{false};
  ASSERT_TRUE(g->Go([&](const Context& ctx) {
    otherStarted.set_value();
    ctx.Wait();
    otherEnded = true;
  }));
  otherStarted.get_future().wait();
  auto owner = std::move(g);
  ASSERT_TRUE(owner->Go([&owner, &otherEnded, w = std::make_shared<Witness>(&closureGone)](const Context&) {
    owner.reset();
    EXPECT_TRUE(otherEnded.load()) << "the destroyed group joined its other task";
  }));
  // The thread outlives its group: it still marks itself done and drops
  // its closure, touching nothing of the group.
  closureGone.get_future().wait();
  EXPECT_EQ(owner, nullptr);
}

}  // namespace
}  // namespace kx
