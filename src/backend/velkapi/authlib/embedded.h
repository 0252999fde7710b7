#pragma once
// The authlib-injector agent the executable carries, and the description of
// any agent jar: its manifest version, size and SHA-256.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::authlib {

struct Info {
  std::string Version;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Source;  // "embedded", "server" or "cached"

  bool operator==(const Info&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using I = Info;
    return fields(field("version", &I::Version), field("size", &I::Size), field("sha256", &I::SHA256),
                  field("source", &I::Source, omitempty));
  }
};

// The carried jar's bytes.
std::string_view EmbeddedJar();
// The carried jar's description, computed on first use; its version comes
// from its own manifest.
Info EmbeddedInfo();
// Replaces the carried bytes and forgets the computed description; returns
// the bytes before. Tests stand in jars of other versions here; an empty
// view restores the built-in jar.
std::string_view SetEmbeddedJar(std::string_view bytes);

// Describes a jar on disk; Source is "cached". Fails with "authlib.jar:
// пустой файл" for a folder or an empty file and with "authlib.jar: нет
// Implementation-Version в манифесте (не authlib-injector?)" for a jar
// whose manifest names no version.
Result<Info> InspectJar(std::string_view path);

// "Implementation-Version" of the archive's META-INF/MANIFEST.MF, trimmed;
// empty for anything that is not a zip holding such a line. Continuation
// lines are not joined.
std::string ManifestVersion(std::string_view zipBytes);

// -1 when a is older than b, 0 when equal, 1 when newer: numeric segments
// compare as numbers (an empty one is 0), others as bytes.
int CompareVersions(std::string_view a, std::string_view b);

// Lower-case hex SHA-256.
std::string sha256Hex(std::string_view data);

}  // namespace kx::velkapi::authlib
