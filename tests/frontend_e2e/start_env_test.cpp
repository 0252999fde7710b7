// The launcher changes its environment only while it has one thread (the
// windows it starts inherit what it set): glibc's getenv reads the list of entries
// without a lock, and an entry added while another thread reads it can
// free the list under that reader (a launcher died so, at its start, in
// getenv on one of its threads). A recorder preloaded into each process
// notes every change of the list with the process's thread count.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "support/tempdir.h"

namespace kx::e2e::start_env {
namespace {

class StartEnvironment : public PageTest {};

TEST_F(StartEnvironment, TheLauncherChangesItsEnvironmentBeforeItsSecondThread) {
  const std::string recorder = kx::testing::BinaryDir() + "/envwatch.so";
  ASSERT_TRUE(std::filesystem::exists(recorder)) << "not built: " << recorder;
  std::error_code ec;
  const auto ours = std::filesystem::canonical(kx::testing::BinaryDir() + "/kestrova", ec).string();
  StartWorld();
  struct Case {
    std::string name;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"a plain start", {}},
      // The self-update's restart names the launcher it replaces (here one
      // long gone); the entry is taken out at the start.
      {"a start in the place of an updated launcher", {"KESTROVA_REPLACES_PID=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = tmp() / (c.name + ".txt");
    LaunchOptions opts{.env = c.env, .signInAs = "alina@devworld.test", .password = "devworld-1"};
    opts.env.insert(opts.env.end(), {"LD_PRELOAD=" + recorder, "KX_ENVWATCH_LOG=" + record});
    auto& app = Launch(opts);
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.WaitFirstPaint());
    QuitLauncher();

    // "<pid> <executable> threads=<n> <call> <name>"; the web processes
    // WebKit starts carry the recorder too, and are not ours to judge.
    std::set<std::string> pids;
    std::vector<std::string> late;
    const std::string changes = kx::testing::Slurp(record);
    for (auto line : strings::Split(changes, "\n")) {
      auto f = strings::Fields(line);
      if (f.size() < 4 || f[1] != ours) continue;
      pids.emplace(f[0]);
      if (f[2] != "threads=1") late.emplace_back(line);
    }
    // Its start adds entries of its own (the display's, the media's): the
    // recorder saw it.
    EXPECT_EQ(pids.size(), 1u) << changes;
    EXPECT_EQ(strings::Join(late, "\n"), "") << "entries changed while other threads ran";
  }
}

}  // namespace
}  // namespace kx::e2e::start_env
