#pragma once
// How a game launch uses crash diagnostics: the service made from what the
// launch knows, tied to the game's output, and the process's end turned
// into the launch's result.
//
// For one run: make "logs" in the game directory; instanceRootForLaunch;
// newCrashDiagnosticsService; StartCapture (log a failure as
// "crash diagnostics: %v" and go on); attachCrashDiagnosticsIO with the
// game-window marker as the extra sink; start the process. A failed start
// is captured with AppendStderr and handed to finishCrashDiagnostics; its
// error, when none, "minecraft failed to start: %w" is the launch's error.
// Otherwise wait and return finishCrashDiagnostics of the wait's error.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/crashdiagnostics/service.h"
#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/proc/process.h"

namespace kx::mine {

struct crashDiagnosticsRun {
  std::vector<std::string> gameArgs;
  std::string instanceRoot;
  std::string workDir;
  std::string logsDir;
  std::optional<model::Modpack> pack;
  std::vector<std::string> secrets;  // SessionInfo::Secrets
};

// ctx bounds the Java version probe.
std::shared_ptr<crashdiagnostics::Service> newCrashDiagnosticsService(const Context& ctx, std::string_view versionID,
                                                                      std::string_view javaPath,
                                                                      const std::vector<std::string>& javaArgs,
                                                                      std::string_view gameDir,
                                                                      const crashDiagnosticsRun& run);

std::string crashdiagnosticsLoaderType(std::string_view packLoaderType);
std::string inferLoaderLabel(std::string_view versionID);

// Both output streams of cmd fan out to the service, our own stream and
// every extra sink, in that order, one read of a pipe at a time.
void attachCrashDiagnosticsIO(proc::Command* cmd, const std::shared_ptr<crashdiagnostics::Service>& svc,
                              std::vector<crashdiagnostics::ByteSink> extra);

// The launch's verdict on the process's end (procErr: the start or wait
// error, none for exit code 0): none for a normal end, the cancellation
// for a manual stop, "<cause> (see <crash view>)" for a crash.
std::optional<Error> finishCrashDiagnostics(const Context& ctx, const std::shared_ptr<crashdiagnostics::Service>& svc,
                                            const std::optional<Error>& procErr);

// The pack's folder for a pack run (from the store, else the launch's game
// root); the game directory otherwise.
std::string instanceRootForLaunch(std::string_view gameDir, const std::optional<model::Modpack>& pack,
                                  std::string_view gameRoot);
std::string modpackInstanceRoot(std::string_view packID);

// The pack store sits above the launch; it installs the folder lookup at
// start-up (an empty answer for no such pack or no store).
using PackFolderLookup = std::function<std::string(std::string_view packID)>;
PackFolderLookup SetPackFolderLookup(PackFolderLookup f);

Result<std::string> CreateDiagnosticArchiveForLastCrash();

}  // namespace kx::mine
