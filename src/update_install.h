#pragma once
// Installing a verified release package and starting the new launcher: an
// AppImage replaces the running file, a deb or rpm goes through the
// system's package tools with root rights from pkexec or sudo. When the
// tools fail, the user gets a ready-made command to install by hand.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "update_check.h"

namespace kx::launcher {

// Where a deb or rpm puts the launcher; the restart's fallback.
inline constexpr const char* kInstalledLauncherPath = "/usr/bin/KestrovaLauncher";
// Why a package stops at "ready to install" in QA mode.
inline constexpr std::string_view kPackageToolsOff =
    "в режиме проверки пакет не ставится в систему: пакетный менеджер не запускается";
// Longest tail of a package tool's output carried in its error.
inline constexpr size_t kInstallOutputTail = 400;

// What a package file must still be at the moment it is installed or
// started: its digest, its size when known, and, when it came with one,
// the release signature over (version, "linux", kind, sha256, size).
struct packageClaim {
  std::string version, kind, sha256, signature;
  std::int64_t size = 0;  // 0: the file's own size is signed
};

// The digest (and size, when the claim has one) of the file; a claim
// without a digest is refused.
Status packageDigestMatches(const std::string& path, const packageClaim& claim);
// The claim's signature, when it has one (or must have one), over the
// file's actual size.
Status packageSignatureHolds(const UpdateEnv& env, const std::string& path, const packageClaim& claim);
// Both, right before the file is handed to a tool or started.
Status checkPackageBeforeStart(const UpdateEnv& env, const std::string& path, const packageClaim& claim);

// Restart started, or an error. Fills status as it goes.
Result<bool> startNativeLauncherUpdate(const Context& ctx, const UpdateEnv& env, LauncherUpdateStatus* status,
                                       const launcherArtifactRecord& artifact,
                                       const latestLauncherReleaseResponse& latest);
Result<bool> startLinuxLauncherUpdate(const Context& ctx, const UpdateEnv& env, LauncherUpdateStatus* status,
                                      const launcherArtifactRecord& artifact,
                                      const latestLauncherReleaseResponse& latest);

Status installLinuxAppImage(const UpdateEnv& env, const std::string& newPath, const packageClaim& claim);
// Nothing means the package is installed and the new launcher started.
Status installLinuxPackage(const Context& ctx, const UpdateEnv& env, const std::string& path, std::string_view kind,
                           const packageClaim& claim);

struct linuxInstallCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const linuxInstallCommand&) const = default;
};
std::vector<linuxInstallCommand> linuxPackageInstallCommands(std::string_view kind, const std::string& path);

struct elevatedCommand {
  std::vector<std::string> argv;  // program path first
  std::string method;             // "root", "pkexec" or "sudo"
};
// Nothing when the process is not root and neither pkexec nor sudo exists.
std::optional<elevatedCommand> elevateLinuxCommand(const UpdateEnv& env, const std::vector<std::string>& argv);

// The finished command ended by itself with status 126 or 127 (pkexec's
// answer when the user dismissed or failed the authentication).
bool pkexecAuthDeclined(const Error& err);
Status restartInstalledLauncher(const UpdateEnv& env);
std::string manualInstallHint(std::string_view kind, const std::string& path);

// The output of a failed package tool as its error carries it: trimmed,
// and "…" with the last 400 bytes when longer.
std::string installOutputTail(std::string_view output);

// The process's own starter: stdio inherited, no other descriptor, and a
// new session when asked.
Status startDetachedProcess(const DetachedStart& how);

// The variable through which a launcher started with replacesUs learns
// whom it replaces.
inline constexpr const char* kReplacesPidVar = "KESTROVA_REPLACES_PID";

// At the start of a launcher that another one started in its place: waits
// until that one has ended (at most `limit`), so that the lock it still
// holds is free. Clears the variable, so nothing this process starts waits
// again. False when the other process was still running at the limit.
bool waitForReplacedLauncher(Duration limit = std::chrono::seconds(30));

}  // namespace kx::launcher
