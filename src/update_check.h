#pragma once
// The release check: which launcher release is current, the manifest
// fallback when the answer names no installable file, whether the release
// is offered to this launcher, and which package (AppImage, deb, rpm) fits
// this machine. Also the retrying JSON fetch the rest of the self-update
// uses, and the status record every update step reports with.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/auth/session.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http/transport.h"

namespace kx::launcher {

inline constexpr std::string_view kLauncherPlatform = "linux";
inline constexpr std::string_view kLauncherArch = "amd64";
inline constexpr const char* kLauncherChannelEvent = "launcher:channel";

struct launcherArtifactRecord {
  std::string kind, platform, architecture, url, downloadUrl;
  std::int64_t size = 0;
  std::string sha256;
  std::vector<std::string> installerArgs;
  std::string signature;
  static constexpr auto json_fields() {
    using namespace json;
    using R = launcherArtifactRecord;
    return fields(field("kind", &R::kind), field("platform", &R::platform, omitempty),
                  field("architecture", &R::architecture, omitempty), field("url", &R::url, omitempty),
                  field("downloadUrl", &R::downloadUrl, omitempty), field("size", &R::size, omitempty),
                  field("sha256", &R::sha256, omitempty), field("installerArgs", &R::installerArgs, omitempty),
                  field("signature", &R::signature, omitempty));
  }
};

struct latestLauncherReleaseResponse {
  bool status = false;
  std::string releaseId, appId, version, channel, platform, architecture, manifestKey, manifestUrl;
  std::int64_t createdAt = 0, updatedAt = 0;
  bool mandatory = false, rollback = false, isTester = false;
  std::string runningChannel;
  std::vector<launcherArtifactRecord> artifacts;
  std::string artifactKind, artifactUrl;
  std::int64_t artifactSize = 0;
  std::string artifactSha256;
  std::string windowsNsisUrl;
  std::int64_t windowsNsisSize = 0;
  std::string windowsNsisSha256;
  std::string linuxAppImageUrl;
  std::int64_t linuxAppImageSize = 0;
  std::string linuxAppImageSha256;
  std::string linuxDebUrl;
  std::int64_t linuxDebSize = 0;
  std::string linuxDebSha256;
  std::string linuxRpmUrl;
  std::int64_t linuxRpmSize = 0;
  std::string linuxRpmSha256;
  std::vector<std::string> installerArgs;
  static constexpr auto json_fields() {
    using namespace json;
    using R = latestLauncherReleaseResponse;
    return fields(
        field("status", &R::status), field("releaseId", &R::releaseId, omitempty),
        field("appId", &R::appId, omitempty), field("version", &R::version, omitempty),
        field("channel", &R::channel, omitempty), field("platform", &R::platform, omitempty),
        field("architecture", &R::architecture, omitempty), field("manifestKey", &R::manifestKey, omitempty),
        field("manifestUrl", &R::manifestUrl, omitempty), field("createdAt", &R::createdAt, omitempty),
        field("updatedAt", &R::updatedAt, omitempty), field("mandatory", &R::mandatory, omitempty),
        field("rollback", &R::rollback, omitempty), field("isTester", &R::isTester, omitempty),
        field("runningChannel", &R::runningChannel, omitempty), field("artifacts", &R::artifacts, omitempty),
        field("artifactKind", &R::artifactKind, omitempty), field("artifactUrl", &R::artifactUrl, omitempty),
        field("artifactSize", &R::artifactSize, omitempty), field("artifactSha256", &R::artifactSha256, omitempty),
        field("windowsNsisUrl", &R::windowsNsisUrl, omitempty),
        field("windowsNsisSize", &R::windowsNsisSize, omitempty),
        field("windowsNsisSha256", &R::windowsNsisSha256, omitempty),
        field("linuxAppImageUrl", &R::linuxAppImageUrl, omitempty),
        field("linuxAppImageSize", &R::linuxAppImageSize, omitempty),
        field("linuxAppImageSha256", &R::linuxAppImageSha256, omitempty),
        field("linuxDebUrl", &R::linuxDebUrl, omitempty), field("linuxDebSize", &R::linuxDebSize, omitempty),
        field("linuxDebSha256", &R::linuxDebSha256, omitempty), field("linuxRpmUrl", &R::linuxRpmUrl, omitempty),
        field("linuxRpmSize", &R::linuxRpmSize, omitempty), field("linuxRpmSha256", &R::linuxRpmSha256, omitempty),
        field("installerArgs", &R::installerArgs, omitempty));
  }
};

struct launcherManifestFile {
  std::string id, type, path, download_path;
  std::int64_t size = 0;
  std::string sha256;
  bool executable = false;
  std::int64_t created_at = 0;
  std::string signature;
  static constexpr auto json_fields() {
    using namespace json;
    using R = launcherManifestFile;
    return fields(field("id", &R::id, omitempty), field("type", &R::type, omitempty),
                  field("path", &R::path, omitempty), field("download_path", &R::download_path, omitempty),
                  field("size", &R::size, omitempty), field("sha256", &R::sha256, omitempty),
                  field("executable", &R::executable, omitempty), field("created_at", &R::created_at, omitempty),
                  field("signature", &R::signature, omitempty));
  }
};

struct launcherManifestBuild {
  std::string platform, main_file_id;
  std::vector<launcherManifestFile> files;
  static constexpr auto json_fields() {
    using namespace json;
    using R = launcherManifestBuild;
    return fields(field("platform", &R::platform), field("main_file_id", &R::main_file_id, omitempty),
                  field("files", &R::files));
  }
};

struct launcherManifestResponse {
  std::string id, version, channel;
  std::vector<launcherManifestBuild> builds;
  std::int64_t created_at = 0;
  static constexpr auto json_fields() {
    using namespace json;
    using R = launcherManifestResponse;
    return fields(field("id", &R::id, omitempty), field("version", &R::version, omitempty),
                  field("channel", &R::channel, omitempty), field("builds", &R::builds),
                  field("created_at", &R::created_at, omitempty));
  }
};

struct launcherArchPass {
  std::string arch;
  bool allowUnknown = false;
  bool operator==(const launcherArchPass&) const = default;
};

struct LauncherUpdateStatus {
  bool status = false;
  bool updateAvailable = false;
  std::string currentVersion, latestVersion, releaseId, channel, platform, architecture, manifestUrl, updateMode,
      artifactKind, artifactUrl, artifactSha256, packagePath;
  bool requiresManualInstall = false, mandatory = false, rollback = false;
  std::string message;
  bool isTester = false;
  std::string runningChannel;
  static constexpr auto json_fields() {
    using namespace json;
    using R = LauncherUpdateStatus;
    return fields(field("status", &R::status), field("updateAvailable", &R::updateAvailable),
                  field("currentVersion", &R::currentVersion), field("latestVersion", &R::latestVersion, omitempty),
                  field("releaseId", &R::releaseId, omitempty), field("channel", &R::channel, omitempty),
                  field("platform", &R::platform, omitempty), field("architecture", &R::architecture, omitempty),
                  field("manifestUrl", &R::manifestUrl, omitempty), field("updateMode", &R::updateMode, omitempty),
                  field("artifactKind", &R::artifactKind, omitempty),
                  field("artifactUrl", &R::artifactUrl, omitempty),
                  field("artifactSha256", &R::artifactSha256, omitempty),
                  field("packagePath", &R::packagePath, omitempty),
                  field("requiresManualInstall", &R::requiresManualInstall, omitempty),
                  field("mandatory", &R::mandatory, omitempty), field("rollback", &R::rollback, omitempty),
                  field("message", &R::message, omitempty), field("isTester", &R::isTester, omitempty),
                  field("runningChannel", &R::runningChannel, omitempty));
  }
};

// The self-update's durations; tests shrink them.
struct UpdateTimings {
  // Time limits of the three tries of a resilient fetch.
  std::array<Duration, 3> fetchTries{std::chrono::seconds(15), std::chrono::seconds(25), std::chrono::seconds(40)};
  // Wait after failed try n: n times this.
  Duration fetchRetryStep = std::chrono::seconds(1);
  // Wait after failed download attempt n: n times this.
  Duration downloadRetryStep = std::chrono::seconds(2);
  Duration stallTick = std::chrono::seconds(10);
  Duration stallLimit = std::chrono::seconds(90);
  // Least spacing of progress reports with an unchanged percentage.
  Duration progressInterval = std::chrono::milliseconds(500);

  // The page's update methods: the check, then download and start.
  Duration checkTimeout = std::chrono::seconds(90);
  Duration methodTimeout = std::chrono::minutes(30);
  // From a start that succeeded to quitting: after an installer, and after
  // a package install or the updater.
  Duration quitAfterInstaller = std::chrono::milliseconds(300);
  Duration quitAfterPackage = std::chrono::milliseconds(250);

  // Download slots: the wait when the server names none, the longest wait,
  // the random extra (whole seconds, 0 to this), the heartbeat and the
  // limit on the release request.
  Duration slotRetryDefault = std::chrono::seconds(90);
  Duration slotRetryMax = std::chrono::seconds(600);
  Duration slotJitterMax = std::chrono::seconds(14);
  Duration slotHeartbeat = std::chrono::seconds(60);
  Duration slotReleaseTimeout = std::chrono::seconds(10);

  // The background loop: the first pass after loopStartDelay, then a pass
  // every loopPeriod plus 0 to loopPeriodJitter, or 0 to nudgeJitter after
  // a nudge; each pass bounded by passTimeout.
  Duration loopStartDelay = std::chrono::milliseconds(1500);
  Duration loopPeriod = std::chrono::minutes(30);
  Duration loopPeriodJitter = std::chrono::minutes(15);
  Duration nudgeJitter = std::chrono::seconds(60);
  Duration passTimeout = std::chrono::minutes(45);
};

// A program the launcher starts and does not wait for: the new launcher
// after an install, the standalone installer, the legacy updater.
struct DetachedStart {
  std::string path;
  std::vector<std::string> args;
  std::string dir;
  // A session of its own (setsid), so it outlives the launcher's.
  bool newSession = false;
  // The program is the launcher taking over from this process: it waits
  // for this process to end before it takes the single-instance lock,
  // which this process holds until it has quit.
  bool replacesUs = false;
};

// What the self-update reads of the process. Every member left empty means
// the process's own: the clock, the API endpoint in use and the configured
// table, the build version, the stored account session, the default HTTP
// transport, the main window's page events, "/etc/os-release", the
// running executable and the update folder of launcherUpdateTempDir.
struct UpdateEnv {
  const Clock* clock = nullptr;
  UpdateTimings timings;
  std::function<std::string()> apiBase;
  std::function<std::map<std::string, std::string>()> endpoints;
  std::function<std::string()> runningVersion;
  std::function<Result<velkapi::auth::Session>()> loadSession;
  std::shared_ptr<http::Transport> transport;
  std::function<void(const std::string& name, std::string payload)> emit;
  std::string osReleasePath = "/etc/os-release";
  std::function<std::string()> executable;
  std::string updateDir;
  // Installation: the effective user id, the program search, the
  // launcher's arguments after the program name, whether a path exists,
  // the starter of detached programs, development mode and the
  // auto_update setting. Tests set them so that neither the real package
  // tools nor the test binary are ever started.
  std::function<unsigned()> euid;
  std::function<Result<std::string>(std::string_view name)> lookPath;
  std::function<std::vector<std::string>()> processArgs;
  std::function<bool(const std::string& path)> pathExists;
  std::function<Status(const DetachedStart&)> start;
  std::function<bool()> devMode;
  std::function<std::optional<bool>()> autoUpdate;
  // Whether the system's package tools may be run at all. By default not
  // in QA mode (a development world's launcher must never change the
  // machine it runs on) unless KESTROVA_QA_PACKAGE_INSTALL=1 says the
  // system is a scratch one.
  std::function<bool()> packageTools;
  // The page methods and the background loop: the endpoint selection
  // (the base that answered, "" when none), the game-running test, the
  // cryptographic random source and a uniform draw of a whole number from
  // 0 to n inclusive.
  std::function<std::string(const Context&)> selectEndpoint;
  std::function<bool()> gameSessionActive;
  std::function<Status(std::span<std::uint8_t>)> randomBytes;
  std::function<std::int64_t(std::int64_t n)> randomInt;

  const Clock& Time() const { return clock ? *clock : SystemClock(); }
  std::string APIBase() const;
  std::map<std::string, std::string> Endpoints() const;
  std::string RunningVersion() const;
  Result<velkapi::auth::Session> LoadSession() const;
  void Emit(const std::string& name, std::string payload) const;
  std::string Executable() const;
  std::string UpdateDir() const;
  // Defined with the installation.
  unsigned EffectiveUID() const;
  Result<std::string> LookPath(std::string_view name) const;
  std::vector<std::string> ProcessArgs() const;
  bool PathExists(const std::string& path) const;
  Status Start(const DetachedStart& how) const;
  bool PackageToolsAllowed() const;
  bool DevMode() const;
  std::optional<bool> AutoUpdate() const;
  // Defined with the update methods.
  std::string SelectEndpoint(const Context& ctx) const;
  bool GameSessionActive() const;
  Status RandomBytes(std::span<std::uint8_t> out) const;
  std::int64_t RandomInt(std::int64_t n) const;
  // A draw from 0 to max inclusive, in whole units of U.
  template <class U>
  Duration Uniform(Duration max) const {
    return U(RandomInt(std::chrono::duration_cast<U>(max).count()));
  }
};

// The process's environment.
const UpdateEnv& DefaultUpdateEnv();

// ------------------------------------------------------------ JSON fetch

// Decodes a reply body into the caller's record.
using JSONSink = std::function<Status(std::string_view body)>;
template <class T>
JSONSink jsonInto(T& target) {
  return [&target](std::string_view body) { return json::Unmarshal(body, target); };
}
using JSONGetter =
    std::function<Status(const Context& ctx, const UpdateEnv& env, const std::string& url, const JSONSink& into)>;

Status getJSON(const Context& ctx, const UpdateEnv& env, const std::string& url, const JSONSink& into);
Status getJSONWithLauncherAuth(const Context& ctx, const UpdateEnv& env, const std::string& url,
                               const JSONSink& into);
Status fetchJSONResilient(const Context& ctx, const UpdateEnv& env, const std::string& url, const JSONSink& into,
                          const JSONGetter& getter);

// ---------------------------------------------------------- release check

Result<latestLauncherReleaseResponse> fetchLatestLauncherRelease(const Context& ctx, const UpdateEnv& env);
void announceLauncherChannel(const UpdateEnv& env, const latestLauncherReleaseResponse& latest);
bool latestHasNativeArtifacts(const latestLauncherReleaseResponse& latest);
Status enrichLatestWithManifestArtifacts(const Context& ctx, const UpdateEnv& env,
                                         latestLauncherReleaseResponse* latest);
struct FetchedManifest {
  launcherManifestResponse manifest;
  std::string url;
};
Result<FetchedManifest> fetchLauncherManifest(const Context& ctx, const UpdateEnv& env,
                                              const latestLauncherReleaseResponse& latest);
std::vector<std::string> manifestURLCandidates(const UpdateEnv& env, const latestLauncherReleaseResponse& latest);
std::vector<std::string> endpointURLCandidates(const UpdateEnv& env);
std::string cdnManifestURL(std::string_view base, std::string_view key);
std::vector<launcherArtifactRecord> manifestArtifacts(const std::string& manifestURL,
                                                      const launcherManifestResponse& manifest);
std::string manifestFileDownloadURL(const std::string& manifestURL, const launcherManifestFile& file);
std::string artifactKindFromPath(std::string_view path);
std::string manifestFileArch(const launcherManifestFile& file);
// The architecture named in a path or URL ("arm64", "amd64" or "").
std::string archFromText(std::string_view text);

LauncherUpdateStatus launcherStatusFromLatest(const UpdateEnv& env, const latestLauncherReleaseResponse& latest);
bool launcherUpdateOffered(const UpdateEnv& env, const latestLauncherReleaseResponse& latest);
bool launcherArchMigrationOffered(const latestLauncherReleaseResponse& latest);

// ---------------------------------------------------------- artifact choice

std::string artifactKind(const launcherArtifactRecord& a);
std::string artifactURL(const launcherArtifactRecord& a);
std::string normalizeArtifactArch(std::string_view arch);
std::vector<launcherArchPass> launcherArtifactArchPasses(std::string_view platform, std::string_view arch,
                                                         bool allowFallback);
std::string currentAppImagePath(const UpdateEnv& env);
bool prefersRPM(const UpdateEnv& env);
std::vector<std::string> preferredArtifactKinds(const UpdateEnv& env);
std::vector<std::string> launcherArtifactKindsFor(const UpdateEnv& env);
std::vector<launcherArtifactRecord> flatLauncherArtifacts(const latestLauncherReleaseResponse& latest);
bool artifactMatchesPass(const launcherArtifactRecord& a, const launcherArchPass& pass);
std::optional<launcherArtifactRecord> selectLauncherArtifactFor(const latestLauncherReleaseResponse& latest,
                                                                const std::vector<std::string>& kinds,
                                                                const std::vector<launcherArchPass>& passes);
std::optional<launcherArtifactRecord> selectLauncherArtifact(const UpdateEnv& env,
                                                             const latestLauncherReleaseResponse& latest);

// QA mode with KESTROVA_QA_ALLOW_HTTP exactly "1" (trimmed).
bool qaAllowsPlainHTTP();

}  // namespace kx::launcher
