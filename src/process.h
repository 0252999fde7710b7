#pragma once
// What the whole process knows from its start: the build version, the
// command line and the one mode it runs in.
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

}  // namespace kx::launcher
