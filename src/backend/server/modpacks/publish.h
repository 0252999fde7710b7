/*
 * Carries a pack through publishing as a chain of records: a PublishLocalRequest opens a session,
 * the files that session lacks go into a PublishUploadMissingRequest, and the per-file results
 * come back in a summary inside PublishLocalResult. Uploading first indexes the pack folder by
 * base name, then resolves each wanted file to a path, then sends it in chunks. Records with
 * json_fields describe their own JSON there, so a C++ member may be renamed freely, but changing a
 * quoted key changes the format. The republishing, gallery and share records follow the same
 * pattern.
 */
#pragma once
// Publishing a local pack and handing it on: the page records of the
// publish flow, republishing, the gallery, screenshots and share files,
// and the helpers those flows share. Included by service.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/model/modpack.h"
#include "backend/velkapi/modpacks/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::server::modpacks {

namespace vm = kx::velkapi::modpacks;

// ------------------------------------------------------------ publish records

struct PublishLocalRequest {
  // ModpackUUID may be blank; PublishInitLocal then uses the pack id in its place.
  std::string PackID, ModpackUUID;
  std::vector<std::int64_t> CategoryIDs;
  std::vector<std::string> Keywords;
  bool Rescan = false;  // accepted; the pack is always rescanned
  // In bytes. The default 0 is raised to kMinPublishChunk, and so is any smaller size.
  std::int64_t ChunkSize = 0;
  std::int64_t DirectUploadThreshold = 0;  // accepted; chunks are always used
  // A wish rather than a fixed number: publishWorkerCount settles the count from this value and
  // the number of queued files.
  int UploadConcurrency = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishLocalRequest;
    return fields(field("packId", &R::PackID), field("modpackUUID", &R::ModpackUUID, omitempty),
                  field("categoryIds", &R::CategoryIDs, omitempty), field("keywords", &R::Keywords, omitempty),
                  field("rescan", &R::Rescan, omitempty), field("chunkSize", &R::ChunkSize, omitempty),
                  field("directUploadThreshold", &R::DirectUploadThreshold, omitempty),
                  field("uploadConcurrency", &R::UploadConcurrency, omitempty));
  }
};

// Status ends as "uploaded", "skipped" or "failed", and the summary counts depend on these exact
// words. Mode is "none" for a skipped file and stays empty for one that failed before its upload
// began. Error is filled only on failure.
struct PublishUploadFileResult {
  std::string BuildFileID, Path, Mode, Status, Error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishUploadFileResult;
    return fields(field("buildFileId", &R::BuildFileID), field("path", &R::Path, omitempty),
                  field("mode", &R::Mode, omitempty), field("status", &R::Status),
                  field("error", &R::Error, omitempty));
  }
};

// The counts are tallied from the Status values in Files after the workers finish. Three uploaded,
// one skipped and one failed file give 3, 1 and 1 beside five entries.
struct PublishUploadSummary {
  std::string SessionID, BuildID;
  int Uploaded = 0, Skipped = 0, Failed = 0;
  std::vector<PublishUploadFileResult> Files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishUploadSummary;
    return fields(field("sessionId", &R::SessionID, omitempty), field("buildId", &R::BuildID, omitempty),
                  field("uploaded", &R::Uploaded), field("skipped", &R::Skipped), field("failed", &R::Failed),
                  field("files", &R::Files, omitempty));
  }
};

struct PublishUploadMissingRequest {
  std::string PackID, SessionID, BuildID;
  // PublishLocal fills this with the files the init reply reports missing. An empty list is valid
  // and returns a summary with zero counts at once.
  std::vector<vm::PublishBuildFile> Files;
  std::int64_t ChunkSize = 0;
  std::int64_t DirectUploadThreshold = 0;
  int UploadConcurrency = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishUploadMissingRequest;
    return fields(field("packId", &R::PackID), field("sessionId", &R::SessionID),
                  field("buildId", &R::BuildID, omitempty), field("files", &R::Files, omitempty),
                  field("chunkSize", &R::ChunkSize, omitempty),
                  field("directUploadThreshold", &R::DirectUploadThreshold, omitempty),
                  field("uploadConcurrency", &R::UploadConcurrency, omitempty));
  }
};

// Gathers the stages as far as they got. It can be returned without an error and still describe an
// unfinished publication.
struct PublishLocalResult {
  vm::PublishInitResponse Init;
  PublishUploadSummary Uploads;
  // Stays empty when failed uploads stopped the run before finalize, which tells that case apart
  // from a finalize that was sent and refused.
  std::optional<vm::PublishFinalizeResponse> Finalize;
  // Set only after the remote finalize succeeded and the local record was marked as published.
  bool Completed = false;
  std::string Message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PublishLocalResult;
    return fields(field("init", &R::Init), field("uploads", &R::Uploads), field("finalize", &R::Finalize, omitempty),
                  field("completed", &R::Completed), field("message", &R::Message, omitempty));
  }
};

// Only completed is written unconditionally. The texts and counts are marked omitempty, so a
// reader must take a missing count as 0.
struct UpdatePublishedBuildResult {
  bool Completed = false;
  std::string Message, BuildID, MetaURL;
  std::int64_t UploadedFiles = 0, ReusedFiles = 0;
  int MissingFiles = 0, UploadAttempts = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdatePublishedBuildResult;
    return fields(field("completed", &R::Completed), field("message", &R::Message, omitempty),
                  field("buildId", &R::BuildID, omitempty), field("metaUrl", &R::MetaURL, omitempty),
                  field("uploadedFiles", &R::UploadedFiles, omitempty),
                  field("reusedFiles", &R::ReusedFiles, omitempty), field("missingFiles", &R::MissingFiles, omitempty),
                  field("uploadAttempts", &R::UploadAttempts, omitempty));
  }
};

// ------------------------------------------------------------ finding and uploading files

inline constexpr std::int64_t kMinPublishChunk = std::int64_t{8} << 20;

// The pack folder's files by lower-cased base name, each list in walk order.
struct packPublishFileIndex {
  // Different folders can hold the same base name: mods/A.jar and old/a.jar both land under
  // "a.jar". A lookup therefore yields candidates and not one definite path.
  std::unordered_map<std::string, std::vector<std::string>> byLowerBase;
};
// Built once per upload request and then used for each of its files, which saves a folder walk per
// file.
Result<packPublishFileIndex> buildPublishPackFileIndex(std::string_view packDir);
// The index must come from the same packDir. An error here concerns one file: PublishUploadMissing
// marks it failed and goes on with the next.
Result<std::string> resolvePublishFilePath(std::string_view packDir, const packPublishFileIndex& idx,
                                           const vm::PublishBuildFile& f);
// Takes the wanted file along with the candidates, since paths sharing a base name cannot be told
// apart by that name.
Result<std::string> pickAmongPublishCandidates(std::string_view packDir, const std::vector<std::string>& candidates,
                                               const vm::PublishBuildFile& f);
// The mode ("chunked" once an upload was attempted) and the outcome.
std::pair<std::string, Status> runSinglePublishFileUpload(const Context& ctx, const std::string& path,
                                                          std::string_view sessionID, std::int64_t chunkSize,
                                                          const vm::PublishBuildFile& f);
// Gives only the outcome; the mode shown in a file's result comes from runSinglePublishFileUpload.
Status uploadPublishFileChunked(const Context& ctx, const std::string& path, std::string_view sessionID,
                                std::int64_t chunkSize, const vm::PublishBuildFile& f);

std::string summarizeUploadFailures(const std::vector<PublishUploadFileResult>& files);
bool publishFinalizeSucceeded(const vm::PublishFinalizeResponse& r);
Status publishInitResponseError(const vm::PublishInitResponse& r);
// PublishUploadMissing calls this in its loop condition, once per pass, so equal arguments must
// give equal answers. It is asked only when at least one job is queued.
int publishWorkerCount(int requested, size_t jobs);

// ------------------------------------------------------------ republishing

struct extrasServerEntry {
  // Keys here are in snake case, such as auto_add, while the publish records above use camel case,
  // such as packId. Each group has to keep its own style.
  std::string Name, IP;
  std::int64_t Port = 0;
  bool AutoAdd = false, AutoJoin = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = extrasServerEntry;
    return fields(field("name", &R::Name), field("ip", &R::IP), field("port", &R::Port),
                  field("auto_add", &R::AutoAdd), field("auto_join", &R::AutoJoin));
  }
};
struct extrasMultiplayer {
  std::string Name, Description, URL, KestrovaURL;
  bool AutoJoin = false;
  std::string OnlineMod;
  bool AuthoDob = false;
  // Nested records are written through their own json_fields, so a field added to a server entry
  // also becomes part of the snapshot.
  std::vector<extrasServerEntry> Servers;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = extrasMultiplayer;
    return fields(field("name", &R::Name), field("description", &R::Description), field("url", &R::URL),
                  field("kestrova_url", &R::KestrovaURL), field("auto_join", &R::AutoJoin),
                  field("online_mod", &R::OnlineMod), field("autho_dob", &R::AuthoDob),
                  field("servers", &R::Servers));
  }
};
// Holds a file's path together with its hash and size, so a replaced file shows up even when its
// path and size stay the same. Only extra is left out when empty.
struct extrasFileEntry {
  std::string Path, SHA256;
  std::int64_t Size = 0;
  std::string Extra;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = extrasFileEntry;
    return fields(field("path", &R::Path), field("sha256", &R::SHA256), field("size", &R::Size),
                  field("extra", &R::Extra, omitempty));
  }
};
// What a republish compares beyond the fingerprint.
struct metaExtrasSnapshot {
  std::string Name, ShortDescription, Description, PackVersion;
  std::int64_t RecommendedRam = 0;
  bool InsteadVanilla = false;
  extrasMultiplayer Multiplayer;
  // Three lists of one entry type, kept apart so that the same file under Configs and under Worlds
  // gives different snapshots.
  std::vector<extrasFileEntry> Files, Configs, Worlds;
  // No field is marked omitempty, so a cleared description or a RAM value of 0 still appears as a
  // value and can be told from a key that is absent.
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = metaExtrasSnapshot;
    return fields(field("name", &R::Name), field("short_description", &R::ShortDescription),
                  field("description", &R::Description), field("pack_version", &R::PackVersion),
                  field("recommended_ram", &R::RecommendedRam), field("instead_vanilla", &R::InsteadVanilla),
                  field("multiplayer", &R::Multiplayer), field("files", &R::Files), field("configs", &R::Configs),
                  field("worlds", &R::Worlds));
  }
};
// The snapshot owns its strings and lists, so it stays valid for comparison after the record it
// was taken from changes.
metaExtrasSnapshot metaExtrasFromModpack(const model::Modpack& m);

// ------------------------------------------------------------ gallery and screenshots

inline constexpr size_t kMaxGalleryItems = 10;
// 10 << 20 is 10,485,760 bytes, the same 10 MiB that applies to picked images.
inline constexpr std::int64_t kMaxScreenshotBytes = std::int64_t{10} << 20;

// The index is written even when it is 0, so the first position reaches the page as a number and
// not as a missing key. Path, URL and preview are left out when empty.
struct PackGalleryItemDTO {
  int Index = 0;
  std::string Type, Path, URL, Preview;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PackGalleryItemDTO;
    return fields(field("index", &R::Index), field("type", &R::Type), field("path", &R::Path, omitempty),
                  field("url", &R::URL, omitempty), field("preview", &R::Preview, omitempty));
  }
};

// ModTime is text here but an integer in AnyScreenshotDTO, though both use the key mod_time. Page
// code for one record cannot read the other's time unchanged.
struct PackScreenshotEntry {
  std::string Name;
  std::int64_t Size = 0;
  std::string ModTime, Preview;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PackScreenshotEntry;
    return fields(field("name", &R::Name), field("size", &R::Size), field("mod_time", &R::ModTime),
                  field("preview", &R::Preview));
  }
};

// Carries the path and the pack besides the name, because a list across packs can hold several
// screenshots with the same name.
struct AnyScreenshotDTO {
  std::string Path, Pack, Name;
  std::int64_t Size = 0, ModTime = 0;
  std::string Preview;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = AnyScreenshotDTO;
    return fields(field("path", &R::Path), field("pack", &R::Pack), field("name", &R::Name),
                  field("size", &R::Size), field("mod_time", &R::ModTime), field("preview", &R::Preview));
  }
};

struct AllScreenshotsResponse {
  // Written even when it is 0, so an empty collection still has an explicit total.
  int Total = 0;
  std::vector<AnyScreenshotDTO> Items;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("total", &AllScreenshotsResponse::Total), field("items", &AllScreenshotsResponse::Items));
  }
};

// The embed address of a YouTube or RuTube link; false when not one.
std::pair<std::string, bool> normalizeGalleryVideoEmbed(std::string_view link);
bool isImageExtension(std::string_view name);
std::string screenshotMime(std::string_view name);
// An image file chosen anywhere on disk, checked as uploads and the
// gallery check it: image extension, a file, at most 10 MiB.
struct PickedImage {
  // bytes owns the whole file, up to 10 MiB, so pass the struct by reference or move it instead of
  // copying.
  std::string path, bytes;
};
// A file that does not pass the checks comes back as an error, so callers need not test for empty
// bytes to detect a refusal.
Result<PickedImage> readPickedImage(const std::string& raw);
// A JPEG data URL of the image at most width pixels wide (480 when 0).
Result<std::string> makeScreenshotPreviewSized(const std::string& path, int width);

// ------------------------------------------------------------ share files

struct ShareablePackDTO {
  std::string PackID, Name, Icon, MinecraftVersion, PackVersion, Modloader;
  bool Published = false;
  int ModCount = 0;
  bool Shareable = false;
  // Left out when empty, while shareable is written even when false. The page should therefore
  // branch on the flag and use this only as its explanation.
  std::string Reason;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ShareablePackDTO;
    return fields(field("pack_id", &R::PackID), field("name", &R::Name), field("icon", &R::Icon, omitempty),
                  field("minecraft_version", &R::MinecraftVersion), field("pack_version", &R::PackVersion, omitempty),
                  field("modloader", &R::Modloader, omitempty), field("published", &R::Published),
                  field("mod_count", &R::ModCount), field("shareable", &R::Shareable),
                  field("reason", &R::Reason, omitempty));
  }
};

// Both keys are written even when empty, so a reader can rely on their presence but not on their
// having text.
struct ImportSharedResult {
  std::string PackID, Name;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("pack_id", &ImportSharedResult::PackID), field("name", &ImportSharedResult::Name));
  }
};

// What importing a share manifest would make, read before the player
// agrees to it.
struct SharePreview {
  // Name, Minecraft version and modloader are written even when empty; the short description and
  // the two other versions are left out when blank.
  std::string Name, ShortDescription, MinecraftVersion, Modloader, ModloaderVersion, PackVersion;
  std::int64_t RecommendedRam = 0;
  // Full file records and not just a count, so the player can be shown what the pack contains
  // before agreeing.
  std::vector<model::File> Files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = SharePreview;
    return fields(field("name", &P::Name), field("short_description", &P::ShortDescription, omitempty),
                  field("minecraft_version", &P::MinecraftVersion), field("modloader", &P::Modloader),
                  field("modloader_version", &P::ModloaderVersion, omitempty),
                  field("pack_version", &P::PackVersion, omitempty),
                  field("recommended_ram", &P::RecommendedRam, omitempty), field("files", &P::Files));
  }
};

// Returns a new string and leaves the given name alone, so the original can still be used for
// display.
std::string sanitizeShareName(std::string_view name);
std::string shareBlockReason(const model::Modpack& m);
// The folder share files go to: "<tmp>/kestrova-share" when it is this
// user's own private folder, else "<tmp>/kestrova-share-<uid>".
Result<std::string> shareFolder();

}  // namespace kx::server::modpacks
