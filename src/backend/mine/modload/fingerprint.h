#pragma once
// The rescan: brings a pack's record in line with its content folders and
// computes the pack fingerprint, the SHA-256 of a canonical text that
// every installation must reproduce byte for byte (peers compare it to
// tell whether two packs hold the same content).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine::modload {

inline constexpr std::string_view kFingerprintVersion = "kxl-fp:v1";

struct packDiskInfo {
  std::string Type;
  std::int64_t Size = 0;
  std::string SHA256;
  bool Disabled = false;
};
// Relative path ("mods/x.jar", ".disabled" kept) to what the scan found.
using ScanResult = std::map<std::string, packDiskInfo>;

// A recorded SHA-256 as pack files are compared by it: trimmed, lower case.
std::string hashKey(std::string_view sha256);

// Rescans the pack folder, stores the rebuilt record with its new
// fingerprint and answers the fingerprint. A cancelled ctx stores nothing.
Result<std::string> SyncModsAndComputeFingerprint(const Context& ctx, std::string_view packDir);

// The folder's record (reconciled, with remembered catalog data), or a
// fresh one named after the folder when none can be read.
Result<model::Modpack> loadOrCreateMeta(const std::string& metaPath, const std::string& packDir);
// Refreshes a custom loader's file list from "versions"; answers whether
// it changed.
Result<bool> syncCustomModloaderVersions(std::string_view packDir, model::Modpack& pack);

struct ScanTarget {
  std::string type;  // "mod", ...
  std::string abs;   // the folder
  std::string rel;   // "mods", ...
};
Result<ScanResult> scanPackDirs(const Context& ctx, const std::vector<ScanTarget>& targets);

// The canonical text and its digest.
std::string fingerprintTextV1(const model::Modpack& pack, const std::vector<std::string>& sortedPaths,
                              const ScanResult& scan);
std::string computeFingerprintV1(const model::Modpack& pack, const std::vector<std::string>& sortedPaths,
                                 const ScanResult& scan);

}  // namespace kx::mine::modload
