#pragma once
// An independent copy of a pack that the current user owns: a new folder
// under "modpacks" with every byte of the source, a new pack id and name,
// and a record stripped of what belongs to the source (description, icon,
// publication, fingerprint, multiplayer block).
#include <functional>
#include <string>

#include "backend/mine/modload/store.h"
#include "core/error.h"

namespace kx::mine::modload::methods {

// Stage word, percent 0..100, message.
using CloneProgress = std::function<void(const std::string& stage, int percent, const std::string& message)>;

struct CloneRequest {
  std::string SourcePackID;
  std::string NewName;  // empty: the source's name with " copy"
  std::string NewShortDescription;
  CloneProgress Progress;  // may be empty
};

// The copy as the store holds it after its reload (or as inserted, when
// the reload failed). A failure before the copy's own record is written
// leaves no folder behind.
Result<Pack> ClonePackWithOptions(Manager& manager, const CloneRequest& req);
// The same on the process-wide store.
Result<Pack> ClonePackWithOptions(const CloneRequest& req);

// ------------------------------------------------------------ internal

// The source name with " copy" appended unless it already ends so.
std::string cloneName(std::string_view requested, const model::Modpack& source, std::string_view sourceFolder);
// Number of non-folder entries under dir, links followed.
Result<std::int64_t> countFilesRecursive(const std::string& dir);
// Copies the tree, following links; afterEach runs after every file. A
// link leading back to a folder being copied is refused.
Status copyDirContents(const std::string& src, const std::string& dst, const std::function<void()>& afterEach);
Status copyFile(const std::string& src, const std::string& dst);

}  // namespace kx::mine::modload::methods
