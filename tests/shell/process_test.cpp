// The entry's steps before a mode runs, in this process: what the process
// environment holds afterwards is what every child it starts inherits.
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/log.h"
#include "core/strings.h"
#include "launcher_main.h"
#include "platform/proc/process.h"
#include "support/env.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using kx::testing::EnvGuard;

// The environment a child process of ours sees.
std::string childEnvironment() {
  // Runs the real env program, which prints one variable per line, so the tests see what a child
  // inherits and not just what getenv answers here.
  proc::Command cmd;
  cmd.path = "/usr/bin/env";
  cmd.stdoutMode = proc::Output::Capture;
  ScopedContext ctx(Context::Background(), 10s);
  auto res = proc::Run(ctx, cmd);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  // The leading newline lets the first variable be searched for like the others, as
  // "\nNAME=value\n", which matches a whole line only. A failed run is reported and gives an empty
  // string.
  return res ? "\n" + res->stdoutData : "";
}

// The sink keeps a pointer to this object, so it must stay where it was built; the destructor
// takes the sink off. Lines keep their own newline and are joined into one string.
struct LogCapture {
  std::string lines;
  LogCapture() {
    log::SetCaptureSink([](std::string_view line, void* self) { static_cast<LogCapture*>(self)->lines += line; },
                        this);
  }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
};

class ProcessStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry changes these for the whole process; the guard puts back
    // what they were.
    for (const char* name : {"GDK_BACKEND", "SDL_VIDEODRIVER", "KESTROVA_QA", "KESTROVA_QA_FAKE_VERSION"}) {
      // Setting a variable to the value it already has changes nothing for the process, but it
      // goes through the guard, which can then restore it.
      if (const char* v = std::getenv(name)) env.Set(name, v);
      else env.Unset(name);
    }
  }
  // prepareProcess leaves state behind in the process, such as dev mode, so it is run once more
  // with QA off and no flags. The version is put back after that, and the guard restores the
  // variables last, when the fixture is destroyed.
  void TearDown() override {
    env.Unset("KESTROVA_QA");
    prepareProcess({"kestrova"});
    buildVersion = savedVersion;
  }
  EnvGuard env;
  // Filled when the fixture is built, before a test can assign another version.
  const std::string savedVersion = buildVersion;
};

TEST_F(ProcessStart, ChildrenRunUnderX11) {
  // Starting from "wayland" shows that the entry overwrites a value the user has set and does not
  // merely supply a missing one.
  env.Set("GDK_BACKEND", "wayland");
  env.Set("SDL_VIDEODRIVER", "wayland");
  env.Unset("KESTROVA_QA");
  prepareProcess({"kestrova", "-console"});
  std::string seen = childEnvironment();
  EXPECT_TRUE(strings::Contains(seen, "\nGDK_BACKEND=x11\n")) << seen;
  EXPECT_TRUE(strings::Contains(seen, "\nSDL_VIDEODRIVER=x11\n")) << seen;
}

TEST_F(ProcessStart, QAFakeVersionReplacesTheBuildAndLeavesTheEnvironment) {
  env.Set("KESTROVA_QA", "TRUE");
  env.Set("KESTROVA_QA_FAKE_VERSION", " 0.0.1 ");
  env.Unset("KESTROVA_DATA_DIR");
  env.Unset("KESTROVA_INSTANCES_DIR");
  // Set before the call because the log line names both versions, the fake one and the one it
  // replaced. The blanks around 0.0.1 are trimmed, and "TRUE" turns QA mode on whatever its case.
  buildVersion = "0.5.5";
  LogCapture logged;
  prepareProcess({"kestrova"});
  EXPECT_EQ(buildVersion, "0.0.1");
  EXPECT_EQ(std::getenv("KESTROVA_QA_FAKE_VERSION"), nullptr);
  EXPECT_FALSE(strings::Contains(childEnvironment(), "KESTROVA_QA_FAKE_VERSION")) << "children do not inherit it";
  EXPECT_TRUE(strings::Contains(logged.lines, "qa: версия лаунчера подменена на 0.0.1 (была 0.5.5) для теста обновления\n"))
      << logged.lines;
  // Unset folders are printed as empty. The check stops at "api=", since the address after it is
  // not set by this test.
  EXPECT_TRUE(strings::Contains(logged.lines, "qa: режим стенда включён (data=, instances=, api=")) << logged.lines;
}

TEST_F(ProcessStart, OutsideQAModeTheFakeVersionIsIgnored) {
  env.Set("KESTROVA_QA", "off");
  env.Set("KESTROVA_QA_FAKE_VERSION", "0.0.1");
  buildVersion = "0.5.5";
  LogCapture logged;
  prepareProcess({"kestrova"});
  EXPECT_EQ(buildVersion, "0.5.5");
  // Outside QA mode the variable is not consumed, so children still inherit it.
  EXPECT_TRUE(strings::Contains(childEnvironment(), "\nKESTROVA_QA_FAKE_VERSION=0.0.1\n"));
  EXPECT_EQ(logged.lines, "");
}

TEST_F(ProcessStart, DevMode) {
  struct Case {
    const char* dev;  // nullptr: unset
    bool flag;
    std::string version;
    bool want;
  };
  // Any one of three things turns dev mode on: DEV equal to "1" exactly, the -dev flag, or a
  // version that is "dev" after trimming and ignoring case. "true" and "yes" do not count, and
  // neither does "devel", which only begins with the word.
  const Case cases[] = {
      {"1", false, "0.5.5", true},     {"true", false, "0.5.5", false}, {"yes", false, "0.5.5", false},
      {nullptr, true, "0.5.5", true},  {nullptr, false, " Dev ", true}, {nullptr, false, "devel", false},
      {nullptr, false, "0.5.5", false},
  };
  env.Unset("KESTROVA_QA");
  for (const auto& c : cases) {
    if (c.dev) env.Set("DEV", c.dev);
    else env.Unset("DEV");
    buildVersion = c.version;
    // The cases share one process and some that expect false follow ones that expect true, so a
    // mode left on by an earlier call would be caught.
    prepareProcess(c.flag ? std::vector<std::string>{"kestrova", "-dev"} : std::vector<std::string>{"kestrova"});
    EXPECT_EQ(explicitDevModeEnabled(), c.want) << (c.dev ? c.dev : "unset") << " " << c.flag << " " << c.version;
  }
}

TEST(CommandLineFlags, EveryFlagReachesItsField) {
  // One dash or two are accepted, and a value may follow as its own argument or after "=". "-12"
  // is taken as the value of -wx despite its dash. The first argument that is no flag ends the
  // parsing, so the unknown "-x" after it lands in args and is not an error.
  auto cl = parseCommandLine(
      "kestrova",
      {"-console", "--dev", "-overlay", "-crash", "-show-friends", "-connect-friends", R"({"id":1})", "-wx", "-12",
       "-wy=34", "-login", "ann", "-serverName", "srv", "-avatar", "http://a/b.png", "-kind", "message",
       "-conversation", "c9", "-path", "/tmp/crash.txt", "-chat-window", "-call-window", "-viewer-window",
       "-call-id", "call-1", "-call-mode", "join", "-conversation-id", "77", "kestrova://chat/window/77", "-x"},
      flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_TRUE(cl->console && cl->dev && cl->overlay && cl->crash && cl->showFriends);
  EXPECT_TRUE(cl->chatWindow && cl->callWindow && cl->viewerWindow);
  EXPECT_EQ(cl->connectFriends, R"({"id":1})");
  EXPECT_EQ(cl->wx, -12);
  EXPECT_EQ(cl->wy, 34);
  EXPECT_EQ(cl->login, "ann");
  EXPECT_EQ(cl->serverName, "srv");
  EXPECT_EQ(cl->avatar, "http://a/b.png");
  EXPECT_EQ(cl->kind, "message");
  EXPECT_EQ(cl->conversation, "c9");
  EXPECT_EQ(cl->path, "/tmp/crash.txt");
  EXPECT_EQ(cl->callId, "call-1");
  EXPECT_EQ(cl->callMode, "join");
  EXPECT_EQ(cl->conversationId, 77u);
  EXPECT_EQ(cl->args, (std::vector<std::string>{"kestrova://chat/window/77", "-x"}));
  // The chat, call, viewer and crash flags are set as well; console wins over them.
  EXPECT_EQ(chooseMode(*cl), Mode::Console);
}

}  // namespace
}  // namespace kx::launcher
