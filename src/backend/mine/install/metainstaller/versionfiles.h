#pragma once
// The installed version on disk in the game's own version-file shape, so
// launch can start it like any other version: a diagnostic copy of the
// merged profile, the base game version with its client jar, and the
// version file of the installed version converted from the meta format.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/install/metainstaller/records.h"
#include "backend/mine/install/vanilla/meta/version.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine::install::metainstaller {

// Two-blank indented JSON, mode 0644, through a temporary file; errors are
// ignored (the file is for diagnostics only).
template <class T>
void writeJSON(const std::string& path, const T& value);
void writeJSONText(const std::string& path, const std::string& text);

template <class T>
void writeJSON(const std::string& path, const T& value) {
  writeJSONText(path, json::MarshalIndent(value, "", "  "));
}

// "versions"/<v>/<v>.json (only when missing) and the client jar of the
// base game version, from Mojang's description of it: the one the install
// already read, or (fetched null) one read now.
Status ensureBaseMinecraftMetaOnDisk(const Context& ctx, const Client& client, std::string_view versionsDir,
                                     std::string_view mcVersion,
                                     const Result<vanilla::meta::VersionMeta>* fetched = nullptr);

// "versions"/<id>/<id>.json of the installed version; mojang is Mojang's
// description of the game version, null when it could not be read.
Status writeVersionMetaJSON(std::string_view mcVersion, std::string_view versionDir, std::string_view versionID,
                            const mergedProfile& p, const std::map<std::string, std::string>& jvmProps,
                            const vanilla::meta::VersionMeta* mojang);

// Libraries and rules as the version file holds them: trimmed, every file
// with a path, rules without features or an OS version, no SHA-256.
std::vector<vanilla::meta::Library> convertLibraries(const std::vector<vanilla::meta::Library>& libs);
std::vector<vanilla::meta::Rule> convertRules(const std::vector<vanilla::meta::Rule>& rules);

}  // namespace kx::mine::install::metainstaller
