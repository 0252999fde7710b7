#pragma once
// The pack record file "meta.vekta": the only way records are written and
// read in a pack folder. Another program may hold the file open and the
// process may die at any instant, so every write goes through a temporary
// file and a rename, is read back and verified, and leaves a byte copy of
// the last good file beside it; a blocked record file gets a numbered
// pending file with a marker instead. Every read first reconciles the
// folder: the newest valid pending file is promoted, and a missing or
// undecodable record is restored from the last-good copy or from the
// records moved aside earlier.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/modpack.h"
#include "core/error.h"

namespace kx::mine::modload {

inline constexpr std::string_view kRecordFile = "meta.vekta";
inline constexpr std::string_view kLastGoodSuffix = ".lastgood.bak";
inline constexpr std::string_view kBrokenInfix = ".broken-";
inline constexpr std::string_view kPendingPrefix = "meta-updated-";
inline constexpr std::string_view kPendingSuffix = ".vekta";
inline constexpr std::string_view kMarkerSuffix = ".launcher.json";

inline constexpr std::string_view kMetaWriteCanonical = "canonical";
inline constexpr std::string_view kMetaWritePending = "pending";

struct MetaWriteResult {
  std::string Mode;  // kMetaWriteCanonical or kMetaWritePending
  std::string Path;  // the file written
  std::int64_t PendingSeq = 0;
  model::Modpack Modpack;  // as decoded back from the written file
};

// The marker beside a pending file.
struct PendingMarker {
  bool LauncherManaged = false;
  std::string CreatedAt;
  std::string Source;
  std::string PayloadSha256;
  std::int64_t Sequence = 0;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("launcherManaged", &PendingMarker::LauncherManaged),
                  field("createdAt", &PendingMarker::CreatedAt), field("source", &PendingMarker::Source),
                  field("payloadSha256", &PendingMarker::PayloadSha256),
                  field("sequence", &PendingMarker::Sequence));
  }
};

// What a reconcile answers when a folder has no record and nothing to
// restore it from ("file does not exist").
const Error& ErrMetaNotExist();

Result<MetaWriteResult> PersistMetaModel(std::string_view packDir, std::string_view source,
                                         const model::Modpack& pack);
// Record bytes received as they are (a container or plain JSON).
Result<MetaWriteResult> PersistMetaBytes(std::string_view packDir, std::string_view bytes, std::string_view source);
// The folder's record after promotion and restore.
Result<model::Modpack> ReconcileMetaState(std::string_view packDir);
// Record bytes that are not in a pack folder.
Result<model::Modpack> DecodeMetaBytes(std::string_view bytes);

// The one reading primitive: the container, else plain JSON with the
// legacy key fix-ups. Answers whether the plain-JSON fallback was used.
Result<bool> decodeMetaFlexible(const std::string& metaPath, model::Modpack& out);
// Older records spelled some keys in camel case.
void applyLegacyJSONFixups(std::string_view bytes, model::Modpack& pack);

void RememberPackMeta(std::string_view packDir, const model::Modpack& pack);
std::optional<model::Modpack> readRememberedMeta(std::string_view packDir);

// Whether a write failed because another program holds the file.
bool isMetaBlockedErr(const Error& err);
// Temporary file "." + name + ".tmp-" + UUID beside path, flushed, renamed
// over path, folder flushed.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The number of a pending file's name, or nullopt when it is not one.
std::optional<std::int64_t> parsePendingMetaSequence(std::string_view name);
// The smallest free pending file name of the folder.
Result<std::string> nextPendingMetaPathLocked(const std::string& packDir);
// Moves an undecodable record aside; answers where it went.
Result<std::string> backupBrokenMeta(const std::string& metaPath);

}  // namespace kx::mine::modload
