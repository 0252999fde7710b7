#pragma once
// The desktop around a page test's windows, as the X server sees it: a
// window manager on the test's display (without one no window's state is
// ever set once it is mapped) and a watch on one property of a window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "frontend_e2e/support/page.h"
#include "platform/proc/process.h"

namespace kx::e2e {

// Each change of one property of a window (xprop -spy prints the value at
// its start and again whenever it changes): waits on its latest value.
class PropertySpy {
 public:
  PropertySpy(const std::string& win, const std::string& property) {
    proc::Command cmd{.path = "xprop", .args = {"-spy", "-id", win, property}};
    cmd.stdoutMode = proc::Output::Lines;
    cmd.onStdoutLine = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      last_ = line;
      ++seen_;
      cv_.notify_all();
    };
    auto p = proc::Start(cmd);
    if (!p) ADD_FAILURE() << "xprop -spy: " << p.error().message();
    else proc_ = std::move(*p);
  }
  ~PropertySpy() {
    if (!proc_) return;
    (void)proc_->Kill();
    proc_->Wait();
  }
  // True once the latest value holds part (or, with present false, once a
  // value has come that lacks it).
  bool WaitFor(const std::string& part, bool present = true) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return seen_ > 0 && (last_.find(part) != std::string::npos) == present; });
  }
  std::string Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string last_;
  int seen_ = 0;
  std::unique_ptr<proc::Process> proc_;
};

// A window manager on the test's display.
class WindowManager {
 public:
  WindowManager() {
    // openbox runs the startup command once it manages the screen.
    proc::Command cmd{.path = "openbox", .args = {"--sm-disable", "--startup", "echo window-manager-up"}};
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    cmd.onStdoutLine = lines_.Fn();
    cmd.onStderrLine = lines_.Fn();
    auto p = proc::Start(cmd);
    if (!p) {
      ADD_FAILURE() << "openbox: " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    up_ = lines_.WaitFor("window-manager-up");
    if (!up_) ADD_FAILURE() << "openbox did not take the screen:\n" << lines_.All();
  }
  ~WindowManager() {
    if (!proc_) return;
    (void)proc_->Kill();
    proc_->Wait();
  }
  bool up() const { return up_; }

 private:
  Lines lines_;
  std::unique_ptr<proc::Process> proc_;
  bool up_ = false;
};

}  // namespace kx::e2e
