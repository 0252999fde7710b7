#pragma once
// Turning the merged profile into files to fetch: Maven coordinates and
// artifact URLs become repository paths under the libraries folder, the
// library rules are read for this host, mirror addresses are added for the
// Forge and NeoForge repositories, and native libraries are copied out of
// the natives jars afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/metainstaller/records.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/archive/zip.h"

namespace kx::mine::install::metainstaller {

// One planned file; empty texts and a zero size mean unknown.
struct downloadItem {
  std::string URL;
  std::string Path;
  std::string SHA1;
  std::string SHA256;
  std::int64_t Size = 0;

  bool operator==(const downloadItem&) const = default;
};

struct downloadPlan {
  std::vector<downloadItem> Items;        // planning order, each target path once
  std::vector<std::string> Classpath;     // libraries and main jar, each once
  std::map<std::string, std::string> JVMProps;  // ForgeWrapper's, else empty
  std::string MainJarPath;                // blank without a main jar

  // Appends the item unless an earlier one already targets its path
  // (compared trimmed and cleaned): loader files list some artifacts twice,
  // and two tasks writing one file would race.
  void addItem(downloadItem item);

 private:
  std::set<std::string> itemPaths_;
};

// The host the library rules are read for.
inline constexpr std::string_view kRuleOS = "linux";
inline constexpr std::string_view kRuleArch = "x86_64";

// "group:artifact:version[:classifier][@ext]" to
// "group/as/path/artifact/version/artifact-version[-classifier].ext".
Result<std::string> mavenPath(std::string_view coord);

// The repository path of an artifact URL, with leading "releases/",
// "snapshots/" and "maven/" segments removed; "" when it does not parse.
std::string artifactPathFromURL(std::string_view rawURL);
std::string trimMavenRepositoryPrefix(std::string_view p);
// The artifact's own path, else the one taken from its URL.
std::string artifactPathOrURLPath(std::string_view path, std::string_view url);

// The loader files' own rule check, not the game's: an os arch must name
// this host's ("x86" alone is not enough to refuse), and features are not
// looked at. The last matching rule wins; none matching refuses.
bool ruleMatch(const vanilla::meta::Rule& r);
bool allowedByRules(const std::vector<vanilla::meta::Rule>& rules);

// "versions"/<name> for a version id or game version. The name must be one
// path element that stays inside the versions folder: these names come
// from request texts that may have been written by someone else.
Result<std::string> versionFolder(std::string_view versionsDir, std::string_view name);

Result<downloadPlan> planDownloads(std::string_view root, std::string_view librariesDir, std::string_view assetsDir,
                                   std::string_view versionsDir, std::string_view versionID,
                                   std::string_view mcVersion, const mergedProfile& p);

Result<std::vector<downloadItem>> planAssetObjectDownloads(const Context& ctx, const http::Client& client,
                                                           std::string_view assetsDir,
                                                           const std::optional<AssetIndex>& index,
                                                           const Hosts& hosts);

// The URL first, then its mirrors.
std::vector<std::string> libraryDownloadURLs(std::string_view url, const Hosts& hosts);

// Queues every item that is not already valid on disk and waits for them;
// with a limit above 0, no more than that many are queued or running at once.
Status downloadAll(const Context& ctx, const std::vector<downloadItem>& items, const Options& opts, int limit = 0);

bool hasDownloadPath(const std::vector<downloadItem>& items, std::string_view path);

// Copies .so, .dll and .dylib entries out of every class path jar whose
// path names natives; never fails.
// Opens a jar; failures read "open <path>: zip: ...".
Result<archive::ZipReader> openJar(const std::string& path);

void extractNativesBestEffort(const std::vector<std::string>& classpath, std::string_view nativesDir);

// Local path of the first maven file whose name contains ":installer", or "".
std::string findInstallerJarPath(std::string_view librariesDir, const std::vector<MavenFile>& files);

}  // namespace kx::mine::install::metainstaller
