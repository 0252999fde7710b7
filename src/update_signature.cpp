/*
 * Feeds an artifact record and any QA key to the release signature check.
 */
#include "update_signature.h"

#include <cstdlib>

#include "backend/addons/config/dirs.h"
#include "core/strings.h"
#include "internal/releasesig/releasesig.h"

namespace kx::launcher {

std::vector<std::string> launcherReleaseExtraKeys() {
  // Outside QA mode the environment variable is not even read.
  if (!config::QAEnabled()) return {};
  const char* v = std::getenv("KESTROVA_QA_RELEASE_PUBKEY");
  std::string key = strings::TrimSpace(v ? v : "");
  if (key.empty()) return {};
  return {std::move(key)};
}

Status verifyLauncherPackageSignature(std::string_view version, const launcherArtifactRecord& a) {
  std::string platform = strings::TrimSpace(a.platform);
  // A record that names no platform is checked as one for this launcher's platform.
  if (platform.empty()) platform = kLauncherPlatform;
  return releasesig::Verify(version, platform, artifactKind(a), strings::TrimSpace(a.sha256), a.size, a.signature,
                            launcherReleaseExtraKeys());
}

}  // namespace kx::launcher
