#pragma once
// Unpacking downloaded archives (Java runtimes, natives, packs, worlds)
// into a folder without letting any entry reach outside it.
#include <string_view>

#include "core/error.h"

namespace kx::archive {

// Extracts a gzip-compressed tar or a zip, told apart by their first bytes
// (never by the file name), into dest. No link is ever created: a link
// entry, and a tar hard link to one, is passed over. Entries whose names
// climb out of dest are refused, and so are links that would lead out of
// it and entries written through an existing link that leads outside. A
// failed extraction keeps what it wrote before the failure.
Status ExtractArchive(std::string_view archivePath, std::string_view dest);

}  // namespace kx::archive
