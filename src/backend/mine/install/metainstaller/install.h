#pragma once
// Installing a runnable game version, with or without a mod loader, into a
// game root: resolve the loader metadata into components, merge them,
// download what the merge names, make sure of a Java runtime, run the
// installer processors, extract natives, write the version files and last
// of all the completion marker.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/metainstaller/records.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine::install::metainstaller {

// Written into "versions"/<id> once everything else is in place.
inline constexpr std::string_view kInstallMarker = ".kestrova-install-complete";

struct MetaInstallRequest {
  std::string Dir;
  std::string MinecraftVersion;
  std::string LoaderUID;  // empty: the game alone
  std::string LoaderVersion;
  bool IncludeAssets = false;
  // At most this many of the install's downloads at once; 0: as many as
  // the download manager runs.
  int DownloadThreads = 0;
  // Runs once downloads and Java are ready, before the processors.
  std::function<Status(const Context&)> BeforeProcessors;
};

struct LaunchConfig {
  std::string MainClass;
  std::vector<std::string> Classpath;
  std::string GameArgs;
  std::map<std::string, std::string> JVMProps;
  std::string NativesDir;
  std::vector<int> JavaMajors;
  std::vector<std::string> Traits;
};

struct InstallResult {
  std::string Dir;
  std::string LibrariesDir;
  std::string AssetsDir;
  std::string VersionsDir;
  std::string VersionID;
  LaunchConfig Launch;
  std::vector<ComponentVersion> Resolved;  // by "order"
};

Result<InstallResult> Install(const Client& client, const Context& ctx, const MetaInstallRequest& req);

// Both the marker and "<id>.json" are files in "versions"/<id>.
bool IsVersionInstalled(std::string_view root, std::string_view versionID);

// "<game>" or "<game>-<last part of the uid>-<loader version>".
std::string BuildVersionID(std::string_view mcVersion, std::string_view loaderUID, std::string_view loaderVersion);

// The components of the request, sorted by "order".
Result<std::vector<ComponentVersion>> resolveAll(const Client& client, const Context& ctx,
                                                 const MetaInstallRequest& req);
mergedProfile mergeProfile(const std::vector<ComponentVersion>& components);

// "natives/linux-x86_64" under the root.
std::string NativesDir(std::string_view root);

// The marker's one line: UTC, whole seconds, "Z", then a line feed.
std::string markerText(WallTime t);

}  // namespace kx::mine::install::metainstaller
