#pragma once
// Fetching a release package into the update folder and accepting it only
// when its size, SHA-256 digest and (when it carries one) signature match
// the release record. Transfers resume a partial file with a range request,
// retry with a growing pause, give up on an attempt that stalls and report
// progress to the page. Also the small file routines the rest of the
// self-update shares.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "update_check.h"

namespace kx::launcher {

inline constexpr const char* kLauncherUpdateProgressEvent = "launcher:update:progress";
inline constexpr int kDownloadAttempts = 5;
inline constexpr int kDownloadCycles = 2;

// One entry of the installer and updater lists.
struct updaterFileRecord {
  std::string platform, architecture, version, downloadPath, url;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t updatedAt = 0;
  // Optional: the entry's own signature over its version, "linux", the
  // kind ("standalone" or "updater"), sha256 and size.
  std::string signature;
  static constexpr auto json_fields() {
    using namespace json;
    using R = updaterFileRecord;
    return fields(field("platform", &R::platform), field("architecture", &R::architecture),
                  field("version", &R::version), field("downloadPath", &R::downloadPath), field("url", &R::url),
                  field("size", &R::size), field("sha256", &R::sha256), field("updatedAt", &R::updatedAt),
                  field("signature", &R::signature, omitempty));
  }
};

using ProgressFunc = std::function<void(std::int64_t downloaded, std::int64_t total)>;

// Counts the bytes of one download and reports them: at once when the
// whole percentage changes, otherwise at most once per progress interval.
struct progressCountingWriter {
  std::atomic<std::int64_t> done{0};
  std::int64_t total = 0;
  ProgressFunc progress;
  int lastPct = -2;
  SteadyClock::time_point lastAt{};
  const Clock* clock = nullptr;
  Duration interval = std::chrono::milliseconds(500);

  void Write(std::string_view chunk);
};

// Whether url, trimmed, begins "https://" in any letter case.
bool isHTTPSURL(std::string_view url);
// The extension of a URL's last path element with its case, or "".
std::string urlExtension(std::string_view url);

// Suffix of the package file by kind (".AppImage", ".deb", ...).
std::string artifactDownloadSuffix(const launcherArtifactRecord& a);
// A name component that stays one component: ASCII letters, digits, ".",
// "-", "_" and "+" kept, any other byte "_"; "", "." and ".." become "_".
std::string safeNameComponent(std::string_view s);
// Final path of a package in dir; the partial file is this plus ".download".
Result<std::string> launcherArtifactPath(const std::string& dir, std::string_view version,
                                         const launcherArtifactRecord& a, std::string_view suffix);

Result<std::string> downloadLauncherArtifact(const Context& ctx, const UpdateEnv& env, std::string_view version,
                                             std::string_view suffix, const launcherArtifactRecord& a);
Status verifyDownloadedLauncherArtifact(const std::string& path, const launcherArtifactRecord& a);

// allowPlainHTTP: whether redirects may leave https.
Status downloadFileWithProgress(const Context& ctx, const UpdateEnv& env, const std::string& url,
                                const std::string& dest, std::int64_t expectedSize, const ProgressFunc& progress,
                                bool allowPlainHTTP);
Status downloadAttempt(const Context& ctx, const UpdateEnv& env, const std::string& url, const std::string& dest,
                       progressCountingWriter& pw, bool allowPlainHTTP);
// Starts the stall watch of one attempt; the returned stop function may be
// called more than once.
std::function<void()> watchDownloadStall(const Context& ctx, const UpdateEnv& env, CancelFunc cancel,
                                         progressCountingWriter& pw);
void emitLauncherUpdateProgress(const UpdateEnv& env, std::int64_t downloaded, std::int64_t total);

Status downloadFile(const Context& ctx, const UpdateEnv& env, const std::string& url, const std::string& dest);
Status verifyDownloadedUpdater(const std::string& path, const updaterFileRecord& rec);
Status extractNamedExecutableFromZip(const std::string& archive, const std::vector<std::string>& names,
                                     const std::string& dest);
Status replaceFile(const std::string& src, const std::string& dest);
Result<std::string> fileSHA256(const std::string& path);
Result<std::string> executableDir();
bool isExecutableFile(const std::string& path);

}  // namespace kx::launcher
