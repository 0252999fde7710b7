#pragma once
// Comparing a pack folder with its record without rebuilding the record:
// which content files differ (shown to the user), whether a rescan is due
// (names and sizes only), and bringing the other tracked files' hashes and
// sizes in line with the disk.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/modpack.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::mine::modload {

// The three content folders, in scanning order.
inline constexpr std::string_view kContentDirs[] = {"mods", "resourcepacks", "shaderpacks"};

struct PackVerifyResult {
  bool Verified = false;
  std::vector<std::string> UnknownFiles;
  std::vector<std::string> MissingFiles;
  std::vector<std::string> ModifiedFiles;

  bool HasDrift() const { return !UnknownFiles.empty() || !MissingFiles.empty() || !ModifiedFiles.empty(); }
  bool operator==(const PackVerifyResult&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = PackVerifyResult;
    return fields(field("verified", &R::Verified), field("unknownFiles", &R::UnknownFiles, omitempty),
                  field("missingFiles", &R::MissingFiles, omitempty),
                  field("modifiedFiles", &R::ModifiedFiles, omitempty));
  }
};

// A null record: an empty, unverified result.
Result<PackVerifyResult> VerifyPackFiles(std::string_view packDir, const model::Modpack* pack);
// Whether the folder differs from the record in names or sizes; reads no
// file content. A null record answers yes.
Result<bool> NeedsFilesSync(std::string_view packDir, const model::Modpack* pack);
// Refreshes or drops the record's non-content files and configs; answers
// whether anything changed.
Result<bool> refreshTrackedFileEntries(std::string_view packDir, model::Modpack* pack);

// The pack-relative path joined under the pack folder, or nullopt when it
// would leave the folder (or name the folder itself).
std::optional<std::string> resolvePackPath(std::string_view packDir, std::string_view rel);
// A tracked file inside the pack folder that exists and is no folder:
// its path and size.
struct TrackedStat {
  std::string path;
  std::int64_t size = 0;
};
std::optional<TrackedStat> statTrackedFile(std::string_view packDir, std::string_view rel);

}  // namespace kx::mine::modload
