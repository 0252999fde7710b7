#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "core/task.h"
#include "support/fake_clock.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto start = SteadyClock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, c2] = WithTimeout(ctx, 10s);  // a later deadline does not extend the parent's
  child.Wait();
  auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  auto [expired, c3] = WithTimeout(Context::Background(), -1ms);
  EXPECT_TRUE(expired.Done());
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = SteadyClock::now();
  auto st = ctx.Sleep(10s);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ResetRacingCancelNeverLeavesACallbackToRunLater) {
  // A callback must never run after Reset() has returned: its owner frees
  // what it captured right after.
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> ranAfterReset{false};
    auto reg = ctx.OnDone([alive, &ranAfterReset] {
      if (!alive->load()) ranAfterReset = true;
    });
    std::thread t([c = cancel] { c(); });
    reg.Reset();
    alive->store(false);
    t.join();
    ASSERT_FALSE(ranAfterReset.load()) << "iteration " << i;
  }
}

TEST(TaskGroup, StopCancelsAndJoins) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) g.Go([&](const Context& ctx) {
        ctx.Wait();
        ended++;
      });
    g.Stop();
    EXPECT_EQ(ended.load(), 4);
    EXPECT_FALSE(g.Go([](const Context&) {}));
  }
}

TEST(FakeClock, SleepWakesOnAdvance) {
  kx::testing::FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    ASSERT_TRUE(clock.Sleep(Context::Background(), 45s));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(44s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

}  // namespace
}  // namespace kx
