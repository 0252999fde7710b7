#pragma once
// The self-update as the page and the background see it: the
// "launcher:update" event, the check the page methods share, and the loop
// that looks for releases on its own, downloads them silently (holding a
// download slot) and installs mandatory ones unless a game is running.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "backend/velkapi/friends/ws.h"
#include "core/context.h"
#include "core/error.h"
#include "update_check.h"
#include "update_pending.h"
#include "update_slots.h"

namespace kx::launcher {

class App;

inline constexpr const char* kLauncherUpdateEvent = "launcher:update";

// The step goes to the QA event log; then, when app is given and holds
// its window context, to the page as {phase, step, status}.
void emitLauncherUpdateEvent(const App* app, std::string_view step, const LauncherUpdateStatus& status);

// What a status says of a package downloaded to path from artifact.
void setDownloaded(LauncherUpdateStatus& st, const launcherArtifactRecord& artifact, const std::string& path);

// Selects the API endpoint (logging it after logPrefix when one answered)
// and fetches the latest release.
Result<latestLauncherReleaseResponse> selectAndFetchLatest(const Context& ctx, const UpdateEnv& env,
                                                           std::string_view logPrefix);

// The check without events. On failure the status carries status true and
// the running version only, beside the error.
std::pair<LauncherUpdateStatus, Status> checkLauncherUpdateAvailability(const Context& ctx, const UpdateEnv& env);

// Two downloads of one release would share its partial file: the page's
// download and start steps and the background download take this lock.
std::mutex& launcherUpdateMutex();

// What the loop uses of the process; tests give their own.
struct BackgroundUpdateDeps {
  DownloadSlots* slots = nullptr;  // nullptr: processDownloadSlots()
  // nullptr: the process's shared API WebSocket.
  std::function<std::function<void()>(velkapi::friends::WSOptions, velkapi::friends::WSCallbacks)> registerShared;
  // Told after each pass (tests wait on it).
  std::function<void()> afterPass;
};

// The frame handler of the loop's shared-WebSocket registration.
void handleLauncherUpdateFrame(const velkapi::friends::WSMessage& msg, WakeQueue& nudges, DownloadSlots& slots);

// Runs passes until ctx ends (the process's never does); at once returns
// in development mode.
void runBackgroundLauncherAutoUpdate(App& app, const Context& ctx, BackgroundUpdateDeps deps = {});
void backgroundLauncherUpdatePass(App& app, const Context& parent, DownloadSlots& slots);
// True when an installer was started (the launcher then quits).
bool enforceMandatoryLauncherUpdate(App& app, const pendingLauncherUpdate& pending, LauncherUpdateStatus status);

}  // namespace kx::launcher
