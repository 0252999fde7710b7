// The built executable, run as a user would run it: flags, modes, dev mode,
// file logging, the game-root folders and the QA environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "core/context.h"
#include "core/files.h"
#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace kx::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx::testing::BinaryDir;
using kx::testing::Slurp;
using kx::testing::TempDir;

// What one run left behind. The code stays -1 when the program gave no exit status at all. The
// streams are kept apart because several tests check which one a line went to; both() puts all of
// standard output before standard error, so it says nothing about their order in time.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  std::string both() const { return out + err; }
};

// Gives each test its own home and working folder and a private network, and starts the executable
// in them through run(). tmp is declared first because home and work are built from it, and
// members are initialised in order of declaration.
class Entry : public ::testing::Test {
 protected:
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string work = tmp / "work";
  const std::string binary = BinaryDir() + "/kestrova";

  // Runs see only a loopback network: the modes that select an API
  // endpoint must not reach the real one.
  std::unique_ptr<kx::testing::NetNamespace> ns;

  // A missing executable or network namespace is a fatal failure here, so the test body does not
  // run and nothing is started outside the private network.
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(work);
    ASSERT_TRUE(fs::exists(binary)) << binary;
    ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "runs need root to make a private network namespace";
    auto made = kx::testing::NetNamespace::Create({});
    ASSERT_TRUE(made) << made.error().message();
    ns = std::move(*made);
  }

  // Where the settings live when only HOME is given; the QA test moves them elsewhere with
  // KESTROVA_DATA_DIR.
  std::string dataDir() const { return home + "/.local/share/kestrova-launcher"; }

  // A clean environment: only PATH, HOME and what the test adds.
  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}, std::string program = "") {
    proc::Command cmd;
    // An empty program means the built executable; the trace test passes a copy of it instead.
    cmd.path = program.empty() ? binary : program;
    cmd.args = std::move(args);
    // Relative paths in the tests' variables, such as "../logs/deep/run.log", are resolved from
    // this folder.
    cmd.dir = work;
    // Without this, a DEV, KESTROVA_ or display variable of the machine running the tests would
    // reach the launcher and change its results.
    cmd.replaceEnv = true;
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + home};
    for (auto& e : env) cmd.env.push_back(e);
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    ScopedContext ctx(Context::Background(), 20s);
    auto res = proc::Run(ctx, ns->Wrap(cmd));
    Outcome r;
    // A run can end in an error and still have an exit status and output: ExitError carries both,
    // so tests can check statuses 1 and 2 like 0. Other errors mean there is no usable outcome and
    // fail the test.
    if (res) {
      r.code = res->status.code;
      r.out = res->stdoutData;
      r.err = res->stderrData;
    } else if (auto* ee = As<proc::ExitError>(res.error())) {
      r.code = ee->status.code;
      r.out = ee->stdoutData;
      r.err = ee->stderrData;
    } else {
      ADD_FAILURE() << res.error().message();
    }
    return r;
  }
};

// These runs have no display: every window mode ends with status 1 when
// the toolkit finds none. The main window's preparation (its settings
// line) comes first.
const std::string kMainLine = "Конфиг";
const std::string kNoDisplay = "cannot open display";
constexpr int kMainCode = 1;

TEST_F(Entry, BadCommandLinePrintsUsageAndExitsWithTwo) {
  // One case for each way to be wrong: an unknown flag, a conversation id that is not a number, a
  // flag without its value, and a boolean flag with a word that is neither true nor false.
  const std::vector<std::string> bad[] = {{"-bogus"}, {"--conversation-id", "x"}, {"-call-id"}, {"-console=perhaps"}};
  for (const auto& args : bad) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    // The leading line break requires the error message to come before the usage text; with
    // "-help" below, the output starts with the usage itself.
    EXPECT_TRUE(strings::Contains(r.err, "\nUsage of " + binary + ":\n")) << r.err;
    EXPECT_TRUE(strings::Contains(r.err, "  -call-mode string\n    \tincoming|outgoing|join\n")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(fs::exists(dataDir())) << "nothing runs after a bad command line";
  }
  EXPECT_TRUE(run({"-bogus"}).err.starts_with("flag provided but not defined: -bogus\n"));

  Outcome help = run({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of " + binary + ":\n  -avatar string\n    \tAvatar URL\n")) << help.err;
}

// Each case names text that its mode must print and text that would betray another mode running as
// well.
TEST_F(Entry, ExactlyOneModeRunsInTheFixedOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;
    std::vector<std::string> absent;
    int code = kMainCode;
  };
  const std::string mainLine = kMainLine;
  // Flags are combined to show which wins: the console over the overlay, and the overlay over the
  // crash window and a login. In the last case the link comes before "-console", so that word is
  // no longer read as a flag and the main window starts.
  const Case cases[] = {
      {{"-console", "-overlay", "config-path"}, "/.local/share/kestrova-launcher/launcher.json\n",
       {"Запускаем второе окно", mainLine, kNoDisplay}, 0},
      {{"-overlay", "-crash", "-login", "ann", "-wx", "10"},
       "Запускаем второе окно",
       {"Запускаем окно ошибки", mainLine}},
      {{"--overlay", "-kind", "message"}, "Запускаем второе окно", {mainLine}},
      {{"--crash", "-path", "/tmp/game.log"}, "Запускаем окно ошибки", {mainLine}},
      {{"-crash"}, "Запускаем окно ошибки", {}},
      {{"-chat-window", "-call-window", "-viewer-window", "-call-id", "c1"}, kNoDisplay, {mainLine, "Запускаем"}},
      {{"-chat-window", "-conversation-id", "42"}, kNoDisplay, {mainLine, "Запускаем"}},
      {{"kestrova://chat/open/5"}, mainLine, {"console:"}},
      {{"kestrova://chat/open/5", "-console"}, mainLine, {"console:"}},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << what << r.both();
    EXPECT_TRUE(strings::Contains(r.both(), c.shows)) << what << "\n" << r.both();
    for (const auto& a : c.absent) EXPECT_FALSE(strings::Contains(r.both(), a)) << what << ": " << a;
  }
}

TEST_F(Entry, DevModeOnlyForDevOneTheFlagOrADevVersion) {
  // This message is the visible sign of dev mode, looked for in every case below.
  const std::string skipped = "Режим разработки: проверка обновлений пропущена";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool dev;
  };
  // DEV counts only as exactly "1", so "true" and " 1" do not switch it on. The replacement
  // version is treated more loosely: " DeV " is trimmed and compared without regard to case.
  const Case cases[] = {
      {{}, {"DEV=1"}, true},
      {{}, {"DEV=true"}, false},
      {{}, {"DEV= 1"}, false},
      {{}, {}, false},
      {{"-dev"}, {}, true},
      {{"--dev=false"}, {"DEV=0"}, false},
      {{}, {"KESTROVA_QA=on", "KESTROVA_QA_FAKE_VERSION= DeV "}, true},
      {{}, {"KESTROVA_QA_FAKE_VERSION=dev"}, false},  // only QA mode may replace the version
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.env);
    std::string what = ::testing::PrintToString(c.env) + ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, kMainCode) << what;
    // Comparing the two booleans checks both directions: the message must be there in dev mode and
    // must be missing otherwise.
    EXPECT_EQ(strings::Contains(r.err, skipped), c.dev) << what << "\n" << r.err;
  }
}

TEST_F(Entry, LogFileFollowsTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string file;  // relative to tmp; empty: no log file
  };
  // For KESTROVA_PROXY_DEBUG, "false" in either case, "0" and blanks mean off, while "yes" and "
  // on " mean on. A named KESTROVA_LOG_FILE turns logging on even beside a "0".
  // "../logs/deep/run.log" starts from tmp/work and so ends up at tmp/logs/deep/run.log, with its
  // folders created on the way.
  const Case cases[] = {
      {{"KESTROVA_PROXY_DEBUG=false"}, {}, ""},
      {{"KESTROVA_PROXY_DEBUG=FALSE"}, {}, ""},
      {{"KESTROVA_PROXY_DEBUG=0"}, {}, ""},
      {{"KESTROVA_PROXY_DEBUG=  "}, {}, ""},
      {{"KESTROVA_PROXY_DEBUG=yes"}, {}, "work/launcher-debug.log"},
      {{"KESTROVA_PROXY_DEBUG= on "}, {}, "work/launcher-debug.log"},
      {{"KESTROVA_PROXY_DEBUG=0", "KESTROVA_LOG_FILE=../logs/deep/run.log"}, {}, "logs/deep/run.log"},
      {{"KESTROVA_PROXY_DEBUG=yes", "KESTROVA_LOG_FILE=" + tmp.path() + "/abs.log"}, {}, "abs.log"},
      // Only the main window's process logs to a file.
      {{"KESTROVA_PROXY_DEBUG=yes"}, {"-console"}, ""},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.env) + ::testing::PrintToString(c.args);
    Outcome r = run(c.args, c.env);
    // Cases without arguments try to open the main window and end with 1; the console case ends
    // with 0.
    ASSERT_EQ(r.code, c.args.empty() ? kMainCode : 0) << what << r.both();
    if (c.file.empty()) {
      EXPECT_FALSE(fs::exists(work + "/launcher-debug.log")) << what;
      EXPECT_FALSE(strings::Contains(r.both(), "logging enabled")) << what;
      // The console's prompt is its only output there.
      EXPECT_EQ(r.out, c.args.empty() ? "" : "> ") << what << ": lines stay on standard error";
    } else {
      std::string path = tmp / c.file;
      std::string logged = Slurp(path);
      EXPECT_TRUE(strings::Contains(logged, "logging enabled: ")) << what << ": " << path;
      EXPECT_TRUE(strings::Contains(logged, kMainLine)) << what;
      EXPECT_TRUE(strings::Contains(r.out, "logging enabled: ")) << what << ": the file is teed to standard output";
      EXPECT_FALSE(strings::Contains(r.err, kMainLine)) << what << ": no longer on standard error";
      // The mask drops the special bits, leaving read and write for the owner and read for
      // everyone else, 0644.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    // The default log lands in the working folder, so it is emptied between cases; a file left by
    // one case would otherwise fail the next that expects none. The two named log files are each
    // used once and can stay.
    fs::remove_all(work);
    fs::create_directories(work);
  }

  // Two runs append to the same file.
  run({}, {"KESTROVA_PROXY_DEBUG=1"});
  run({}, {"KESTROVA_PROXY_DEBUG=1"});
  std::string logged = Slurp(work + "/launcher-debug.log");
  size_t count = 0;
  // Each search starts one character past the last match, so no line is counted twice. If the
  // second run truncated the file, the count would be 1.
  for (size_t p = 0; (p = logged.find("logging enabled: launcher-debug.log", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2u);

  // A folder that cannot be made: no file logging and no message.
  tmp.Write("blocker", "a file");
  Outcome r = run({}, {"KESTROVA_LOG_FILE=" + tmp.path() + "/blocker/sub/run.log"});
  EXPECT_EQ(r.code, kMainCode);
  EXPECT_FALSE(strings::Contains(r.both(), "logging enabled"));
  EXPECT_TRUE(strings::Contains(r.err, kMainLine));
}

TEST_F(Entry, GameRootAndItsFoldersAreMade) {
  // An empty setting means the default root in the home folder.
  fs::create_directories(dataDir());
  // Written before the start, so the launcher loads an existing file and logs "Конфиг: " below,
  // not the "Конфиг создан: " of a first start.
  ASSERT_TRUE(WriteFile(dataDir() + "/launcher.json", R"({"minecraft_directory": ""})"));
  Outcome r = run({});
  ASSERT_EQ(r.code, kMainCode) << r.both();
  // The empty entry stands for the root folder itself.
  for (const char* sub : {"", "/modpacks", "/vanilla", "/java", "/cache"}) {
    EXPECT_TRUE(fs::is_directory(home + "/.kestrova" + sub)) << sub << "\n" << r.both();
  }
  EXPECT_TRUE(strings::Contains(r.err, "Конфиг: " + dataDir() + "/launcher.json")) << r.err;

  // A root of the user's choice, and a regular file where a folder must be.
  const std::string games = tmp / "games";
  fs::create_directories(games);
  // The run must end with a directory called java all the same, which the loop below checks along
  // with the others.
  tmp.Write("games/java", "in the way");
  ASSERT_TRUE(WriteFile(dataDir() + "/launcher.json", R"({"minecraft_directory": ")" + games + R"("})"));
  r = run({});
  ASSERT_EQ(r.code, kMainCode);
  for (const char* sub : {"/modpacks", "/vanilla", "/java", "/cache"}) {
    EXPECT_TRUE(fs::is_directory(games + sub)) << sub;
  }
  bool movedAside = false;
  for (auto& e : fs::directory_iterator(games)) {
    // The rest of the backup's name is not fixed, so the entry is found by its prefix. Its content
    // must match too, proving that the user's file was moved and not replaced. Entries with other
    // names, the folders among them, are not read.
    movedAside |= e.path().filename().string().starts_with("java.bak-file-") && Slurp(e.path()) == "in the way";
  }
  EXPECT_TRUE(movedAside);
}

TEST_F(Entry, FirstStartCreatesSettingsAndBrokenSettingsStopTheLayout) {
  Outcome first = run({}, {"DEV=1"});
  ASSERT_EQ(first.code, kMainCode);
  EXPECT_TRUE(strings::Contains(first.err, "Конфиг создан: " + dataDir() + "/launcher.json")) << first.err;
  EXPECT_TRUE(fs::is_directory(home + "/.kestrova/cache"));

  // The folders made by the first run are removed, so finding them at the end could only mean that
  // the second run made them.
  fs::remove_all(home + "/.kestrova");
  fs::remove(dataDir() + "/launcher.json");
  // A directory at the settings path makes the read fail even for root, whom file permissions
  // would not stop, and these tests run as root.
  fs::create_directories(dataDir() + "/launcher.json");
  Outcome broken = run({}, {"DEV=1"});
  // The status is the same as after a good start: broken settings skip the folders, but the
  // launcher still goes on to its window.
  EXPECT_EQ(broken.code, kMainCode);
  EXPECT_TRUE(strings::Contains(broken.err, "config init: read " + dataDir() + "/launcher.json: is a directory")) << broken.err;
  EXPECT_FALSE(fs::exists(home + "/.kestrova"));
}

TEST_F(Entry, QAModeReplacesTheVersionAndLogsItsFolders) {
  // The values are given untidily on purpose: the version loses its spaces, "qa-data" is resolved
  // against the working folder, and the slash at the end of the instances folder is dropped, as
  // the expected lines below show.
  Outcome r = run({}, {"KESTROVA_QA=TRUE", "KESTROVA_QA_FAKE_VERSION= 0.0.1 ", "KESTROVA_DATA_DIR=qa-data",
                   "KESTROVA_INSTANCES_DIR=" + tmp.path() + "/inst/"});
  ASSERT_EQ(r.code, kMainCode) << r.both();
  const std::string replaced = "qa: версия лаунчера подменена на 0.0.1 (была 0.5.5) для теста обновления";
  const std::string bench = "qa: режим стенда включён (data=" + work + "/qa-data, instances=" + tmp.path() + "/inst, api=";
  auto a = r.err.find(replaced);
  auto b = r.err.find(bench);
  ASSERT_NE(a, std::string::npos) << r.err;
  ASSERT_NE(b, std::string::npos) << r.err;
  // The replaced version must be logged before the line about the folders.
  EXPECT_LT(a, b);
  EXPECT_TRUE(fs::exists(work + "/qa-data/launcher.json")) << "QA mode moves the data folder";
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/inst/modpacks")) << "and the game root";

  // A blank version replaces nothing, and folders that are not set appear as empty values in the
  // log line.
  Outcome blank = run({}, {"KESTROVA_QA=1", "KESTROVA_QA_FAKE_VERSION=  "});
  EXPECT_FALSE(strings::Contains(blank.err, "подменена"));
  EXPECT_TRUE(strings::Contains(blank.err, "qa: режим стенда включён (data=, instances=, api=")) << blank.err;

  // "no" leaves QA mode off, so the replacement version given beside it has no effect.
  Outcome off = run({}, {"KESTROVA_QA=no", "KESTROVA_QA_FAKE_VERSION=0.0.1"});
  EXPECT_FALSE(strings::Contains(off.both(), "qa:")) << off.both();
}

TEST_F(Entry, DevFlagOpensThePackSyncTraceBesideTheExecutable) {
  // A copy of the executable, so its "logs" folder is this test's own.
  const std::string copy = tmp / "app/kestrova";
  fs::create_directories(tmp / "app");
  fs::copy_file(binary, copy);
  fs::permissions(copy, fs::perms::owner_all);

  Outcome plain = run({"-console"}, {}, copy);
  ASSERT_EQ(plain.code, 0) << plain.both();
  EXPECT_FALSE(fs::exists(tmp / "app/logs")) << "nothing traced, nothing opened";

  // Both the console and the main window must open a trace. They are told apart below by argument
  // count: two arguments end with 0, "-dev" alone with kMainCode.
  for (const auto& args : {std::vector<std::string>{"-console", "-dev"}, std::vector<std::string>{"-dev"}}) {
    // Cleared before each run, so the single trace expected below belongs to that run.
    fs::remove_all(tmp / "app/logs");
    Outcome dev = run(args, {}, copy);
    ASSERT_EQ(dev.code, args.size() == 1 ? kMainCode : 0) << dev.both();
    std::vector<fs::path> traces;
    // Iterating over a missing folder would throw; this way the list stays empty and the size
    // check reports it.
    if (fs::exists(tmp / "app/logs")) {
      for (auto& e : fs::directory_iterator(tmp / "app/logs")) traces.push_back(e.path());
    }
    ASSERT_EQ(traces.size(), 1u) << ::testing::PrintToString(args);
    EXPECT_TRUE(traces[0].filename().string().starts_with("filesync-trace-"));
    std::string text = Slurp(traces[0]);
    EXPECT_TRUE(text.starts_with("[filesync] ")) << text;
    // The trace names its own full path, which ties the logged location to the file actually
    // found.
    EXPECT_TRUE(strings::Contains(text, "debug logging enabled: " + traces[0].string())) << text;
  }
}

}  // namespace
}  // namespace kx::launcher
