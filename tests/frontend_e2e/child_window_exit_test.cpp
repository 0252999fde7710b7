// A small window's control server while the window ends: requests that keep
// coming as its process exits are answered or refused, never served from
// what the exit has already torn down (the sanitizer build's check of every
// process of the test sees to that).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "frontend_e2e/support/page.h"

// Its own namespace: the page tests are compiled as one unit.
namespace kx::e2e::child_window_exit {
namespace {

class ChildWindowExit : public PageTest {};

TEST_F(ChildWindowExit, AChatWindowAskedForItsHealthAllThroughItsEndServesNothingTornDown) {
  StartWorld();
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();
  app.Click("[data-testid=nav-messenger]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"] [data-testid=messenger-message]"));
  app.Click("[data-testid=messenger-popout]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-popped]"));
  auto chat = app.ChildWindow("chat");
  ASSERT_TRUE(chat->ok());
  const auto pid = static_cast<pid_t>(chat->QA("GET", "/health").value("pid", std::int64_t{0}));
  ASSERT_GT(pid, 0);
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(exited, 0);

  // The health reply reads the launcher's settings, which the process's
  // exit destroys: asked without a pause from several connections while
  // the window quits, until its process is gone.
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0;
  std::vector<std::unique_ptr<Launcher>> askers;
  for (int i = 0; i < 4; ++i) askers.push_back(app.ChildWindow("chat"));
  std::vector<std::thread> threads;
  for (auto& asker : askers)
    threads.emplace_back([&, w = asker.get()] {
      while (!stop)
        if (w->QA("GET", "/health", "", 2s).value("ok", false)) ++answered;
    });
  EXPECT_TRUE(chat->QA("POST", "/quit").value("ok", false));
  pollfd p{exited, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(kWait.count())), 1) << "the chat window did not end";
  stop = true;
  for (auto& t : threads) t.join();
  ::close(exited);
  EXPECT_GT(answered.load(), 0);
  app.Screenshot("chat-window-ended");
}

}  // namespace
}  // namespace kx::e2e::child_window_exit
