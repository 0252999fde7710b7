#pragma once
// The records of the loader metadata format: one index per component
// listing its versions, and one file per component version with its
// libraries, main class, arguments and requirements on other components.
// Also the merge of all components of one install, which every later step
// of the install reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/mine/install/vanilla/meta/version.h"
#include "core/json.h"

namespace kx::mine::install::metainstaller {

// Libraries, rules, the asset index and logging are the version file's own
// records: a loader's files describe them in the same shape.
using vanilla::meta::AssetIndex;
using vanilla::meta::Library;
using vanilla::meta::LibraryDownload;
using vanilla::meta::LibraryDownloads;
using vanilla::meta::LibraryExtract;
using vanilla::meta::Logging;
using vanilla::meta::LoggingClient;
using vanilla::meta::LoggingFile;
using vanilla::meta::Rule;
using vanilla::meta::RuleOS;

struct Requirement {
  std::string UID;
  std::string Equals;
  std::string Suggests;

  bool operator==(const Requirement&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("uid", &Requirement::UID), field("equals", &Requirement::Equals, omitempty),
                  field("suggests", &Requirement::Suggests, omitempty));
  }
};

// One entry of a component index. Recommended and Sha256 are read and
// never consulted.
struct ComponentIndexVersion {
  bool Recommended = false;
  std::string ReleaseTime;
  std::vector<Requirement> Requires;
  std::string Sha256;
  std::string Version;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("recommended", &ComponentIndexVersion::Recommended),
                  field("releaseTime", &ComponentIndexVersion::ReleaseTime),
                  field("requires", &ComponentIndexVersion::Requires, nullempty),
                  field("sha256", &ComponentIndexVersion::Sha256), field("version", &ComponentIndexVersion::Version));
  }
};

// "<uid>/index.json".
struct ComponentIndex {
  int FormatVersion = 0;
  std::string Name;
  std::string UID;
  std::vector<ComponentIndexVersion> Versions;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("formatVersion", &ComponentIndex::FormatVersion), field("name", &ComponentIndex::Name),
                  field("uid", &ComponentIndex::UID), field("versions", &ComponentIndex::Versions, nullempty));
  }
};

struct MavenFile {
  std::string Name;
  std::string URL;
  std::optional<LibraryDownloads> Downloads;

  bool operator==(const MavenFile&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &MavenFile::Name), field("url", &MavenFile::URL, omitempty),
                  field("downloads", &MavenFile::Downloads, omitempty));
  }
};

struct MainJarDownloads {
  LibraryDownload Artifact;

  bool operator==(const MainJarDownloads&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("artifact", &MainJarDownloads::Artifact));
  }
};

struct MainJar {
  std::string Name;
  MainJarDownloads Downloads;

  bool operator==(const MainJar&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &MainJar::Name), field("downloads", &MainJar::Downloads));
  }
};

// "<uid>/<version>.json".
struct ComponentVersion {
  int FormatVersion = 0;
  std::string Name;
  std::string UID;
  std::string Version;
  int Order = 0;
  std::string ReleaseTime;
  std::vector<Requirement> Requires;
  std::vector<Library> Libraries;
  std::vector<MavenFile> MavenFiles;
  std::string MainClass;
  std::string MinecraftArguments;
  std::optional<metainstaller::MainJar> MainJar;
  std::optional<vanilla::meta::AssetIndex> AssetIndex;
  std::optional<vanilla::meta::Logging> Logging;
  std::vector<int> CompatibleJavaMajors;
  std::vector<std::string> Traits;
  std::vector<std::string> PlusTraits;
  std::vector<std::string> MinusTraits;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("formatVersion", &ComponentVersion::FormatVersion), field("name", &ComponentVersion::Name),
                  field("uid", &ComponentVersion::UID), field("version", &ComponentVersion::Version),
                  field("order", &ComponentVersion::Order), field("releaseTime", &ComponentVersion::ReleaseTime),
                  field("requires", &ComponentVersion::Requires, omitempty),
                  field("libraries", &ComponentVersion::Libraries, omitempty),
                  field("mavenFiles", &ComponentVersion::MavenFiles, omitempty),
                  field("mainClass", &ComponentVersion::MainClass, omitempty),
                  field("minecraftArguments", &ComponentVersion::MinecraftArguments, omitempty),
                  field("mainJar", &ComponentVersion::MainJar, omitempty),
                  field("assetIndex", &ComponentVersion::AssetIndex, omitempty),
                  field("logging", &ComponentVersion::Logging, omitempty),
                  field("compatibleJavaMajors", &ComponentVersion::CompatibleJavaMajors, omitempty),
                  field("traits", &ComponentVersion::Traits, omitempty),
                  field("+traits", &ComponentVersion::PlusTraits, omitempty),
                  field("-traits", &ComponentVersion::MinusTraits, omitempty));
  }
};

// The merge of every resolved component of one install. Written for
// diagnostics under the Go field names; nothing reads it back.
struct mergedProfile {
  std::string MainClass;
  std::string MinecraftArguments;
  std::vector<int> CompatibleJavaMajors;
  std::vector<std::string> Traits;  // sorted, no repeats
  std::vector<Library> Libraries;
  std::vector<MavenFile> MavenFiles;
  std::optional<metainstaller::MainJar> MainJar;
  std::optional<vanilla::meta::AssetIndex> AssetIndex;
  std::optional<vanilla::meta::Logging> Logging;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("MainClass", &mergedProfile::MainClass),
                  field("MinecraftArguments", &mergedProfile::MinecraftArguments),
                  field("CompatibleJavaMajors", &mergedProfile::CompatibleJavaMajors, nullempty),
                  field("Traits", &mergedProfile::Traits, nullempty),
                  field("Libraries", &mergedProfile::Libraries, nullempty),
                  field("MavenFiles", &mergedProfile::MavenFiles, nullempty),
                  field("MainJar", &mergedProfile::MainJar), field("AssetIndex", &mergedProfile::AssetIndex),
                  field("Logging", &mergedProfile::Logging));
  }
};

}  // namespace kx::mine::install::metainstaller
