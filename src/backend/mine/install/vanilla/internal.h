#pragma once
// Shared by the check, the asset steps and the listing of this package.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "backend/mine/install/vanilla/vanilla.h"
#include "core/error.h"

namespace kx::mine::install::vanilla::detail {

// Runs fn(0) ... fn(n-1) on up to `threads` owned threads (0: one per
// processor) and returns when all have run.
void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& fn);

// A file checked against its expected digest.
struct Validation {
  bool valid = false;
  bool exists = false;        // something is at the path
  std::int64_t size = 0;      // its length when it exists
  std::optional<Error> err;   // a failure to check (not a wrong digest)
  bool zeroSize = false;      // the file exists and is empty
};
// hashType "sha256" takes hash as a SHA-256, anything else as a SHA-1.
Validation ValidateFile(const std::string& path, const std::string& hashType, const std::string& hash);

// The manager of the options; the check makes sure there is one before
// anything asks.
downloader::Manager& ManagerOf(const Options& opts);

// The asset steps (assets.cpp).
Status EnsureAssetObjects(const Options& opts, const meta::VersionMeta& m, const std::string& root);
Status EnsureLegacyVirtualAssets(const Options& opts, const meta::VersionMeta& m, const std::string& root);

}  // namespace kx::mine::install::vanilla::detail
