#pragma once
// The game's command line from its description: the JVM arguments, the
// game arguments and the Forge options an old description hides in its one
// argument text, each with the launch's own values put in for the
// description's placeholders.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/launch_identity.h"
#include "backend/mine/versionmeta.h"

namespace kx::mine {

using Replacer = std::function<std::string(std::string_view)>;

// Replaces every occurrence of the 24 known placeholders in one pass;
// anything else, other placeholders included, stays as it is.
Replacer placeholderReplacerValues(const vmeta::VersionMeta* meta, const std::string& versionRoot,
                                   const std::string& versionID, const std::string& nativesDir,
                                   const std::string& classpath, const LaunchIdentity& identity);

std::vector<std::string> buildModernArgs(const std::vector<vmeta::ArgumentEntry>& entries, const Replacer& r);
std::vector<std::string> buildLegacyGameArgs(const vmeta::VersionMeta& meta, const Replacer& r);
std::vector<std::string> buildJVMArgs(const vmeta::VersionMeta& meta, const Replacer& r);
std::vector<std::string> buildGameArgs(const vmeta::VersionMeta* meta, const Replacer& r);
std::vector<std::string> extractForgeExtrasFromLegacyGameArgs(const vmeta::VersionMeta& meta, const Replacer& r);
bool hasAnyPrefix(const std::vector<std::string>& args, std::string_view prefix);

// What the launch adds around the description's own arguments.
struct LaunchArgsInput {
  const vmeta::VersionMeta* meta = nullptr;
  std::string versionRoot;
  std::string versionID;
  std::string nativesDir;
  std::string classpath;
  LaunchIdentity identity;
  // The pack's recommended memory (0: no pack or none asked) and the
  // setting's default (0: none), in MB.
  std::int64_t packMemoryMB = 0;
  std::int64_t defaultMemoryMB = 0;
  // The player's own JVM options: after the version's, so they win where
  // the JVM takes the last of an option; their "-Xmx" replaces the memory
  // option.
  std::vector<std::string> extraJVMArgs;
  std::string host;
  std::int64_t port = 0;
  std::string worldName;
};

struct LaunchArgs {
  std::vector<std::string> jvm;   // everything before the main class
  std::string mainClass;
  std::vector<std::string> game;
  std::vector<std::string> all() const;
};
// Fails with "mainClass is empty in meta for %s" when the description
// gives no main class and no old-style fallback applies.
Result<LaunchArgs> assembleLaunchArgs(const LaunchArgsInput& in);

}  // namespace kx::mine
