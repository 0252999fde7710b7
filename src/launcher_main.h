#pragma once
// The process entry: the environment set before anything else, the command
// line, the QA environment, dev mode, and the choice of the one mode this
// process runs (console, overlay, crash window, call / viewer / chat
// window, or the main window).
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/flag.h"

namespace kx::launcher {

// The client version of this build. The QA environment may replace it at
// start, before any other thread exists; afterwards it is only read.
extern std::string buildVersion;

struct CommandLine {
  bool console = false;
  bool dev = false;
  bool overlay = false;
  bool crash = false;
  bool showFriends = false;
  std::string connectFriends;
  std::int64_t wx = 0;
  std::int64_t wy = 0;
  std::string login;
  std::string serverName;
  std::string avatar;
  std::string kind;
  std::string conversation;
  std::string path;
  bool chatWindow = false;
  bool callWindow = false;
  bool viewerWindow = false;
  std::string callId;
  std::string callMode;
  std::uint64_t conversationId = 0;
  // What follows the flags: deep links.
  std::vector<std::string> args;
  // Every argument after the program path, flags included.
  std::vector<std::string> argv;
};

// Parses the arguments after the program path. With ExitOnError a bad
// command line prints the usage to standard error and ends the process
// with status 2 ("-h" and "-help": status 0).
Result<CommandLine> parseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                     flag::ErrorHandling handling = flag::ErrorHandling::ExitOnError);

enum class Mode { Console, Overlay, Crash, CallWindow, ViewerWindow, ChatWindow, Main };
// The first that holds: console, overlay, crash, then the child windows in
// the order call, viewer, chat; else the main window.
Mode chooseMode(const CommandLine& cl);

// The steps before a mode is chosen: the display environment, the command
// line (argv[0] is the program), the QA environment. Keeps the command
// line for the rest of the process.
const CommandLine& prepareProcess(const std::vector<std::string>& argv);
const CommandLine& processCommandLine();

// DEV is exactly "1", or -dev was given, or the build version is "dev" in
// any letter case.
bool explicitDevModeEnabled();

// Main window process only: tees the log into KESTROVA_LOG_FILE, or into
// "launcher-debug.log" when KESTROVA_PROXY_DEBUG is set to anything but
// "", "0" or "false". A file that cannot be opened leaves logging as it was.
void setupFileLogging();
// Flushes and closes the log file, if one is open.
void closeLogFile();
void checkLauncherUpdateOnStartup(bool devMode);
// The game root (the default one when the setting is empty, kept in memory
// only) and its folders "modpacks", "vanilla", "java" and "cache".
void ensureLauncherLayout();

// The whole process: returns its exit status.
int Main(int argc, char** argv);

}  // namespace kx::launcher
