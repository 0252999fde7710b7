// The single-instance lock across two real processes on one session bus:
// this binary re-executes itself as the second start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "support/tempdir.h"
#include "webview/harness.h"

extern char** environ;

namespace kx::webview {
namespace {

constexpr const char* kSecondEnv = "KX_WEBVIEW_SECOND_INSTANCE";

// A second start: before the tests' main, run an app under the lock id
// given in the environment with this process's own arguments; exit 0 once
// they were handed over, 3 when this process became the first instance.
const bool kActedAsSecond = [] {
  const char* id = std::getenv(kSecondEnv);
  if (!id) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t i = 0, j; i < all.size(); i = j + 1) {
    j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    args.push_back(all.substr(i, j - i));
  }
  if (!args.empty()) args.erase(args.begin());
  App app(AppOptions{.id = id, .args = args});
  auto st = app.Run();
  std::_Exit(st && app.HandedOver() ? 0 : 3);
}();

pid_t spawnSecond(const std::string& id, const std::string& cwd, const std::vector<std::string>& args) {
  std::string mark = kSecondEnv;
  mark += '=';
  mark += id;
  std::vector<std::string> env{mark};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(kSecondEnv)) env.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The child's exit status, or -1 when it did not end within the limit (it
// is then killed).
int waitExit(pid_t pid) {
  int status = 0;
  bool ended = testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  kx::testing::TempDir cwd;
  std::string id = "com.kestrova.launcher.test" + std::to_string(::getpid());
  std::promise<SecondInstance> handed;
  App app(AppOptions{.id = id,
                     .args = {"--own-flag"},
                     .onSecondInstance = [&](const SecondInstance& s) { handed.set_value(s); }});
  testing::ReadyCounter ready;
  WindowOptions opts;
  opts.gpu = GpuPolicy::Never;
  opts.onStartup = ready.Hook();
  app.NewWindow(opts);

  const std::vector<std::string> args{"kestrova://chat/open/42", "--show-friends", "two words", ""};
  int childExit = -2;
  auto st = testing::RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));  // the lock is held once the window starts
    pid_t pid = spawnSecond(id, cwd.path(), args);
    ASSERT_GT(pid, 0);
    childExit = waitExit(pid);
    auto f = handed.get_future();
    ASSERT_EQ(f.wait_for(testing::kLimit), std::future_status::ready);
    auto second = f.get();
    EXPECT_EQ(second.args, args);
    EXPECT_EQ(second.workingDirectory, cwd.path());
    EXPECT_TRUE(app.Running()) << "a second start must not end the first";
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(app.HandedOver());
  EXPECT_EQ(childExit, 0) << "the second start should hand over and exit";
}

TEST(SingleInstance, FirstStartWithoutWindowsEndsAtOnce) {
  // The same path the second start takes, with nobody holding the lock:
  // the process becomes the first instance and, having no window, ends.
  kx::testing::TempDir cwd;
  std::string id = "com.kestrova.launcher.alone" + std::to_string(::getpid());
  pid_t pid = spawnSecond(id, cwd.path(), {"x"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitExit(pid), 3);
}

}  // namespace
}  // namespace kx::webview
