#pragma once
// Fetching Mojang's version catalog (three sources, a retry rule and an
// on-disk cache of the last good reply) and one version's description.
#include <chrono>
#include <string>
#include <string_view>

#include "backend/mine/install/vanilla/meta/version.h"
#include "core/context.h"
#include "platform/http/client.h"

namespace kx::mine::install::vanilla::meta {

// Mojang's hosts; tests point them at loopback fakes.
inline constexpr std::string_view kPistonMetaBase = "https://piston-meta.mojang.com";
inline constexpr std::string_view kLauncherMetaBase = "https://launchermeta.mojang.com";

struct Options {
  // Mojang's version-manifest host and its older launcher-meta host.
  std::string pistonMetaBase{kPistonMetaBase};
  std::string launcherMetaBase{kLauncherMetaBase};
  // The manifest cache; empty: cache/mojang/version_manifest.json under the
  // default game root.
  std::string cachePath;
  // Time-out of the client made when the caller passes none.
  std::chrono::nanoseconds clientTimeout = std::chrono::seconds(25);
};

// Tries the sources in order, stores the winning reply in the cache, and
// falls back to the cache when no source answers.
Result<VersionManifest> FetchVersionList(const Context& ctx, const http::Client* client,
                                         const Options& opts = {});
// The description an entry points at, checked against the entry's sha1
// when the entry gives one.
Result<VersionMeta> FetchVersionMeta(const Context& ctx, const http::Client* client, const VersionRef& ref,
                                     const Options& opts = {});
// Manifest, look-up, then the description.
Result<VersionMeta> FetchVersionMetaByID(const Context& ctx, const http::Client* client, std::string_view id,
                                         const Options& opts = {});

// The cache file used when opts.cachePath is empty ("" when the default game
// root cannot be worked out).
std::string DefaultManifestCachePath();

}  // namespace kx::mine::install::vanilla::meta
