#pragma once
// The self-update's side of release signatures: an artifact record fed to
// the signature check, with the QA test key when QA mode gives one.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "update_check.h"

namespace kx::launcher {

// KESTROVA_QA_RELEASE_PUBKEY, trimmed, in QA mode when not empty.
std::vector<std::string> launcherReleaseExtraKeys();

Status verifyLauncherPackageSignature(std::string_view version, const launcherArtifactRecord& a);

}  // namespace kx::launcher
