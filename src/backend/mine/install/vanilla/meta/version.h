#pragma once
// The records of Mojang's version catalog and of one version's description.
// Version files on disk use the same shape; they are always written from
// these records (two-space indentation, a final line feed), never copied
// from the server, so keys these records do not hold are dropped.
//
// This is the one model of a version file: the vanilla check, the loader
// installer (whose metadata files carry the same library, rule, asset index
// and logging records) and launch all read and write these types, and judge
// rules with the one check below.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kx::mine::install::vanilla::meta {

// A point in time that reads loosely (several layouts, empty and null as
// the zero time) and writes strictly (RFC 3339, whole seconds, null for the
// zero time). The offset it was read with is kept for writing.
struct FlexTime {
  std::chrono::system_clock::time_point time{};
  int offsetSeconds = 0;  // east of UTC
  bool set = false;       // false: the zero time

  bool IsZero() const { return !set; }
  bool operator==(const FlexTime&) const = default;
};
Result<FlexTime> ParseFlexTime(std::string_view text);
// RFC 3339 with whole seconds in the kept offset ("Z" for UTC); "" for zero.
std::string FormatFlexTime(const FlexTime& t);

// A list of texts read from a JSON string or an array of strings.
class StringOrSlice : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  StringOrSlice() = default;
  StringOrSlice(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}
};

struct RuleOS {
  std::string name;
  std::string version;
  std::string arch;
  bool operator==(const RuleOS&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &RuleOS::name, omitempty), field("version", &RuleOS::version, omitempty),
                  field("arch", &RuleOS::arch, omitempty));
  }
};

struct Rule {
  std::string action;
  std::optional<RuleOS> os;
  std::map<std::string, bool> features;
  bool operator==(const Rule&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("action", &Rule::action), field("os", &Rule::os, omitempty),
                  field("features", &Rule::features, omitempty));
  }
};

// One game or JVM argument: a plain string in the file, or {rules, value}.
struct ArgumentEntry {
  std::vector<Rule> rules;
  StringOrSlice value;
  bool operator==(const ArgumentEntry&) const = default;
};

struct Arguments {
  std::vector<ArgumentEntry> game;
  std::vector<ArgumentEntry> jvm;
  bool operator==(const Arguments&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("game", &Arguments::game), field("jvm", &Arguments::jvm));
  }
};

struct AssetIndex {
  std::string id;
  std::string sha1;
  std::int64_t size = 0;
  std::int64_t totalSize = 0;
  std::string url;
  bool operator==(const AssetIndex&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &AssetIndex::id), field("sha1", &AssetIndex::sha1), field("size", &AssetIndex::size),
                  field("totalSize", &AssetIndex::totalSize, omitempty), field("url", &AssetIndex::url));
  }
};

struct Download {
  std::string sha1;
  std::int64_t size = 0;
  std::string url;
  bool operator==(const Download&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("sha1", &Download::sha1), field("size", &Download::size), field("url", &Download::url));
  }
};

// One downloadable file of a library. Loader metadata may give a SHA-256
// as well; the game's own files never do, so it is written only when set.
struct LibraryDownload {
  std::string path;
  std::string sha1;
  std::string sha256;
  std::int64_t size = 0;
  std::string url;
  bool operator==(const LibraryDownload&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("path", &LibraryDownload::path), field("sha1", &LibraryDownload::sha1),
                  field("sha256", &LibraryDownload::sha256, omitempty), field("size", &LibraryDownload::size),
                  field("url", &LibraryDownload::url));
  }
};

struct LibraryDownloads {
  std::optional<LibraryDownload> artifact;
  // nullopt: the key is absent; an empty map: present but empty.
  std::optional<std::map<std::string, LibraryDownload>> classifiers;
  bool operator==(const LibraryDownloads&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("artifact", &LibraryDownloads::artifact, omitempty),
                  field("classifiers", &LibraryDownloads::classifiers, omitempty));
  }
};

struct LibraryExtract {
  std::vector<std::string> exclude;
  bool operator==(const LibraryExtract&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("exclude", &LibraryExtract::exclude, omitempty));
  }
};

struct Library {
  std::string name;
  std::optional<LibraryDownloads> downloads;
  std::map<std::string, std::string> natives;
  std::optional<LibraryExtract> extract;
  std::vector<Rule> rules;
  std::string url;
  bool operator==(const Library&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &Library::name), field("downloads", &Library::downloads, omitempty),
                  field("natives", &Library::natives, omitempty), field("extract", &Library::extract, omitempty),
                  field("rules", &Library::rules, omitempty), field("url", &Library::url, omitempty));
  }
};

struct LoggingFile {
  std::string id;
  std::string sha1;
  std::int64_t size = 0;
  std::string url;
  bool operator==(const LoggingFile&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &LoggingFile::id), field("sha1", &LoggingFile::sha1), field("size", &LoggingFile::size),
                  field("url", &LoggingFile::url));
  }
};

struct LoggingClient {
  std::string argument;
  LoggingFile file;
  std::string type;
  bool operator==(const LoggingClient&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("argument", &LoggingClient::argument), field("file", &LoggingClient::file),
                  field("type", &LoggingClient::type));
  }
};

// Written as {"client": ...}. Loader metadata files carry the client record
// itself under "logging" (argument, file and type at the top), so both
// shapes are read.
struct Logging {
  std::optional<LoggingClient> client;
  bool operator==(const Logging&) const = default;
};

struct JavaVersion {
  std::string component;
  std::int64_t majorVersion = 0;
  bool operator==(const JavaVersion&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("component", &JavaVersion::component), field("majorVersion", &JavaVersion::majorVersion));
  }
};

// A game version's description (the version JSON).
struct VersionMeta {
  std::string id;
  std::string type;
  FlexTime time;
  FlexTime releaseTime;
  std::string mainClass;
  std::string assets;
  std::int64_t minimumLauncherVersion = 0;
  std::int64_t complianceLevel = 0;
  std::string inheritsFrom;
  std::string jar;
  std::string minecraftArguments;
  std::optional<Arguments> arguments;
  AssetIndex assetIndex;
  std::map<std::string, Download> downloads;
  std::vector<Library> libraries;
  std::optional<Logging> logging;
  std::optional<JavaVersion> javaVersion;

  bool operator==(const VersionMeta&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &VersionMeta::id), field("type", &VersionMeta::type), field("time", &VersionMeta::time),
                  field("releaseTime", &VersionMeta::releaseTime), field("mainClass", &VersionMeta::mainClass),
                  field("assets", &VersionMeta::assets),
                  field("minimumLauncherVersion", &VersionMeta::minimumLauncherVersion, omitempty),
                  field("complianceLevel", &VersionMeta::complianceLevel, omitempty),
                  field("inheritsFrom", &VersionMeta::inheritsFrom, omitempty),
                  field("jar", &VersionMeta::jar, omitempty),
                  field("minecraftArguments", &VersionMeta::minecraftArguments, omitempty),
                  field("arguments", &VersionMeta::arguments, omitempty),
                  field("assetIndex", &VersionMeta::assetIndex), field("downloads", &VersionMeta::downloads),
                  field("libraries", &VersionMeta::libraries), field("logging", &VersionMeta::logging, omitempty),
                  field("javaVersion", &VersionMeta::javaVersion, omitempty));
  }
};

// The version JSON as written to disk: two-space indentation and a final
// line feed.
std::string EncodeVersionFile(const VersionMeta& m);

// Whether a rule applies on this system: Linux on 64-bit x86 with no
// optional features. An os block must name linux (or nothing) and must not
// ask for x86; a rule that asks for any feature never applies.
bool ruleMatches(const Rule& r);
// Whether a library or argument with these rules applies here: no rules
// allow; otherwise the last rule that applies decides, by whether its action
// is "allow" in any case; when none applies, not allowed.
bool allowedByRules(const std::vector<Rule>& rules);

// One object of an asset index.
struct AssetObject {
  std::string hash;
  std::int64_t size = 0;
  bool operator==(const AssetObject&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("hash", &AssetObject::hash), field("size", &AssetObject::size));
  }
};

// An asset index file: objects by name (a "/"-separated path), and whether
// old versions want them laid out under those names as well.
struct AssetIndexFile {
  std::map<std::string, AssetObject> objects;
  bool mapToResources = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("objects", &AssetIndexFile::objects),
                  field("map_to_resources", &AssetIndexFile::mapToResources));
  }
};

struct ManifestLatest {
  std::string release;
  std::string snapshot;
  bool operator==(const ManifestLatest&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("release", &ManifestLatest::release), field("snapshot", &ManifestLatest::snapshot));
  }
};

// One catalog entry. Its time stamps must be strict RFC 3339.
struct VersionRef {
  std::string id;
  std::string type;
  std::string url;
  std::chrono::system_clock::time_point time{};
  std::chrono::system_clock::time_point releaseTime{};
  std::string sha1;
  std::int64_t complianceLevel = 0;
  bool operator==(const VersionRef&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &VersionRef::id), field("type", &VersionRef::type), field("url", &VersionRef::url),
                  field("time", &VersionRef::time), field("releaseTime", &VersionRef::releaseTime),
                  field("sha1", &VersionRef::sha1, omitempty),
                  field("complianceLevel", &VersionRef::complianceLevel, omitempty));
  }
};

struct VersionManifest {
  ManifestLatest latest;
  std::vector<VersionRef> versions;  // in the server's order

  // The entry named id (trimmed, exact case), else the first entry named by
  // one of the id's other candidate forms; nullopt when none.
  std::optional<VersionRef> FindByID(std::string_view id) const;

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("latest", &VersionManifest::latest), field("versions", &VersionManifest::versions));
  }
};

}  // namespace kx::mine::install::vanilla::meta

namespace kx::json {

template <>
struct Codec<mine::install::vanilla::meta::FlexTime> {
  static void Encode(Writer& w, const mine::install::vanilla::meta::FlexTime& v);
  static Status Decode(Reader& r, mine::install::vanilla::meta::FlexTime& v);
  static bool IsEmpty(const mine::install::vanilla::meta::FlexTime&) { return false; }
};

template <>
struct Codec<mine::install::vanilla::meta::StringOrSlice> {
  static void Encode(Writer& w, const mine::install::vanilla::meta::StringOrSlice& v);
  static Status Decode(Reader& r, mine::install::vanilla::meta::StringOrSlice& v);
  static bool IsEmpty(const mine::install::vanilla::meta::StringOrSlice& v) { return v.empty(); }
};

template <>
struct Codec<mine::install::vanilla::meta::Logging> {
  static void Encode(Writer& w, const mine::install::vanilla::meta::Logging& v);
  static Status Decode(Reader& r, mine::install::vanilla::meta::Logging& v);
  static bool IsEmpty(const mine::install::vanilla::meta::Logging&) { return false; }
};

template <>
struct Codec<mine::install::vanilla::meta::ArgumentEntry> {
  static void Encode(Writer& w, const mine::install::vanilla::meta::ArgumentEntry& v);
  static Status Decode(Reader& r, mine::install::vanilla::meta::ArgumentEntry& v);
  static bool IsEmpty(const mine::install::vanilla::meta::ArgumentEntry&) { return false; }
};

}  // namespace kx::json
