// A launcher that dies before its page is up is reported with how it ended
// (its exit status or the signal, with each thread's stack from its core)
// and the last lines it wrote: a test that fails so says why. Stand-ins
// for the launcher end as it might, at the two points a start can fail.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "support/tempdir.h"

namespace kx::e2e::launcher_end {
namespace {

class LauncherEnd : public PageTest {};

TEST_F(LauncherEnd, ADeathBeforeThePageIsReadyIsReportedWithItsCause) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max == 0) GTEST_SKIP() << "this machine allows no core files";
  const std::string pattern = strings::TrimSpace(kx::testing::Slurp("/proc/sys/kernel/core_pattern"));
  const bool coreHere = !pattern.starts_with("|") && pattern.find('/') == std::string::npos;
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      // It waits for the core limit the harness gives it, so the core is
      // there to read.
      {"a signal before the control file",
       R"sh(while [ "$(ulimit -c)" = 0 ]; do :; done; echo about-to-crash; kill -SEGV $$)sh",
       {"kestrova wrote no control file", "the launcher ended: signal: segmentation fault (core dumped)",
        "about-to-crash", coreHere ? "#0 " : "its core went where the system's pattern says"}},
      {"an exit after the control file",
       R"sh(mkdir -p "${KESTROVA_QA_CONTROL_FILE%/*}" && printf '{"port": 9}' > "$KESTROVA_QA_CONTROL_FILE"; echo leaving-early; exit 3)sh",
       {"the page never reported its DOM ready", "the launcher ended: exit status 3", "leaving-early"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter catching(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
      Launch({.args = {"-c", c.script}, .binary = "/bin/sh"});
      // Its requests fail too; they are caught here with the rest.
      QuitLauncher();
    }
    std::string said;
    for (int i = 0; i < failures.size(); ++i) said += std::string(failures.GetTestPartResult(i).message()) + "\n";
    for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << part << "\nin:\n" << said;
  }
}

// The launcher's own end on a fatal signal sent to it (abort() sends one):
// a line of its log names the signal, and the signal still ends it as it
// would have. (The sanitizers take a segmentation fault for a report of
// theirs, so the cases are signals they leave alone.)
TEST_F(LauncherEnd, AFatalSignalIsNamedInTheLogAndStillEndsTheLauncher) {
  for (const auto& [sig, name] : {std::pair{SIGABRT, "SIGABRT"}, std::pair{SIGILL, "SIGILL"}}) {
    SCOPED_TRACE(name);
    auto& app = Launch();
    ASSERT_TRUE(app.ok());
    ASSERT_EQ(::kill(app.pid(), sig), 0);
    ASSERT_TRUE(app.WaitExit());
    EXPECT_EQ(app.Exit().signal, sig) << app.Exit().String();
    EXPECT_TRUE(app.log().Has(std::string("kestrova: аварийное завершение по сигналу ") + name)) << app.log().Tail(20);
  }
}

}  // namespace
}  // namespace kx::e2e::launcher_end
