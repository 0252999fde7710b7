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

#include "core/json.h"

namespace kx::mine::install::metainstaller {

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

struct Artifact {
  std::string Path;
  std::string URL;
  std::string Sha1;
  std::string Sha256;
  std::int64_t Size = 0;

  bool operator==(const Artifact&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("path", &Artifact::Path, omitempty), field("url", &Artifact::URL, omitempty),
                  field("sha1", &Artifact::Sha1, omitempty), field("sha256", &Artifact::Sha256, omitempty),
                  field("size", &Artifact::Size, omitempty));
  }
};

struct LibraryDownloads {
  std::optional<metainstaller::Artifact> Artifact;
  std::map<std::string, metainstaller::Artifact> Classifiers;

  bool operator==(const LibraryDownloads&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("artifact", &LibraryDownloads::Artifact, omitempty),
                  field("classifiers", &LibraryDownloads::Classifiers, omitempty));
  }
};

struct RuleOS {
  std::string Name;
  std::string Arch;

  bool operator==(const RuleOS&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &RuleOS::Name, omitempty), field("arch", &RuleOS::Arch, omitempty));
  }
};

struct Rule {
  std::string Action;
  std::optional<RuleOS> OS;
  std::map<std::string, bool> Features;

  bool operator==(const Rule&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("action", &Rule::Action), field("os", &Rule::OS, omitempty),
                  field("features", &Rule::Features, omitempty));
  }
};

struct Extract {
  std::vector<std::string> Exclude;

  bool operator==(const Extract&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("exclude", &Extract::Exclude, omitempty));
  }
};

struct Library {
  std::string Name;
  std::string URL;
  std::optional<LibraryDownloads> Downloads;
  std::vector<Rule> Rules;
  std::map<std::string, std::string> Natives;
  std::optional<metainstaller::Extract> Extract;

  bool operator==(const Library&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &Library::Name), field("url", &Library::URL, omitempty),
                  field("downloads", &Library::Downloads, omitempty), field("rules", &Library::Rules, omitempty),
                  field("natives", &Library::Natives, omitempty), field("extract", &Library::Extract, omitempty));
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
  metainstaller::Artifact Artifact;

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

struct AssetIndex {
  std::string ID;
  std::string Sha1;
  std::int64_t Size = 0;
  std::int64_t TotalSize = 0;
  std::string URL;

  bool operator==(const AssetIndex&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &AssetIndex::ID), field("sha1", &AssetIndex::Sha1), field("size", &AssetIndex::Size),
                  field("totalSize", &AssetIndex::TotalSize), field("url", &AssetIndex::URL));
  }
};

struct LogFile {
  std::string ID;
  std::string Sha1;
  std::int64_t Size = 0;
  std::string URL;

  bool operator==(const LogFile&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &LogFile::ID), field("sha1", &LogFile::Sha1), field("size", &LogFile::Size),
                  field("url", &LogFile::URL));
  }
};

struct LogClient {
  std::string Argument;
  LogFile File;
  std::string Type;

  bool operator==(const LogClient&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("argument", &LogClient::Argument), field("file", &LogClient::File),
                  field("type", &LogClient::Type));
  }
};

// Written as {"client": ...}. Published component files carry the client
// record itself under "logging" (argument, file and type at the top), so
// both shapes are read.
struct Logging {
  std::optional<LogClient> Client;

  bool operator==(const Logging&) const = default;
};

namespace detail {
struct LoggingWire {
  std::optional<LogClient> Client;
  std::optional<std::string> Argument;
  std::optional<LogFile> File;
  std::optional<std::string> Type;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("client", &LoggingWire::Client, omitempty), field("argument", &LoggingWire::Argument, omitempty),
                  field("file", &LoggingWire::File, omitempty), field("type", &LoggingWire::Type, omitempty));
  }
};
}  // namespace detail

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
  std::optional<metainstaller::AssetIndex> AssetIndex;
  std::optional<metainstaller::Logging> Logging;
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
  std::optional<metainstaller::AssetIndex> AssetIndex;
  std::optional<metainstaller::Logging> Logging;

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

namespace kx::json {

template <>
struct Codec<mine::install::metainstaller::Logging> {
  using L = mine::install::metainstaller::Logging;
  static void Encode(Writer& w, const L& v) {
    mine::install::metainstaller::detail::LoggingWire wire;
    wire.Client = v.Client;
    json::Encode(w, wire);
  }
  static Status Decode(Reader& r, L& v) {
    mine::install::metainstaller::detail::LoggingWire wire;
    if (v.Client) wire.Client = v.Client;
    KX_CHECK(json::Decode(r, wire));
    if (wire.Client) {
      v.Client = std::move(wire.Client);
    } else if (wire.Argument || wire.File || wire.Type) {
      v.Client = mine::install::metainstaller::LogClient{wire.Argument.value_or(""), wire.File.value_or(mine::install::metainstaller::LogFile{}),
                                                         wire.Type.value_or("")};
    }
    return Ok();
  }
  static bool IsEmpty(const L&) { return false; }
};

}  // namespace kx::json
