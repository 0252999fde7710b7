#pragma once
// The one place a game process is made: an installed version (installed
// first when missing) becomes a running game with its libraries, natives,
// Java, identity and arguments; the call blocks until the game has ended
// and turns the outcome into a result.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/vanilla/plan.h"
#include "backend/mine/smartstart.h"
#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine {

// What the launch is handed by the place the request starts.
struct VersionLaunchEnv {
  // Required: library, Java and install downloads go through it.
  downloader::Manager* manager = nullptr;
  // The loader-meta installer for a version that is not installed yet;
  // empty: metainstaller::New with the manager above.
  std::function<install::metainstaller::Client()> installer;
  // The Java runtime installer's servers (manager and game directory are
  // the launch's own).
  install::java::Options java;
  // The install check's hosts.
  install::vanilla::Hosts hosts;
  // How long the game may take to show its window before it counts as
  // shown anyway.
  std::chrono::nanoseconds windowTimeout = std::chrono::seconds(180);
};

// ------------------------------------------------- crash diagnostics seam

// What the game's run is judged with: the crash-diagnostics service of the
// run unless another judge is installed (tests record what they are
// handed).
struct DiagnosticsRequest {
  std::string versionID;
  std::string javaPath;
  std::vector<std::string> jvmArgs;
  std::string gameDir;
  std::vector<std::string> gameArgs;
  std::string instanceRoot;
  std::string workDir;
  std::string logsDir;
  std::optional<model::Modpack> pack;
  // Secret values of the launch its arguments' flags do not name: masked
  // wherever the run's output is kept or shown.
  std::vector<std::string> secrets;
};
class LaunchDiagnostics {
 public:
  virtual ~LaunchDiagnostics() = default;
  virtual Status StartCapture() = 0;
  // One line of the game's "stdout" or "stderr".
  virtual void appendLine(std::string_view stream, std::string_view line) = 0;
  // The verdict on the run: endErr is the start or exit error (none for a
  // clean exit), exitCode -1 when a signal ended it.
  virtual Status finish(const Context& ctx, const std::optional<Error>& endErr, int exitCode, bool manualStop) = 0;
};
using DiagnosticsFactory = std::function<std::unique_ptr<LaunchDiagnostics>(const DiagnosticsRequest&)>;
// Installs f and returns the previous one; nullptr: the built-in verdict.
DiagnosticsFactory SetLaunchDiagnostics(DiagnosticsFactory f);

// ------------------------------------------------------------ the launch

// The game root comes from the settings (the default folder, kept in
// memory, when they name none); then StartVanillaAtRoot.
Status StartVanillaWithOptions(const Context& ctx, std::string_view versionID, const LaunchOptions& opts,
                               const VersionLaunchEnv& env);
// The launch inside gameRoot: its versions, libraries, assets, Java
// runtimes, logs and working directory live there, and everything the run
// records about its folder (crash diagnostics, play targets) takes it from
// here. The settings' game root is neither read nor changed, so a pack can
// run in its own folder beside a launch of the player's game folder.
Status StartVanillaAtRoot(const Context& ctx, std::string_view gameRoot, std::string_view versionID,
                          const LaunchOptions& opts, const VersionLaunchEnv& env);

// The pack launch lives with the pack store, above this library; it is
// installed here and handed the same environment as the version launch.
using PackLaunchFunc =
    std::function<Status(const Context&, std::string_view packID, const LaunchOptions&, const VersionLaunchEnv&)>;
PackLaunchFunc SetPackLaunch(PackLaunchFunc f);

// Installs the version launch and the pack launch (when one is installed
// by then or later) as RunContext's start operations.
void InstallVersionLaunch(VersionLaunchEnv env);

// The mode name presence and the relay host session are told.
std::string launchModeName(std::string_view profileKind);

}  // namespace kx::mine
