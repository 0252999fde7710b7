#pragma once
// The launch's last look at the libraries a version needs here: fetch what
// is missing, unpack the platform's natives and build the class path. All
// paths stay inside the version root's "libraries" and "versions" folders;
// a description that names a path leaving them is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/versionmeta.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine {

// Where a library without its own URL comes from, by group. Tests point
// them at loopback fakes.
struct LibraryRepositories {
  std::string mojang{"https://libraries.minecraft.net/"};
  std::string fabric{"https://maven.fabricmc.net/"};
  std::string forge{"https://maven.minecraftforge.net/"};
  std::string mavenCentral{"https://repo1.maven.org/maven2/"};
};
// Installs r and returns the previous set.
LibraryRepositories SetLibraryRepositories(LibraryRepositories r);

struct LibraryArtifact {
  std::string path;  // relative to "libraries"
  std::string url;
  std::string hashType;
  std::string hash;
  std::int64_t size = 0;
};
LibraryArtifact libraryArtifactDownload(const vmeta::Library& lib);

// Trimmed, with exactly one trailing "/"; "" for a blank base.
std::string normalizeLibraryBaseURL(std::string_view base);
// The repository of the library name's group; "" without a group.
std::string defaultLibraryBaseURL(std::string_view name);
std::optional<std::string> mavenRelPathFromCoord(std::string_view coordinate);

// A task and true when the library's file is missing and downloadable;
// false when nothing is needed.
Result<std::pair<downloader::DownloadTask, bool>> missingLibraryTask(const std::string& librariesDir,
                                                                      const vmeta::Library& lib);
std::vector<std::string> taskPathsFromDownloadTasks(const std::vector<downloader::DownloadTask>& tasks);

// Fetches every allowed library that is not on disk through m and waits
// for them (30 minutes at most). m is started only when something is
// missing.
Status ensureLaunchLibraries(const Context& ctx, downloader::Manager& m, const vmeta::VersionMeta* meta,
                             const std::string& versionRoot);

// Entries joined with ":"; the client jar last.
Result<std::string> buildClasspath(const vmeta::VersionMeta* meta, const std::string& versionRoot,
                                   const std::string& versionDir, const std::string& versionID);
std::vector<std::string> missingClasspathEntries(std::string_view classpath);

// Unpacks each allowed library's Linux natives archive into nativesDir,
// over whatever is there.
Status extractNatives(const vmeta::VersionMeta* meta, const std::string& versionRoot, const std::string& nativesDir);

// A version id used as a folder name: no separators, no "..".
Status checkVersionID(std::string_view id);

}  // namespace kx::mine
