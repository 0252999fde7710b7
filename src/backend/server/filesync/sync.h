#pragma once
// Receiving a pack build on this machine: which local pack already is the
// build, the local pack folder and its game base, the plan of where every
// file of the record comes from, the download wave, files taken out of
// artifact archives, override archives, and the install of a build
// published to the catalog. Every stage checks what it places against the
// record's size and SHA-256 and skips what already matches, so each can be
// repeated and resumes where it stopped.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/downloader/wait.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/modload/methods/create.h"
#include "backend/mine/modload/store.h"
#include "backend/model/modpack.h"
#include "backend/velkapi/filechannel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/archive/zip.h"

namespace kx::server::filesync {

using mine::modload::Pack;
using velkapi::FileDescriptor;
using Strings = std::vector<std::string>;
using mine::modload::methods::InstallProgress;

// What the receiving stages are given instead of reading process globals.
struct SyncEnv {
  // Required by every stage that downloads.
  downloader::Manager* downloads = nullptr;
  // The loader installer; empty: the defaults over `downloads`.
  std::function<mine::install::metainstaller::Client()> installer;
  downloader::WaitTimings wait;
  // Time of the per-file unpack throttle; nullptr: the system clock.
  const Clock* clock = nullptr;
};

// ------------------------------------------------------------ request and match

struct EnsureRemotePackRequest {
  std::int64_t TargetUserID = 0;
  std::string BuildUUID;
  std::string BuildFingerprint;
  std::string BuildAuthor;
  bool Published = false;
  bool AllowOverwriteOwn = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = EnsureRemotePackRequest;
    return fields(field("targetUserId", &R::TargetUserID), field("buildUuid", &R::BuildUUID),
                  field("buildFingerprint", &R::BuildFingerprint), field("buildAuthor", &R::BuildAuthor, omitempty),
                  field("published", &R::Published, omitempty),
                  field("allowOverwriteOwn", &R::AllowOverwriteOwn, omitempty));
  }
};

model::Modpack remoteMetaHintFromRequest(const EnsureRemotePackRequest& req);
std::optional<Pack> resolveLocalPackForRemote(const EnsureRemotePackRequest& req, const model::Modpack& hint);
bool packIDsMatch(std::string_view packID, std::string_view a, std::string_view b);
bool packAuthorsMatch(std::string_view a, std::string_view b);
std::vector<Pack> listLocalPacks();
std::string findExistingPackFolderByAuthorAndID(std::string_view author, std::string_view a, std::string_view b);
Result<Pack> registerExistingPackFolder(const std::string& folder);
Result<Pack> loadPackFromFolder(const std::string& folder);
std::string normalizePackFingerprint(std::string_view fp);
std::string effectiveRemoteFingerprint(const EnsureRemotePackRequest& req, const model::Modpack& hint);
bool localPackAlreadySynced(const EnsureRemotePackRequest& req, const Pack& local, const model::Modpack& hint);
bool shouldRecomputeLocalFingerprint(const Pack& local);
std::optional<Pack> getPackByUUID(std::string_view packID);
Status checkSyncOwnershipPolicy(bool allowOverwrite, const Pack& local, const model::Modpack& remote);

// ------------------------------------------------------------ records

Result<model::Modpack> decodeRawMetaBytes(std::string_view bytes);
// Decodes bytes from a temporary "<prefix>*.vekta" file (0644), removed
// again in every case.
Result<model::Modpack> decodeMetaThroughTempFile(std::string_view bytes, std::string_view prefix);
Status decodeMetaFlexibleForSync(const std::string& path, model::Modpack& out);
struct FinishResult {
  std::string PackID;
  bool Synced = false;
};
Result<FinishResult> finishRemotePackSync(const std::string& bytes, bool changed, std::string_view mode,
                                          const Pack& pack, const model::Modpack& rec);
// Unpacks a world archive only when its folder in "saves" is missing or the
// archive differs from the one it was last unpacked from, so a world the
// player has played in keeps their progress across syncs.
Status extractSyncedWorldArchives(const std::string& packDir, const model::Modpack& rec);
// Where the SHA-256 of the archive a world was unpacked from is kept.
std::string worldUnpackMarkerPath(const std::string& packDir, std::string_view worldDir);

// ------------------------------------------------------------ plan

struct directDownloadSource {
  std::string URL;
  std::map<std::string, std::string> Headers;
};
using DirectSources = std::map<std::string, directDownloadSource>;

struct directDownloadItem {
  FileDescriptor Desc;
  std::string URL, Source, ProjectID, VersionID;
  std::optional<std::map<std::string, std::string>> Headers;
  std::string DestAbs;
  std::string Title;
};
struct artifactExtractItem {
  FileDescriptor Desc;
  model::Artifact Artifact;
  std::string OriginPath;
  std::string DestAbs;
};
struct syncPlan {
  std::vector<directDownloadItem> Direct;
  std::vector<artifactExtractItem> Artifact;
  std::vector<FileDescriptor> Relay;
};

syncPlan buildSyncPlanWithSources(const std::string& packDir, const DirectSources* sources,
                                  const model::Modpack& rec);
bool isAutoIncludedConfigEntry(const model::File& f);
// Whether the file at path has exactly size bytes and that SHA-256 (any
// letter case); the error tells why a file could not be read.
std::pair<bool, std::optional<Error>> localFileMatches(const std::string& path, std::int64_t size,
                                                       std::string_view sha256);
std::string chooseName(std::string_view name, std::string_view path);
std::string chooseOriginPath(std::string_view origin, std::string_view path);

// ------------------------------------------------------------ local folder and base

struct EnsuredPack {
  bool Created = false;
  mine::modload::Pack Pack;
};
// Refuses, before anything is written, to give a folder whose record is
// the current user's to another author's build without the caller's
// consent (the request's AllowOverwriteOwn).
Result<EnsuredPack> ensureLocalPack(const std::string& bytes, const model::Modpack& rec,
                                    const EnsureRemotePackRequest& req);
std::string findExistingPackFolderByID(const std::string& modpacksDir, std::string_view packID);
Result<Pack> registerOrRefreshExistingPackFolder(const std::string& folder, const std::string& bytes,
                                                 const model::Modpack& rec);
using InstallHook = std::function<Status(const Context&)>;
Status preparePackBaseWith(const SyncEnv& env, const Context* ctx, const std::string& packDir,
                           const InstallHook& hook, const model::Modpack& rec);
// The component uid of a record's loader type; nullopt for the game alone.
Result<std::optional<std::string>> remoteLoaderUID(std::string_view loaderType);
// download_threads when above 0, else 8.
int packInstallThreads();

// ------------------------------------------------------------ wave and recovery

Strings resolveDirectDownloadURLs(const directDownloadItem& it);
Result<downloader::DownloadTask> directDownloadTask(std::string_view packID, const directDownloadItem& it);
Result<std::vector<downloader::DownloadTask>> artifactDownloadTasks(const std::string& packDir,
                                                                    std::string_view packID,
                                                                    const std::vector<artifactExtractItem>& items);
downloader::DownloadTask overrideDownloadTask(std::string_view packID, const directDownloadItem& it);

class packDownloadWave {
 public:
  std::vector<std::string> paths;
  Status wait(const SyncEnv& env, const Context& ctx) const;
};
Result<packDownloadWave> startPackDownloads(const SyncEnv& env, std::string_view packID, const std::string& packDir,
                                            const std::vector<directDownloadItem>& direct, const model::Modpack& rec,
                                            const std::vector<artifactExtractItem>& artifacts);
using DirectItemFn = std::function<void(const directDownloadItem&)>;
using ArtifactItemFn = std::function<void(const artifactExtractItem&)>;
Status runDirectDownloads(const SyncEnv& env, const Context& ctx, std::string_view packID,
                          const std::vector<directDownloadItem>& items, const DirectItemFn& onItem);
Status runArtifactRecovery(const SyncEnv& env, const Context& ctx, const std::string& packDir,
                           std::string_view packID, const std::vector<artifactExtractItem>& items,
                           const ArtifactItemFn& onItem);
struct artifactGroup {
  model::Artifact Artifact;
  std::vector<artifactExtractItem> Items;
};
Status recoverFromArtifact(const Context& ctx, const std::string& packDir, const ArtifactItemFn& onItem,
                           const artifactGroup& g);
Status recoverFromMrpackArtifact(const Context& ctx, const std::string& archive,
                                 const std::vector<artifactExtractItem>& items, const ArtifactItemFn& onItem);
// Streams the entry into "<target>.kxpart" and its hash at once; only
// content of the expected size and hash replaces the target.
Result<bool> writeZipEntryVerified(const archive::ZipReader& zip, std::int64_t entry, const std::string& target,
                                   std::int64_t size, std::string_view sha256);

// ------------------------------------------------------------ override archives

inline constexpr std::int64_t kMaxOverrideEntry = 256ll << 20;

struct overridesApplied {
  std::string SHA256;
  std::map<std::string, std::string> Files;
};
bool overrideFromArtifact(const model::Override& o);
std::pair<std::string, std::string> overrideArchive(const model::Override& o, const model::Modpack& rec);
std::string overridesAppliedPath(const std::string& packDir, const model::Override& o, const model::Modpack& rec);
overridesApplied readOverridesApplied(const std::string& path);
Status writeOverridesApplied(const std::string& path, const overridesApplied& j);
std::vector<directDownloadItem> overridesNeedingDownload(const std::string& packDir, const model::Modpack& rec);
Status runOverridesStage(const SyncEnv& env, const Context& ctx, std::string_view packID, const std::string& packDir,
                         const model::Modpack& rec);
Status applyOverrides(const Context& ctx, const std::string& packDir, const model::Modpack& rec);
Status extractOverridesArchive(const Context& ctx, const std::string& archive, const std::string& packDir,
                               overridesApplied& journal, bool sameArchive, bool modpackLayout,
                               const std::set<std::string>& recordFiles);
std::string mrpackRootPrefix(const std::vector<std::string>& names);
struct OverrideRel {
  std::string Path;
  int Precedence = 0;
  bool IsOverride = false;
};
OverrideRel mrpackOverrideRel(std::string_view name, std::string_view prefix);
std::set<std::string> filesProvidedByMeta(const model::Modpack& rec);
bool isArtifactProvisionedPath(std::string_view path);
bool isJunkOverridePath(std::string_view path);

// ------------------------------------------------------------ published install

struct InstallEvent {
  std::string Status, BuildUUID, PackID, Mode, Message;
  int Percent = 0;
  json::Value Extra;  // an object or null
};
void emitInstallProgress(const InstallProgress& cb, const InstallEvent& ev);

class progressThrottle {
 public:
  progressThrottle(Duration every, const Clock& clock) : every_(every), clock_(clock) {}
  bool ready();

 private:
  std::mutex mu_;
  Duration every_;
  const Clock& clock_;
  std::optional<SteadyClock::time_point> last_;
};

Result<DirectSources> buildPublishedDownloadSourcesFromMeta(const model::Modpack& rec);
Result<std::optional<std::string>> buildPublishedDownloadSource(std::string_view path, std::string_view sha256,
                                                                std::string_view name);
void recordPublishedDownloadBestEffort(const Context* ctx, std::string_view uuid);
std::string installLoaderMessage(const model::Modpack& rec);

struct PublishedInstallResult {
  std::string PackID;
  bool Synced = false;
};
Result<PublishedInstallResult> InstallPublishedBuildWithProgress(const SyncEnv& env, const Context& ctx,
                                                                 std::string_view modpackUUID, std::uint64_t buildID,
                                                                 const InstallProgress& progress);

// Puts the published install into the modpack service's slot.
void InstallPublishedBuildInstaller(SyncEnv env);

}  // namespace kx::server::filesync
