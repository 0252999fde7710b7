#pragma once
// Two small recognisers: the version of a mod read from its jar (or
// guessed from its file name), and the cleaning of whatever arrives as a
// mod loader version down to one version token.
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::mine::modload {

// An archive entry larger than this is never read.
inline constexpr std::int64_t kJarEntryLimit = 4 << 20;

// The mod's version from the loader metadata inside its jar, "" when none
// can be read.
std::string ModVersionFromJarFile(const std::string& path);
// The last version-like token of the file name that does not name the
// game version, "" when none.
std::string modVersionFromFileName(std::string_view fileName, std::string_view gameVersion);
// Whether the text is a build-time placeholder left unexpanded ("${version}",
// "$version", "@PACK_VERSION@") rather than a version.
bool IsBuildPlaceholder(std::string_view v);
// Trimmed; "" when blank, a build placeholder or longer than 64 bytes.
std::string sanitizeModVersion(std::string_view v);
std::string modsTomlVersion(std::string_view text);
std::string manifestImplementationVersion(std::string_view text);
std::string mcmodInfoVersion(std::string_view bytes);

// One version token out of a loader version as records, imports and the
// page send it (JSON fragments, hash or URL tails, a loader name first).
std::string NormalizeModloaderVersion(std::string_view v);

}  // namespace kx::mine::modload
