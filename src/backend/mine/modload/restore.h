#pragma once
// Putting a pack the user may not edit back to its record before it runs:
// mods the record does not list are deleted, and files it lists with a
// download address and a SHA-256 are fetched again when missing or wrong.
// Best effort: a file that cannot be fetched is logged and the game starts
// with what is there.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/http/client.h"

namespace kx::mine::modload {

// Deletes the files of "mods" the record does not list (a listed name
// with ".disabled" stays); sub-folders and hidden files are kept.
Status RestoreModsFromMeta(std::string_view packDir, const model::Modpack* pack);
// RestoreModsFromMeta, then RestoreFilesFromMetaURLs.
Status ReconcileReadOnlyPackFromMeta(const Context& ctx, std::string_view packDir, const model::Modpack* pack);
// Fails only for a bad argument; fetch failures are logged and summed.
Status RestoreFilesFromMetaURLs(const Context& ctx, std::string_view packDir, const model::Modpack* pack);

// ------------------------------------------------------------ internal

inline constexpr std::chrono::seconds kRestoreRequestLimit{900};

bool localFileMatchesOwned(const std::string& path, std::int64_t size, std::string_view sha256);
// Fetches into dest + ".part" and renames it over dest only when the size
// (when above 0) and the SHA-256 match; the part file never survives a
// failure. A null client means one with a 900 s limit.
Status downloadMetaFile(const Context& ctx, const http::Client* client, std::string_view url, const std::string& dest,
                        std::int64_t size, std::string_view sha256);

}  // namespace kx::mine::modload
