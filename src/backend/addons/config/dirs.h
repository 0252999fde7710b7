#pragma once
// Where the launcher keeps its data and its games, and the QA switches that
// may redirect both. The environment is read anew on every call.
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::config {

// HOME, trimmed and cleaned; when blank, the account database's home folder.
Result<std::string> HomeDir();

// The QA data folder when QA mode sets one; else "kestrova-launcher" in
// XDG_DATA_HOME, or in ".local/share" of the home folder.
Result<std::string> DefaultLauncherDataDir();
// "webview" in the launcher data folder.
Result<std::string> WebviewDataDir();
// The QA instances folder when QA mode sets one; else ".kestrova" in the
// home folder.
Result<std::string> DefaultMinecraftDir();

// A game directory a caller handed down, trimmed; blank is "empty game
// directory": the caller resolved none.
Result<std::string> RequireGameDirectory(std::string_view dir);

// KESTROVA_QA (trimmed, any case) is "1", "on", "yes" or "true".
bool QAEnabled();
// In QA mode, the named variable's value, trimmed, made absolute and
// cleaned; empty otherwise.
std::string qaDir(std::string_view envName);
std::string QADataDir();       // qaDir("KESTROVA_DATA_DIR")
std::string QAInstancesDir();  // qaDir("KESTROVA_INSTANCES_DIR")
// "temp" in the QA data folder, created on the way; empty without one.
std::string QATempDir();

}  // namespace kx::config
