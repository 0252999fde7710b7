#include "launcher_main.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "assets.h"
#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/addons/config/endpoint.h"
#include "backend/mine/launch_env.h"
#include "backend/server/filesync/log.h"
#include "console.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "internal/app/qaharness/qa_env.h"
#include "internal/app/windows/overlay_app.h"
#include "main_ui.h"
#include "platform/webview/media_feed.h"
#include "update_install.h"
#include "windows_child.h"

namespace kx::launcher {

namespace {

CommandLine g_commandLine;

[[noreturn]] void fatal(const std::string& line) {
  log::Write(line);
  log::CloseFile();
  std::exit(1);
}

bool g_logFileOpen = false;

// A fatal signal ends the process without a line of its own: one is written
// first, with what is safe inside a handler, and the signal then goes on to
// whoever had it before (a sanitizer's report, or the default: a core).
struct FatalSignal {
  int number;
  const char* name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"}};
struct sigaction g_previousAction[std::size(kFatalSignals)];

void onFatalSignal(int sig, siginfo_t* info, void*) {
  size_t i = 0;
  while (i < std::size(kFatalSignals) && kFatalSignals[i].number != sig) ++i;
  if (i == std::size(kFatalSignals)) return;
  char line[128];
  size_t n = 0;
  auto put = [&](const char* text) {
    while (*text && n < sizeof line - 1) line[n++] = *text++;
  };
  put("kestrova: аварийное завершение по сигналу ");
  put(kFatalSignals[i].name);
  put("\n");
  (void)!::write(STDERR_FILENO, line, n);
  ::sigaction(sig, &g_previousAction[i], nullptr);
  // A fault comes again from the same instruction once we return, now to
  // the previous handler with its real context; a signal sent by someone
  // (kill, abort) has to be sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void writeALineOnFatalSignals() {
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i].number, &sa, &g_previousAction[i]);
}

}  // namespace

const CommandLine& prepareProcess(const std::vector<std::string>& argv) {
  // First, before the window toolkit or any child can read the environment.
  mine::PrepareLauncherDisplayEnv("linux");

  std::string program = argv.empty() ? std::string() : argv.front();
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  // ExitOnError: a bad command line never returns here.
  g_commandLine = *parseCommandLine(program, args, flag::ErrorHandling::ExitOnError);

  // QA mode points the API and the server catalog at the stand's hosts
  // before anything asks for them.
  config::ApplyQAOverrides();
  app::qaharness::applyQAEnvironment(buildVersion, [] { return config::GetEndpoint(); });
  return g_commandLine;
}

const CommandLine& processCommandLine() { return g_commandLine; }

bool explicitDevModeEnabled() {
  if (Getenv("DEV") == "1") return true;
  if (g_commandLine.dev) return true;
  return strings::ToLower(strings::TrimSpaceView(buildVersion)) == "dev";
}

void setupFileLogging() {
  std::string path = strings::TrimSpace(Getenv("KESTROVA_LOG_FILE"));
  if (path.empty()) {
    std::string debug = strings::ToLower(strings::TrimSpaceView(Getenv("KESTROVA_PROXY_DEBUG")));
    if (!debug.empty() && debug != "0" && debug != "false") path = "launcher-debug.log";
  }
  if (path.empty()) return;
  if (std::string dir = DirName(path); !strings::TrimSpace(dir).empty() && dir != ".") {
    (void)MkdirAll(dir, 0755);
  }
  if (!log::AttachFile(path)) return;
  g_logFileOpen = true;
  log::Printf("logging enabled: %s", path);
}

void closeLogFile() {
  if (!g_logFileOpen) return;
  log::CloseFile();
  g_logFileOpen = false;
}

void checkLauncherUpdateOnStartup(bool devMode) {
  if (devMode) {
    log::Printf("Режим разработки: проверка обновлений пропущена");
    return;
  }
  if (auto st = config::Init(); !st) log::Printf("config init before update check: %v", st.error());
}

std::string ensureLauncherLayout() {
  std::string root;
  if (auto set = config::GameRoot()) {
    root = *set;
  } else {
    auto def = config::DefaultMinecraftDir();
    if (!def) return "";
    root = strings::TrimSpace(*def);
    if (root.empty()) return "";
    config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = root; });
  }
  for (const std::string& dir : {root, JoinPath({root, "modpacks"}), JoinPath({root, "vanilla"}),
                                 JoinPath({root, "java"}), JoinPath({root, "cache"})}) {
    if (auto st = EnsureDir(dir); !st) log::Printf("ensure dir: %s %v", dir, st.error());
  }
  return root;
}

int Main(int argc, char** argv) {
  writeALineOnFatalSignals();
  if (auto st = OpenFrontendFS(); !st) fatal(Sprintf("%v", st.error()));

  const CommandLine& cl = prepareProcess(std::vector<std::string>(argv, argv + argc));
  const bool devMode = explicitDevModeEnabled();
  const Mode mode = chooseMode(cl);
  // The environment changes here, while this is the only thread: another
  // thread's getenv can crash on a list an addition frees, or miss an
  // entry a removal moves. A launcher the self-update started in its own
  // place takes that one's pid out of it and waits for it to end; every
  // mode but the console shows a web view, whose media needs entries of
  // its own.
  if (mode == Mode::Main) (void)waitForReplacedLauncher();
  if (mode != Mode::Console) (void)webview::EnableAppMedia();

  switch (mode) {
    case Mode::Console:
      server::filesync::SetDebugFileLogging(cl.dev);
      runConsoleMode(cl);
      return 0;
    case Mode::Overlay:
      log::Printf("Запускаем второе окно");
      if (auto st = app::windows::runOverlayWindow({cl.login, cl.serverName, cl.avatar, cl.kind, cl.conversation},
                                                   FrontendFiles());
          !st)
        log::Printf("overlay error: %v", st.error());
      return 0;
    case Mode::Crash:
      log::Printf("Запускаем окно ошибки");
      if (auto st = app::windows::runCrashWindow(cl.path, FrontendFiles()); !st)
        log::Printf("crash error: %v", st.error());
      return 0;
    case Mode::CallWindow:
      prepareChildWindow();
      runChildWindow("call", 0, cl.callId, cl.callMode);
      return 0;
    case Mode::ViewerWindow:
      prepareChildWindow();
      runChildWindow("viewer", 0, "", "");
      return 0;
    case Mode::ChatWindow:
      prepareChildWindow();
      runChildWindow("chat", cl.conversationId, "", "");
      return 0;
    case Mode::Main:
      break;
  }

  server::filesync::SetDebugFileLogging(cl.dev);
  setupFileLogging();
  checkLauncherUpdateOnStartup(devMode);
  if (auto st = runUIMode(cl); !st) fatal(Sprintf("Ошибка при запуске UI: %v", st.error()));
  return 0;
}

}  // namespace kx::launcher
