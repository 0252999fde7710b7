#pragma once
// The pack folder's cache folder "_kxcache": what the launcher keeps beside
// the game's own folders (archives waiting to be imported, staged
// datapacks, downloaded pack archives, scratch space, world archives).
// Older pack folders kept the same things in separate folders at their top;
// Ensure moves those into place once, and NormalizeMetaRelPath rewrites the
// relative paths records still carry from that layout.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kx::mine::modload::packcache {

inline constexpr std::string_view kDirName = "_kxcache";

std::string root(std::string_view packDir);
std::string Imports(std::string_view packDir);
std::string Datapacks(std::string_view packDir);
std::string Modpacks(std::string_view packDir);
std::string Tmp(std::string_view packDir);
std::string Worlds(std::string_view packDir);
// The five folders above, in that order.
std::vector<std::string> AllSubdirs(std::string_view packDir);

// "_kxcache" joined with the elements, relative to the pack folder.
std::string rel(std::initializer_list<std::string_view> elems);
// Where an archive of the named world may lie, the current place first and
// the legacy one second. The name is used as given.
std::vector<std::string> WorldArchiveRelCandidates(std::string_view worldName);
// Whether a pack-relative path lies where datapacks are staged (this also
// holds for a world's own datapacks folder).
bool IsDatapackStagingRel(std::string_view relPath);
// A record's pack-relative path moved from the legacy layout to the current
// one; anything else comes back trimmed.
std::string NormalizeMetaRelPath(std::string_view relPath);

// Migrates the legacy folders, then creates the five cache folders.
Status Ensure(std::string_view packDir);
// Moves the contents of every legacy folder into its cache folder.
Status MigrateLegacy(std::string_view packDir);
// Moves src's entries into dst (merging folders of the same name) and
// removes src. A file already present in dst stops the move.
Status mergeDirInto(std::string_view src, std::string_view dst);
// Whether dir has no entries or does not exist.
bool isEmptyDir(const std::string& dir);

}  // namespace kx::mine::modload::packcache
