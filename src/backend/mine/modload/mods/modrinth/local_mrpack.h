#pragma once
// Filling a pack from a .mrpack file on this machine, as the importer
// does after it created the pack.
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kx::downloader {
class Manager;
}

namespace kx::mine::modload::mods::modrinth {

// Keeps a copy of the archive in the pack cache, installs its index and
// overrides into the pack's record and stores it with a fresh
// fingerprint, all under the pack's install lock.
Status InstallLocalMrpack(downloader::Manager& dl, const Context& ctx, std::string_view packID,
                          std::string_view archivePath);

}  // namespace kx::mine::modload::mods::modrinth
