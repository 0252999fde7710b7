#pragma once
// Turning one pack folder into a loaded pack: reconcile its record, fill in
// what an older or damaged record lacks, and write it back only when
// something changed. A folder whose record cannot be recovered still loads,
// with a fresh record named after the folder and the game version and
// loader guessed from its "versions".
#include <string>
#include <string_view>
#include <utility>

#include "backend/model/modpack.h"
#include "core/error.h"

namespace kx::mine::modload {

struct Pack;

inline constexpr std::string_view kRecoveryReport = "meta.recovery.json";

Result<Pack> loadPackFromDir(std::string_view packDir);

// The report beside a record that had to be replaced.
struct MetaRecoveryReport {
  std::string Timestamp;
  std::string PackDir;
  std::string MetaPath;
  std::string BackupPath;
  std::string RecoveredName;
  std::string RecoveredPackID;
  std::string Error;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = MetaRecoveryReport;
    return fields(field("timestamp", &R::Timestamp), field("packDir", &R::PackDir), field("metaPath", &R::MetaPath),
                  field("backupPath", &R::BackupPath), field("recoveredName", &R::RecoveredName),
                  field("recoveredPackId", &R::RecoveredPackID), field("error", &R::Error));
  }
};
Status writeMetaRecoveryReport(const std::string& packDir, const std::string& metaPath, const std::string& backupPath,
                               const std::string& name, const std::string& packID, const std::string& errText);

// The same folder path always recovers the same pack id.
std::string recoveredPackIDForDir(std::string_view packDir);
std::string recoveredPackNameFromFolderName(std::string_view base);
// "Name-1a2b3c4d" gives "Name": the suffix pack folder names carry.
std::pair<std::string, bool> trimCloneSuffix(std::string_view name);

struct InferredVersion {
  std::string minecraft;
  std::string loader;
};
InferredVersion inferMinecraftAndLoaderFromInstanceDir(const std::string& packDir);

// Rewrites the record's legacy cache paths; answers whether any changed.
bool normalizeLauncherPaths(model::Modpack& pack);
Status MigrateMetaLauncherPaths(std::string_view packDir);

}  // namespace kx::mine::modload
