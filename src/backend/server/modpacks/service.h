#pragma once
// The modpack pages as the page sees them: the local pack list and a pack's
// page state, its fields, files, worlds and servers, new packs and copies,
// the catalog of published packs with install badges, reviews and imports.
// Packs live in the process-wide pack store; the service keeps only the
// window context, the last pack a call named and the install-status count.
//
// A pack argument is the raw JSON the page sent: a pack id, or a number (or
// a text of digits naming no pack) indexing the list of local packs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/mine/modload/importer/importer.h"
#include "backend/mine/modload/methods/create.h"
#include "backend/mine/modload/store.h"
#include "backend/mine/modload/verify.h"
#include "backend/model/modpack.h"
#include "backend/server/modpacks/publish.h"
#include "backend/velkapi/modpacks/client.h"
#include "backend/velkapi/modpacks/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/window_context.h"

namespace kx::downloader {
class Manager;
}
namespace kx::mine::install::metainstaller {
class Client;
}

namespace kx::server::modpacks {

namespace vm = kx::velkapi::modpacks;
using mine::modload::PackInfo;
using mine::modload::methods::CreatePackRequest;
using mine::modload::methods::CreatePackResponse;
using mine::modload::methods::InstallProgress;

// ------------------------------------------------------------ published installs

// Installs a published build (0: the current one) of a catalog pack as a
// local pack and answers its id. Pack file sync supplies the real one at
// start-up.
class PublishedBuildInstaller {
 public:
  virtual ~PublishedBuildInstaller() = default;
  virtual Result<std::string> InstallPublishedBuildWithProgress(const Context& ctx, const std::string& uuid,
                                                                std::uint64_t build,
                                                                const InstallProgress& progress) = 0;
};
// Installs the process-wide installer (nullptr removes it); answers the
// previous one.
std::shared_ptr<PublishedBuildInstaller> SetPublishedBuildInstaller(std::shared_ptr<PublishedBuildInstaller> in);

// ------------------------------------------------------------ page records

struct ListPageResponse {
  std::vector<PackInfo> Items;
  std::int64_t Page = 0, Limit = 0, Count = 0, Total = 0, TotalPages = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ListPageResponse;
    return fields(field("items", &R::Items), field("page", &R::Page), field("limit", &R::Limit),
                  field("count", &R::Count), field("total", &R::Total), field("totalPages", &R::TotalPages));
  }
};

struct ModpackPageState {
  std::string Kind;
  bool CanEdit = false, CanPublish = false, CanEditPublication = false, CanDeletePublication = false;
  bool CanInstallMods = false, CanInstallResourcepacks = false, CanInstallMaps = false;
  bool IsPublished = false, IsInstalledLocal = false;
  std::string LocalPackID, RemoteUUID, RemoteStatus, CurrentPublicID, PublishBlockReason, PublishWarning;
  bool HasCustomMods = false;
  std::int64_t CustomModsCount = 0;
  bool RequiresCustomModPermission = false;
  std::string LocalFingerprint, RemoteFingerprint;
  bool PublicationOutdated = false, RemoteUpdateAvailable = false;
  std::string InstallStatus;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = ModpackPageState;
    return fields(field("kind", &S::Kind), field("canEdit", &S::CanEdit), field("canPublish", &S::CanPublish),
                  field("canEditPublication", &S::CanEditPublication),
                  field("canDeletePublication", &S::CanDeletePublication),
                  field("canInstallMods", &S::CanInstallMods),
                  field("canInstallResourcepacks", &S::CanInstallResourcepacks),
                  field("canInstallMaps", &S::CanInstallMaps), field("isPublished", &S::IsPublished),
                  field("isInstalledLocal", &S::IsInstalledLocal), field("localPackId", &S::LocalPackID, omitempty),
                  field("remoteUuid", &S::RemoteUUID, omitempty), field("remoteStatus", &S::RemoteStatus, omitempty),
                  field("currentPublicId", &S::CurrentPublicID, omitempty),
                  field("publishBlockReason", &S::PublishBlockReason, omitempty),
                  field("publishWarning", &S::PublishWarning, omitempty), field("hasCustomMods", &S::HasCustomMods),
                  field("customModsCount", &S::CustomModsCount),
                  field("requiresCustomModPermission", &S::RequiresCustomModPermission),
                  field("localFingerprint", &S::LocalFingerprint, omitempty),
                  field("remoteFingerprint", &S::RemoteFingerprint, omitempty),
                  field("publicationOutdated", &S::PublicationOutdated),
                  field("remoteUpdateAvailable", &S::RemoteUpdateAvailable),
                  field("installStatus", &S::InstallStatus, omitempty));
  }
};

struct PackFolderEntry {
  std::string Name, Path;
  bool IsDir = false;
  std::int64_t Size = 0;
  std::string ModTime;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = PackFolderEntry;
    return fields(field("name", &E::Name), field("path", &E::Path), field("isDir", &E::IsDir),
                  field("size", &E::Size), field("modTime", &E::ModTime, omitempty));
  }
};

struct PackWorldEntry {
  std::string Name, Path;
  bool Included = false;
  std::int64_t Size = 0;
  std::string Icon;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = PackWorldEntry;
    return fields(field("name", &E::Name), field("path", &E::Path), field("included", &E::Included),
                  field("size", &E::Size), field("icon", &E::Icon, omitempty));
  }
};

// A pack's Java settings as the page edits them, with the runtimes it may
// choose from.
struct PackJavaSettingsView {
  std::string Args, Runtime;
  std::vector<std::string> Runtimes;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using V = PackJavaSettingsView;
    return fields(field("args", &V::Args), field("runtime", &V::Runtime), field("runtimes", &V::Runtimes));
  }
};

struct CreateRequest {
  std::string Name, ShortDescription, Description, Icon, MinecraftVersion, ModloaderType, ModloaderVersion;
  bool InstallModloader = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CreateRequest;
    return fields(field("name", &R::Name), field("shortDescription", &R::ShortDescription, omitempty),
                  field("description", &R::Description, omitempty), field("icon", &R::Icon, omitempty),
                  field("minecraftVersion", &R::MinecraftVersion),
                  field("modloaderType", &R::ModloaderType, omitempty),
                  field("modloaderVersion", &R::ModloaderVersion, omitempty),
                  field("installModloader", &R::InstallModloader, omitempty));
  }
};

struct CreateResponse {
  std::string PackID, Dir;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("packId", &CreateResponse::PackID), field("dir", &CreateResponse::Dir));
  }
};

struct ModrinthInstallRequest {
  std::string PackID, ID, Deps;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ModrinthInstallRequest;
    return fields(field("packId", &R::PackID), field("id", &R::ID), field("deps", &R::Deps));
  }
};

struct RemoteInstallQuery {
  std::string UUID, Fingerprint, AuthorID;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using Q = RemoteInstallQuery;
    return fields(field("uuid", &Q::UUID), field("fingerprint", &Q::Fingerprint),
                  field("authorId", &Q::AuthorID, omitempty));
  }
};

struct RemoteInstallStatus {
  std::string UUID, Status, LocalPackID;
  bool operator==(const RemoteInstallStatus&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = RemoteInstallStatus;
    return fields(field("uuid", &S::UUID), field("status", &S::Status),
                  field("localPackId", &S::LocalPackID, omitempty));
  }
};

// One local pack as catalog matching sees it.
struct localPackMatchEntry {
  std::string packID;
  std::string fingerprint;
  bool published = false;
};

// A file chooser as the import pickers ask for it.
struct FilePick {
  bool directory = false;
  std::string title;
  struct Filter {
    std::string displayName, pattern;
  };
  std::vector<Filter> filters;
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
};
// Answers the chosen path, "" when the user chose nothing.
using PickFn = std::function<Result<std::string>(const FilePick&)>;

// What the new-pack dialog sends: the pack to make, and the id the page
// made for this install, which comes back as "tempId" in the install's
// status events and names the install to cancel.
struct CreateAndInstallRequest : CreatePackRequest {
  std::string ClientTempID;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return std::tuple_cat(CreatePackRequest::json_fields(),
                          fields(field("clientTempId", &CreateAndInstallRequest::ClientTempID, omitempty)));
  }
};

struct Options {
  // Page events; none before the shell provides them.
  EmitFn emit;
  // The desktop's file chooser over the main window.
  PickFn pick;
  // The loader-meta client for creating and importing packs; empty: the
  // defaults with the process's download manager.
  std::function<mine::install::metainstaller::Client()> installer;
  // Installs and imports; nullptr: the process-wide manager.
  downloader::Manager* downloads = nullptr;
  // How long a terminal install status stays before the page is told to
  // clear it.
  std::chrono::nanoseconds statusClearDelay = std::chrono::seconds(4);
};

class Service : public WindowContextHolder {
 public:
  explicit Service(Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Keeps the window context; page events and the pickers need it.
  void Startup(const Context& ctx);
  void SetEmitter(EmitFn emit);
  void SetPicker(PickFn pick);

  // ---- imports
  Result<mine::modload::importer::Preview> ImportPreview(const std::string& path);
  Result<CreatePackResponse> ImportPack(const mine::modload::importer::Request& req);
  Result<std::string> PickImportArchive();
  Result<std::string> PickImportDirectory();
  Result<std::vector<mine::modload::importer::MMCInstance>> ListMMCInstances(const std::string& dir);

  // ---- list, fields, page state
  Result<std::vector<PackInfo>> listAllPacks();
  Result<std::vector<PackInfo>> List();
  Result<ListPageResponse> ListPage(std::int64_t page, std::int64_t limit);
  Result<std::vector<mine::modload::methods::ModloaderEntry>> ListAvailableModloaders(const std::string& mc);
  Result<std::vector<mine::modload::methods::ModloaderVersionInfo>> ListAvailableModloaderVersions(
      const std::string& mc, const std::string& loader);
  Result<CreatePackResponse> CreateAndInstall(const CreateAndInstallRequest& req);
  // Ends the running create or import the page started with this temporary
  // id, and no other: false when none runs under it.
  Result<bool> CancelInstall(const std::string& tempId);
  Status SetMetaName(const json::Raw& pack, const std::string& name);
  Status SetMetaDescription(const json::Raw& pack, const std::string& text);
  Status SetMetaShortDescription(const json::Raw& pack, const std::string& text);
  Status SetMetaRecommendedRam(const json::Raw& pack, const std::optional<std::int64_t>& megabytes);
  Status SetMetaPackVersion(const json::Raw& pack, const std::string& version);
  Result<std::string> SetPackIconBase64(const json::Raw& pack, const std::string& data);
  // The player's own settings: any pack's, the ones he may not edit too.
  Result<PackJavaSettingsView> GetPackJavaSettings(const json::Raw& pack);
  Result<PackJavaSettingsView> SetPackJavaSettings(const json::Raw& pack, const std::string& args,
                                                   const std::string& runtime);
  Result<mine::modload::PackVerifyResult> VerifyPack(const json::Raw& pack);
  Result<mine::modload::methods::PackFull> GetFull(const json::Raw& pack);
  Result<ModpackPageState> GetPageState(const std::string& id);

  // ---- folder
  Status OpenFolder(const json::Raw& pack);
  Status OpenEntry(const json::Raw& pack, const std::string& rel);
  Result<std::vector<PackFolderEntry>> ListFolder(const json::Raw& pack, const std::string& rel);
  Result<std::vector<PackFolderEntry>> ImportFiles(const json::Raw& pack, const std::string& rel,
                                                   const std::vector<std::string>& sources);
  Result<std::vector<model::File>> SetPackFileIncluded(const json::Raw& pack, const std::string& rel, bool include);

  // ---- worlds and servers
  Result<std::vector<PackWorldEntry>> ListWorlds(const json::Raw& pack);
  Result<std::vector<PackWorldEntry>> AddWorld(const json::Raw& pack, const std::string& rel);
  Result<std::vector<PackWorldEntry>> RemoveWorld(const json::Raw& pack, const std::string& rel);
  Result<std::vector<PackWorldEntry>> SetWorldIcon(const json::Raw& pack, const std::string& rel,
                                                   const std::string& image);
  Result<std::vector<model::MultiplayerServer>> AddPackServer(const json::Raw& pack,
                                                              const model::MultiplayerServer& server);
  Result<std::vector<model::MultiplayerServer>> UpdatePackServer(const json::Raw& pack, std::int64_t index,
                                                                 const model::MultiplayerServer& server);
  Result<std::vector<model::MultiplayerServer>> RemovePackServer(const json::Raw& pack, std::int64_t index);

  // ---- create, clone, delete, rescan
  Result<std::string> RescanFiles(const json::Raw& pack);
  Result<std::string> Rescan(const json::Raw& pack);
  Result<CreateResponse> Create(const CreateRequest& req);
  Result<PackInfo> Clone(const json::Raw& pack);
  Result<PackInfo> CloneWithMeta(const json::Raw& pack, const std::string& name, const std::string& shortDescription);
  Result<bool> Delete(const json::Raw& pack);
  Status ModrinthInstall(const ModrinthInstallRequest& req);

  // ---- catalog
  Result<vm::PublishedModpackListResponse> ListRemote(const vm::PublicListQuery& q);
  Result<std::vector<RemoteInstallStatus>> ResolveRemoteInstallStatuses(const std::vector<RemoteInstallQuery>& qs);
  Result<std::vector<RemoteInstallStatus>> ResolveLocalPublishedUpdateStatuses(const std::vector<std::string>& ids);
  Result<RemoteInstallStatus> EnsurePublishedPackCurrent(const std::string& id);
  Result<vm::PublishedModpackDetailResponse> GetRemote(const std::string& uuid);
  Result<vm::PublishedModpackListResponse> ListMineRemote();
  Result<vm::CategoriesResponse> ListRemoteCategories();
  Result<json::Bytes> GetRemoteMeta(const std::string& uuid);
  Result<model::Modpack> GetRemoteMetaPack(const std::string& uuid);
  Result<CreatePackResponse> InstallRemotePublished(const std::string& uuid);
  Result<CreatePackResponse> InstallRemotePublishedBuild(const std::string& uuid, std::uint64_t build);

  // ---- reviews and catalog edits
  Result<vm::ReviewsResponse> ListRemoteReviews(const std::string& uuid, std::int64_t page, std::int64_t perPage,
                                                const std::string& sort);
  Result<vm::StatusResponse> UpsertRemoteReviewReply(const std::string& uuid, const std::string& reviewID,
                                                     const vm::ReviewReplyRequest& req);
  Status DeleteRemoteReviewReply(const std::string& uuid, const std::string& reviewID);
  Result<vm::StatusResponse> LikeRemoteReview(const std::string& uuid, const std::string& reviewID);
  Status UnlikeRemoteReview(const std::string& uuid, const std::string& reviewID);
  Result<vm::StatusResponse> ReportRemoteModpack(const std::string& uuid, const vm::ReportRequest& req);
  Result<vm::StatusResponse> ReportRemoteReview(const std::string& uuid, const std::string& reviewID,
                                                const vm::ReportRequest& req);
  Result<vm::StatusResponse> UpsertRemoteReview(const std::string& uuid, const vm::ReviewUpsertRequest& req);
  Status DeleteRemoteReview(const std::string& uuid);
  Status DeleteRemotePublished(const std::string& uuid);
  Result<vm::UpdatePublishedResponse> UpdateRemote(const std::string& uuid, const vm::UpdatePublishedRequest& req);
  Result<vm::UpdateLogoResponse> UpdateRemoteLogo(const std::string& uuid, const vm::UpdateLogoRequest& req);

  // ---- publishing, republishing, gallery, screenshots, share files
  Result<PublishLocalResult> PublishLocal(const PublishLocalRequest& req);
  Result<PublishLocalResult> PublishPack(const std::string& id);
  Result<PublishLocalResult> PublishPackHidden(const std::string& id);
  Result<vm::PublishInitResponse> PublishInitLocal(const PublishLocalRequest& req);
  Result<PublishUploadSummary> PublishUploadMissing(const PublishUploadMissingRequest& req);
  Result<vm::PublishFinalizeResponse> PublishFinalizeRemote(const vm::PublishFinalizeRequest& req);
  Result<UpdatePublishedBuildResult> UpdatePublishedBuild(const json::Raw& pack);
  Result<std::vector<PackGalleryItemDTO>> ListPackGallery(const json::Raw& pack);
  Result<std::vector<PackGalleryItemDTO>> AddPackGalleryScreenshot(const json::Raw& pack, const std::string& name);
  Result<std::vector<PackGalleryItemDTO>> AddPackGalleryFile(const json::Raw& pack, const std::string& path);
  Result<std::vector<PackGalleryItemDTO>> AddPackGalleryVideo(const json::Raw& pack, const std::string& link);
  Result<std::vector<PackGalleryItemDTO>> RemovePackGalleryItem(const json::Raw& pack, std::int64_t index);
  Result<std::vector<PackScreenshotEntry>> ListPackScreenshots(const json::Raw& pack);
  Status OpenScreenshotsFolder(const json::Raw& pack);
  Result<std::string> PackScreenshotData(const json::Raw& pack, const std::string& name);
  Result<vm::PackScreenshotDTO> PublishPackScreenshot(const json::Raw& pack, const std::string& name);
  Result<vm::PackScreenshotDTO> PublishPackScreenshotFile(const json::Raw& pack, const std::string& path);
  Result<std::vector<vm::PackScreenshotDTO>> PublishedPackScreenshots(const json::Raw& pack);
  Result<std::string> UploadPackContentImage(const json::Raw& pack, const std::string& name, const json::Bytes& image);
  Status DeletePublishedPackScreenshot(const json::Raw& pack, std::uint64_t id);
  Result<AllScreenshotsResponse> ListAllScreenshots(std::int64_t offset, std::int64_t limit);
  Result<std::vector<ShareablePackDTO>> ListShareablePacks();
  Result<std::string> ExportShareManifest(const json::Raw& pack);
  Result<SharePreview> PreviewSharedManifest(const std::string& path);
  Result<ImportSharedResult> ImportSharedManifest(const std::string& path);

  // ---- internal operations the other parts of the service share
  Context ctxOrBackground() const;
  Status ensureModload();
  Result<std::string> resolvePackIDArg(const json::Raw& arg);
  Result<std::string> resolvePackIDIndex(std::int64_t index);
  void setLastPackID(std::string_view id);
  std::string getLastPackID() const;
  Result<mine::modload::Pack> refreshPack(const Context& ctx, const std::string& id, bool full);
  Result<mine::modload::Pack> refreshPackFull(const Context& ctx, const std::string& id);
  struct FolderAndMeta {
    std::string folder;
    model::Modpack meta;
    std::string packID;
  };
  Result<FolderAndMeta> packFolderAndMeta(const json::Raw& arg);
  Status setPackPublishedFlag(const json::Raw& arg, bool flag);
  void emitInstallStatus(const std::string& status, const json::Value& details);
  void emitCloneProgress(const std::string& stage, int percent, const std::string& message);
  // Delayed clearings still waiting (tests wait for none).
  int pendingStatusClears() const;
  Result<std::vector<localPackMatchEntry>> listLocalPackMatchEntries();
  struct UpdateCheck {
    RemoteInstallStatus status;
    bool applies = false;
  };
  Result<UpdateCheck> resolveLocalPublishedUpdateStatus(const Context& ctx, const std::string& id,
                                                        const std::vector<localPackMatchEntry>& entries);
  bool queryIsOwnedByCurrentUser(const Context& ctx, std::string_view uuid, std::string_view authorID,
                                 std::string_view publicID, std::map<std::string, bool>& cache);
  void recordRemoteDownloadBestEffort(const Context& ctx, std::string_view uuid);
  Status ensureCanWriteReviews(const Context& ctx);

  struct PublishData {
    std::string packID, folder, meta;
  };
  Result<PublishData> loadPackPublishData(const json::Raw& arg, bool refresh);
  Status ensureCanPublishModpacks(const Context& ctx);
  Status uploadLocalPackLogo(const std::string& packID, const std::string& uuid);
  Result<std::string> fetchRemoteMetaURL(const Context& ctx, const std::string& uuid);
  Result<std::string> remotePublishedFingerprint(const Context& ctx, const std::string& uuid);
  std::string localPackFingerprint(const std::string& id);
  Result<bool> publishedMetaExtrasMatch(const Context& ctx, const std::string& uuid, const std::string& id);
  void emitUpdatePublicationProgress(const std::string& stage, int percent, const std::string& message);
  Result<std::vector<PackGalleryItemDTO>> mutateGallery(
      const json::Raw& pack, const std::function<Status(const std::string&, model::Modpack&)>& change);
  Result<std::string> screenshotsDir(const json::Raw& pack);
  struct ScreenshotBytes {
    std::string bytes, name;
  };
  Result<ScreenshotBytes> readPackScreenshot(const json::Raw& pack, const std::string& name);

 private:
  struct Core;
  void emit(const std::string& event, std::string payload);
  InstallProgress progressFn();
  // An install's own context under the window's, cancelled by
  // CancelInstall with its temporary id until the scope ends.
  class InstallScope {
   public:
    InstallScope(Service& s, std::string tempId);
    ~InstallScope();
    InstallScope(const InstallScope&) = delete;
    InstallScope& operator=(const InstallScope&) = delete;
    const Context& ctx() const { return ctx_; }

   private:
    Service& s_;
    std::string id_;
    Context ctx_;
    CancelFunc cancel_;
  };
  mine::install::metainstaller::Client installer() const;
  downloader::Manager& downloads() const;
  Result<std::vector<model::MultiplayerServer>> changeServers(
      const json::Raw& pack, const std::function<Status(std::vector<model::MultiplayerServer>&)>& change);
  Result<std::vector<model::MultiplayerServer>> serversOf(const std::string& id);
  Result<std::string> pick(const FilePick& p);

  Options opts_;
  std::shared_ptr<Core> core_;
  std::atomic<bool> started_{false};
  mutable std::shared_mutex mu_;
  std::string lastPackID_;
  std::mutex installsMu_;
  std::map<std::string, CancelFunc> installs_;
};

// ------------------------------------------------------------ shared helpers

// The pack folder joined with a page path that must stay inside it: the
// absolute target and the cleaned relative path ("" for the folder). Links
// inside the folder are resolved, and one that leads out is refused.
struct SafePath {
  std::string abs;
  std::string rel;
};
Result<SafePath> safePackPath(std::string_view packDir, std::string_view rel);
// A new pack's folder, made under the game root's "modpacks", and its first
// record (not yet written): a fresh id, the request's name, descriptions,
// game version and icon, the current user as author.
struct NewPackFolder {
  std::string dir;
  model::Modpack record;
};
Result<NewPackFolder> newPackFolder(const CreateRequest& req);
bool canEditPack(std::string_view currentPublicID, std::string_view author);
std::string currentAuthorPublicIDString();
std::int64_t dirSizeBytes(const std::string& path);
// What follows a path's last "/": an upload's file name.
std::string baseOf(std::string_view p);
Status copyFile(const std::string& src, const std::string& dst);
struct HashAndSize {
  std::string sha256;
  std::int64_t size = 0;
};
Result<HashAndSize> fileSHA256AndSize(const std::string& path);
std::string worldIconDataURL(const std::string& worldDir);
// A file time as RFC 3339 with the local offset, whole seconds.
std::string rfc3339(time_t t);
// Starts the desktop's opener on target without waiting for it.
Status startOpener(const std::string& target);

// Inclusion of other files.
std::optional<Error> includableFileError(std::string_view rel);
void upsertOwnerFile(model::Modpack& pack, std::string_view rel, std::string_view sha, std::int64_t size);

// World archives.
std::string sanitizeWorldArchiveName(std::string_view name);
std::string worldArchiveRel(std::string_view worldName);
// Writes "<archive>.tmp" and renames it over the archive once closed, so a
// failure anywhere keeps the archive that was there.
Status zipDir(const std::string& srcDir, const std::string& archive);

// Install status.
std::string normalizePackFingerprint(std::string_view fp);
// The local packs looked up by normal-form fingerprint and by id ignoring
// letter case, each key naming its first pack in entry order.
class localPackIndex {
 public:
  explicit localPackIndex(const std::vector<localPackMatchEntry>& entries);
  RemoteInstallStatus Resolve(std::string_view uuid, std::string_view fingerprint, bool owned) const;

 private:
  const std::vector<localPackMatchEntry>& entries_;
  std::unordered_map<std::string, size_t> byFingerprint_;
  std::unordered_map<std::string, size_t> byID_;
};
RemoteInstallStatus resolveRemoteInstallStatus(std::string_view uuid, std::string_view fingerprint,
                                               const std::vector<localPackMatchEntry>& entries, bool owned);
std::string remoteFingerprintFromInfo(const vm::PublishedMetaInfo& info);
std::string installProgressStage(const std::string& status, const json::Value& details);
bool isTerminalInstallStatus(std::string_view status);
PackInfo packInfoFromPack(const mine::modload::Pack& p);

// Publishing's helpers that the page state and the catalog share.
vm::PublishedModpack effectivePublishedModpack(const vm::PublishedModpackDetailResponse& d);
bool isRemoteOwnedBy(std::string_view key, const vm::PublishedModpack& p);
std::int64_t countCustomMods(const model::Modpack& pack);

std::unique_ptr<Service> New();

}  // namespace kx::server::modpacks
