#pragma once
// What the dialog that creates a pack needs: which loaders exist for a game
// version, which of their versions fit it, creating the pack folder with
// its record and installing game and loader into it with progress reports,
// and the explicit rescan of a pack's files.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/install/metainstaller/client.h"
#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::mine::modload::methods {

// A pack install's progress: a status word ("preparing", "installing",
// "completed", "failed") and its fields ("mode", "message", "percent",
// "packId", "buildUuid").
using InstallProgress = std::function<void(const std::string& status, const json::Value& fields)>;

struct CreatePackRequest {
  std::string Name;
  std::string ShortDescription;
  std::string Description;
  std::string MinecraftVersion;
  std::string ModloaderType;  // empty: "vanilla"
  std::string ModloaderVersion;
  std::int64_t RecommendedRam = 0;
  bool DownloadAssets = false;  // carried; the game's assets always install

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CreatePackRequest;
    return fields(field("name", &R::Name), field("shortDescription", &R::ShortDescription, omitempty),
                  field("description", &R::Description, omitempty), field("minecraftVersion", &R::MinecraftVersion),
                  field("modloaderType", &R::ModloaderType, omitempty),
                  field("modloaderVersion", &R::ModloaderVersion, omitempty),
                  field("recommendedRam", &R::RecommendedRam, omitempty),
                  field("downloadAssets", &R::DownloadAssets, omitempty));
  }
};

struct CreatePackResponse {
  std::string PackID;
  std::string Dir;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("packId", &CreatePackResponse::PackID), field("dir", &CreatePackResponse::Dir));
  }
};

struct PackFull {
  std::string PackID;
  std::string Dir;
  model::Modpack Meta;
  std::int64_t SizeBytes = 0;
  bool CatEdit = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = PackFull;
    return fields(field("packId", &P::PackID), field("dir", &P::Dir), field("meta", &P::Meta),
                  field("sizeBytes", &P::SizeBytes), field("catEdit", &P::CatEdit));
  }
};

struct ModloaderEntry {
  std::string Type;
  bool operator==(const ModloaderEntry&) const = default;
  static constexpr auto json_fields() { return json::fields(json::field("type", &ModloaderEntry::Type)); }
};

struct ModloaderVersionInfo {
  std::string Version;
  std::string ReleaseTime;
  bool Recommended = false;
  std::string Channel;
  bool LatestRelease = false;
  bool Latest = false;

  bool operator==(const ModloaderVersionInfo&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using V = ModloaderVersionInfo;
    return fields(field("version", &V::Version), field("releaseTime", &V::ReleaseTime, omitempty),
                  field("recommended", &V::Recommended, omitempty), field("channel", &V::Channel, omitempty),
                  field("latestRelease", &V::LatestRelease, omitempty), field("latest", &V::Latest, omitempty));
  }
};

// "vanilla", then each of fabric, quilt, forge and neoforge that has a
// version for the game; an unreachable loader is simply missing.
Result<std::vector<ModloaderEntry>> ListAvailableModloaders(const Context& ctx,
                                                            const install::metainstaller::Client& installer,
                                                            std::string_view minecraftVersion);
// Newest first, with channels and the latest marks.
Result<std::vector<ModloaderVersionInfo>> ListAvailableModloaderVersions(
    const Context& ctx, const install::metainstaller::Client& installer, std::string_view minecraftVersion,
    std::string_view loaderType);

// Creates the folder and record, installs game and loader into it, writes
// default game options, fingerprints the pack and enters it into the
// process-wide store. A failure after the record was written leaves the
// folder on disk.
Result<CreatePackResponse> CreatePackAndInstallWithProgress(const Context& ctx, const InstallProgress& progress,
                                                            const CreatePackRequest& req,
                                                            const install::metainstaller::Client& installer);

// The new fingerprint of a stored pack, reloaded afterwards.
Result<std::string> RescanPackFiles(const Context& ctx, std::string_view packID);

// ------------------------------------------------------------ internal

// The component uid of a loader type (trimmed, lower-cased); nullopt for
// "vanilla", "none" and every type that names no loader.
std::optional<std::string> loaderUIDForType(std::string_view loaderType);
std::string classifyVersionChannel(std::string_view version);

}  // namespace kx::mine::modload::methods
