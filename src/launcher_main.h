#pragma once
// The process entry: the environment set before anything else, the command
// line, the QA environment, dev mode, and the choice of the one mode this
// process runs (console, overlay, crash window, call / viewer / chat
// window, or the main window).
#include <string>
#include <vector>

#include "core/error.h"
#include "process.h"

namespace kx::launcher {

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
// only) and its folders "modpacks", "vanilla", "java" and "cache". Returns
// the root, "" when there is none.
std::string ensureLauncherLayout();

// The whole process: returns its exit status.
int Main(int argc, char** argv);

}  // namespace kx::launcher
