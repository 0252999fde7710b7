#pragma once
// What a version needs on disk, worked out from its description alone:
// which libraries the rules allow on this system, where each library, native
// jar, client jar, asset index and logging file lives and where it comes
// from, and how a loader profile merges with the version it extends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/install/vanilla/meta/version.h"

namespace kx::mine::install::vanilla {

// Mojang's and the public repositories; tests point them at loopback fakes.
inline constexpr std::string_view kMojangLibrariesBase = "https://libraries.minecraft.net/";
inline constexpr std::string_view kForgeMavenBase = "https://maven.minecraftforge.net/";
inline constexpr std::string_view kMavenCentralBase = "https://repo1.maven.org/maven2/";
inline constexpr std::string_view kAssetObjectsBase = "https://resources.download.minecraft.net";

struct Hosts {
  std::string mojangLibraries{kMojangLibrariesBase};
  std::string forgeMaven{kForgeMavenBase};
  std::string mavenCentral{kMavenCentralBase};
  // Asset objects are fetched from <base>/<hh>/<hash>.
  std::string assetObjects{kAssetObjectsBase};
};

enum class FileKind { ClientJar, AssetIndex, LogConfig, Library, Native };

// One file a version needs: where it goes, where it comes from, and what
// it must hash to ("sha1" with a digest, or no digest at all).
struct FileCheck {
  FileKind kind = FileKind::Library;
  std::string Path;
  std::string URL;
  std::string HashType;
  std::string Hash;
  std::int64_t Size = 0;
  // The version the file belongs to (the parent's id for the parent's jar).
  std::string Version;
};

// "group/artifact/version/artifact-version[-classifier].ext" of a Maven
// coordinate "group:artifact:version[:classifier][@ext]"; nullopt when the
// coordinate has no group, artifact or version.
std::optional<std::string> MavenPath(std::string_view coordinate);
// Appends ":classifier" unless the name (before '@') already has four parts.
std::string AddClassifier(std::string_view name, std::string_view classifier);
// "group:artifact" of a library name, which a child's library shares with
// the parent library it replaces.
std::optional<std::string> LibraryKey(std::string_view name);
// The library's own url, else the repository its group lives in; always
// ends with "/".
std::string RepositoryBase(const meta::Library& lib, const Hosts& hosts);

// The child's values win; lists of arguments are joined parent first and
// libraries child first, dropping parent libraries the child replaces.
meta::VersionMeta MergeVersions(const meta::VersionMeta& parent, const meta::VersionMeta& child);

// The asset index id: assetIndex.id, else assets (both trimmed).
std::string AssetIndexID(const meta::VersionMeta& m);

// The version's parent: the trimmed jar, else the trimmed inheritsFrom.
std::string ParentID(const meta::VersionMeta& m);

// Every file of the description under root R, in order: the client jar
// (when asked, as R/versions/<jarVersion>/<jarVersion>.jar), the asset
// index, the logging configuration, then each allowed library's main
// artifact followed by its native jar. Files whose paths would leave their
// folder are left out, and a file listed twice appears once.
std::vector<FileCheck> PlanFiles(const meta::VersionMeta& m, const std::string& root, bool includeClientJar,
                                 const std::string& jarVersion, const Hosts& hosts);

}  // namespace kx::mine::install::vanilla
