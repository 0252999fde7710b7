#pragma once
// Page tests in the real web view: the built kestrova under the test's
// private display, in QA mode against the development world, driven
// through its QA control server as a user drives the page.
//
//   class MyTest : public kx::e2e::PageTest {};
//   TEST_F(MyTest, Case) {
//     StartWorld();                       // tools/devworld, fresh state
//     auto& app = Launch();               // kestrova against the world
//     app.WaitShown("[data-testid=nav-settings]");
//     app.Click("[data-testid=nav-settings]");
//     app.WaitText("[data-testid=page-title]", "Настройки");
//     app.Screenshot("settings-open");
//   }
//
// Every wait watches the page itself (each change of its document and each
// frame) and ends as soon as the condition holds; its limit is generous and
// only bounds a page that never gets there. Every step's screenshot goes to
// <build>/screenshots/<Suite>.<Test>/<NN>-<step>.png. At the end of the test
// any console error, uncaught error or unhandled rejection of the page fails
// it (ExpectConsoleError takes one that the test provokes).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/proc/process.h"
#include "support/sanitizer_logs.h"
#include "support/tempdir.h"

namespace kx::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// How long a wait may take before it fails the test. Real work (a world's
// start, a download) is bounded the same way: the figure only has to hold
// on a machine under full load.
inline constexpr Millis kWait = 60s;

// A process's output lines, for waits on what it logs.
class Lines {
 public:
  proc::LineFunc Fn();
  // True once a line holds part (lines already seen count).
  bool WaitFor(std::string_view part, Millis limit = kWait);
  bool Has(std::string_view part);
  std::string All();
  // The last n lines.
  std::string Tail(size_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The development world (tools/devworld), fresh state, on a port of its own.
class World {
 public:
  // Starts it with its files under dir; fails the test when it does not come up.
  explicit World(const std::string& dir, std::vector<std::string> extraArgs = {});
  ~World();
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url() const;
  // The ready file's record ("api", "monitoring", "files", "release_pubkey", "users", ...).
  const json::Value& info() const { return info_; }
  // The variables the launcher needs to run against this world.
  std::vector<std::string> LauncherEnv() const;
  // A request to the world (its control routes under /_world, its files):
  // the reply's status and body.
  struct Reply {
    int status = 0;
    std::string body;
    json::Value json() const;
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "");
  // Stops the world's process, so everything it serves refuses connections
  // (the launcher sees it go down); Restart brings it back on the same port.
  void Stop();
  void Restart();
  Lines& log() { return log_; }

 private:
  void start();
  std::string dir_;
  std::vector<std::string> args_;
  std::unique_ptr<proc::Process> proc_;
  Lines log_;
  int port_ = 0;
  json::Value info_;
};

struct LaunchOptions {
  // Arguments of kestrova (a deep link, -console ...).
  std::vector<std::string> args;
  // KEY=value laid over what the fixture sets.
  std::vector<std::string> env;
  // Sign in as this seeded user of the world before the page is tested
  // (e-mail); empty: stay signed out.
  std::string signInAs;
  std::string password;
  // The executable to start; empty: the built kestrova.
  std::string binary;
};

// One running kestrova and its main window's page.
class Launcher {
 public:
  Launcher(const std::string& home, const LaunchOptions& opts, std::vector<std::string> env,
           std::string screenshotDir, int* screenshotCounter);
  ~Launcher();
  bool ok() const { return port_ != 0; }
  pid_t pid() const;
  int port() const { return port_; }
  // When the process was started, in Unix milliseconds (the clock the
  // page's performance.timeOrigin counts on).
  std::int64_t startedAtUnixMs() const { return startedAt_; }
  Lines& log() { return log_; }

  // The QA control server: the reply's envelope ({"ok","result","error"});
  // an envelope with ok false when the request itself failed.
  // limit bounds the request; an operation holds it for as long as it runs.
  json::Value QA(const std::string& method, const std::string& path, const std::string& body = "",
                 Millis limit = kWait + 30s);
  // QA, failing the test unless the envelope is ok; gives its result.
  json::Value QAOk(const std::string& method, const std::string& path, const std::string& body = "");
  // The QA event log after since.
  json::Value Events(std::int64_t since = 0);

  // Runs script as the body of an async function in the page (after the
  // helpers of page_prelude.js, reachable as kx.*); gives the JSON of what
  // it returns. A thrown error fails the test and gives null.
  json::Value Eval(const std::string& script, Millis limit = kWait);
  // Eval without failing: the envelope's error, or the result.
  Result<json::Value> TryEval(const std::string& script, Millis limit = kWait);

  // Waits until the JavaScript expression is truthy in the page; fails the
  // test (naming what) and gives false when limit passes first.
  bool WaitFor(const std::string& expr, const std::string& what = "", Millis limit = kWait);
  // Waits for a visible element; for an element whose text contains text.
  bool WaitShown(const std::string& selector, Millis limit = kWait);
  bool WaitGone(const std::string& selector, Millis limit = kWait);
  bool WaitText(const std::string& selector, const std::string& text, Millis limit = kWait);
  // The page's first meaningful paint (its "kx:first-paint" mark).
  bool WaitFirstPaint(Millis limit = kWait);

  // Input through DOM events in the page (page_prelude.js).
  void Click(const std::string& selector);
  void Type(const std::string& selector, const std::string& text);
  void SetValue(const std::string& selector, const std::string& value);
  void Check(const std::string& selector, bool on);
  void Press(const std::string& selector, const std::string& key);
  void Blur(const std::string& selector);
  struct File {
    std::string name;
    std::string content;  // bytes
    std::string type = "application/octet-stream";
    // Where the file lies: a desktop drop names it in the drop's uri list.
    std::string path = "";
  };
  // Drops files on the element as a drag from the desktop does.
  void Drop(const std::string& selector, const std::vector<File>& files);
  std::string Text(const std::string& selector);
  int Count(const std::string& selector);

  // Input through the X server: a real pointer click at the element's
  // centre, real key presses (xdotool key names: "Tab", "ctrl+a"), real
  // typing into whatever has the focus.
  void XClick(const std::string& selector);
  void XKey(const std::string& keys);
  void XType(const std::string& text);

  // A w×h PNG the page draws (a colour pattern), for tests that hand the
  // launcher a picture file.
  std::string DrawnPNG(int w, int h);
  // Saves the page as it shows now as the step's picture; fails the test
  // on what the console has collected meanwhile.
  void Screenshot(const std::string& step) { Screenshot(step, false); }
  // A window that goes by itself (a call's end shows for a moment) may have
  // gone before a loaded machine came to its picture: with mayHaveGone that
  // gives no picture and no failure.
  void Screenshot(const std::string& step, bool mayHaveGone);
  // The page's console messages after since (level, text, url, seq).
  std::vector<json::Value> Console(std::int64_t since = 0);
  // Fails the test for every error-level message not yet checked, apart
  // from those matching an expected part.
  void CheckConsole();
  void ExpectConsoleError(const std::string& part) { expected_.push_back(part); }
  // Launchers sharing the display share this record of whose window is on
  // top: a covered window's page stops drawing frames (its waits and its
  // snapshot would stall), so each page is raised before it is used.
  void ShareFront(std::shared_ptr<pid_t> front) { front_ = std::move(front); }

  // POST /quit and the process's end; false (and a failure) when it does
  // not end within limit.
  bool Quit(Millis limit = kWait);
  // Waits for the process to end by itself (an update's restart).
  bool WaitExit(Millis limit = kWait);
  proc::ExitStatus Exit();
  void Kill();
  // True once the process has ended (reaped or not).
  bool Ended() const;
  // For a failure's message: how the process ended (its exit status or the
  // signal), the backtrace of each of its threads when it left a core, and
  // the last lines it wrote; or that it still runs.
  std::string EndReport();

  // A chat, call or viewer window of this launcher, driven through the
  // window's own control server (the launcher's control file with the kind
  // appended); fails the test and gives one that is not ok when none
  // answers with its page's DOM ready within limit.
  std::unique_ptr<Launcher> ChildWindow(const std::string& kind, Millis limit = kWait);
  // A child window's end: its control server stops answering.
  bool WaitClosed(Millis limit = kWait);
  // kestrova started once more with args in this launcher's environment, as
  // the desktop does for a link opened while it runs: the second start
  // hands the args over and ends. False (and a test failure) when it does not.
  bool StartAgain(const std::vector<std::string>& args);

 private:
  friend class PageTest;
  struct Attached {};
  Launcher(Attached, std::string controlFile, std::string token, std::string screenshotDir, int* screenshotCounter);
  std::string windowId();
  std::unique_ptr<proc::Process> proc_;
  Lines log_;
  int port_ = 0;
  // Its working folder, where a core it dumps lands, and its executable.
  std::string home_;
  std::string binary_;
  std::vector<std::string> env_;
  std::string token_;
  std::string control_;
  std::string shotDir_;
  int* shotCounter_;
  std::int64_t consoleSeen_ = 0;
  std::vector<std::string> expected_;
  std::string winId_;
  std::shared_ptr<pid_t> front_;
  void toFront();
  std::int64_t startedAt_ = 0;
};

// A test with a private network namespace (loopback only), its own home,
// data and game folders, and at most one world and one launcher at a time.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the development world; the launcher started after it runs
  // against it.
  World& StartWorld(std::vector<std::string> extraArgs = {});
  // Starts kestrova (stopping one that runs, keeping its folders), waits
  // for its control server and its page's DOM. Fails the test (and gives a
  // launcher that is not ok) when it does not come up.
  Launcher& Launch(const LaunchOptions& opts = {});
  // Ends the running launcher through /quit, checking its console first.
  void QuitLauncher();
  // A launcher something else started (make demo), driven through the
  // control file it writes and its token; not ok unless its page's DOM is
  // ready within limit. Its screenshots share the test's numbering.
  std::unique_ptr<Launcher> Attach(const std::string& controlFile, const std::string& token, Millis limit = kWait);
  // Another player's launcher beside the first, against the same world:
  // its own home, data and game folders and QA instance under name (the
  // same across calls of one test); it ends with the test. Its screenshots
  // share the test's numbering: name the steps after the player.
  Launcher& LaunchPeer(const std::string& name, const LaunchOptions& opts = {});

  World& world() { return *world_; }
  Launcher& app() { return *app_; }
  // The launcher's folders, the same across Launch calls of one test.
  std::string dataDir() const { return tmp_ / "data"; }
  std::string instancesDir() const { return tmp_ / "games"; }
  std::string configPath() const { return dataDir() + "/launcher.json"; }
  const kx::testing::TempDir& tmp() const { return tmp_; }

 private:
  kx::testing::TempDir tmp_;
  std::unique_ptr<World> world_;
  std::unique_ptr<Launcher> app_;
  std::map<std::string, std::unique_ptr<Launcher>> peers_;
  std::shared_ptr<pid_t> front_ = std::make_shared<pid_t>(0);
  // The environment of a launcher whose folders live under root.
  std::vector<std::string> launchEnv(const std::string& root, const std::string& instance) const;
  // Waits for the page's DOM and signs in as opts asks.
  void bringUp(Launcher& app, const LaunchOptions& opts);
  std::string shotDir_;
  int shotCounter_ = 0;
  int launches_ = 0;
  // Where every launcher of the test and each window it starts write their
  // sanitizer reports; the test fails on any once they have all ended.
  kx::testing::ChildSanitizerLogs sanitizer_;
  std::vector<std::string> sanitizerEnv_;
  void checkSanitizerReports();
};

// A tool of the test's display (xdotool, xprop, xwininfo) run to its end.
Result<proc::Completed> RunDisplayTool(const std::string& tool, std::vector<std::string> args);
// Its output, or empty and a failure of the test.
std::string DisplayTool(const std::string& tool, std::vector<std::string> args);
// The mapped top-level windows of a process, first mapped first, once it
// has one; empty and a failure of the test when none comes.
std::vector<std::string> WindowsOf(std::int64_t pid);

}  // namespace kx::e2e
