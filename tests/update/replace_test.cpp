// The launcher that an install starts in the old one's place: it must not
// meet the old one's single-instance lock, or it hands its arguments over
// to a process that is about to quit and no launcher is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "core/strings.h"
#include "support/eventually.h"
#include "support/tempdir.h"
#include "update_install.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::TempDir;

// Puts the variable back as it was when the test ends.
class ReplacesVar {
 public:
  ReplacesVar() {
    if (const char* v = std::getenv(kReplacesPidVar)) old_ = v;
  }
  ~ReplacesVar() {
    if (old_) ::setenv(kReplacesPidVar, old_->c_str(), 1);
    else ::unsetenv(kReplacesPidVar);
  }
  void Set(pid_t pid) { ::setenv(kReplacesPidVar, std::to_string(pid).c_str(), 1); }

 private:
  std::optional<std::string> old_;
};

// What a started program sees of the variable.
std::string SeenByChild(const TempDir& tmp, bool replacesUs) {
  const auto out = tmp / "seen";
  std::filesystem::remove(out);
  const Status st = startDetachedProcess(
      {.path = "/bin/sh",
       .args = {"-c", std::string("echo ${") + kReplacesPidVar + "-unset} > seen.tmp && /bin/mv seen.tmp seen"},
       .dir = tmp.path(),
       .replacesUs = replacesUs});
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(kx::testing::Eventually([&] { return std::filesystem::exists(out); }));
  return std::string(strings::TrimSpace(kx::testing::Slurp(out)));
}

TEST(LauncherReplace, OnlyTheLauncherStartedInOurPlaceIsToldWhomItReplaces) {
  TempDir tmp;
  ReplacesVar var;
  EXPECT_EQ(SeenByChild(tmp, true), std::to_string(::getpid()));
  EXPECT_EQ(SeenByChild(tmp, false), "unset");
  // A mark this process inherited itself is never passed on: the standalone
  // installer or the next launcher would wait for a process long gone, or
  // for one that reused its number.
  var.Set(1234567);
  EXPECT_EQ(SeenByChild(tmp, false), "unset");
  EXPECT_EQ(SeenByChild(tmp, true), std::to_string(::getpid()));
}

TEST(LauncherReplace, TheNewLauncherStartsOnlyOnceTheOldOneHasEnded) {
  ReplacesVar var;
  pid_t old = -1;
  char sleepArg[] = "600";
  char prog[] = "/bin/sleep";
  char* argv[] = {prog, sleepArg, nullptr};
  ASSERT_EQ(posix_spawn(&old, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

  // Still running at the limit: the new launcher goes on (it will hand
  // over, as any second start does) and says so.
  var.Set(old);
  EXPECT_FALSE(waitForReplacedLauncher(std::chrono::milliseconds(50)));
  EXPECT_EQ(std::getenv(kReplacesPidVar), nullptr);

  var.Set(old);
  auto waited = std::async(std::launch::async, [] { return waitForReplacedLauncher(std::chrono::minutes(5)); });
  ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ::kill(old, SIGKILL);
  EXPECT_TRUE(waited.get());
  int status = 0;
  ::waitpid(old, &status, 0);

  // Already gone, or a mark that names no process: nothing to wait for.
  for (const char* v : {"", "x12", "-5", "0", "1"}) {
    ::setenv(kReplacesPidVar, v, 1);
    EXPECT_TRUE(waitForReplacedLauncher(std::chrono::minutes(5))) << v;
  }
  var.Set(old);
  EXPECT_TRUE(waitForReplacedLauncher(std::chrono::minutes(5)));
}

}  // namespace
}  // namespace kx::launcher::testing
