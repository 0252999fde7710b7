#pragma once
// Where the self-update keeps its files, and how launcher versions are
// normalised and compared.
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::launcher {

// "launcher-update" in the QA temporary folder when QA mode has one; else
// "kestrova-launcher-update" under TMPDIR ("/tmp" when empty). Not created.
std::string launcherUpdateTempDir();

// Whether path may hold the self-update's files: a directory itself (not a
// link to one), owned by the effective user, that neither group nor others
// may write to.
Status launcherUpdateDirPrivate(const std::string& path);
// Creates path with mode 0700 when missing, then applies the test above.
Status ensureLauncherUpdateDir(const std::string& path);

// Lower case, trimmed, one leading "v" removed.
std::string normalizeLauncherVersion(std::string_view v);
// Dot-separated numeric comparison; a part that is missing or not a decimal
// integer counts as 0.
bool launcherVersionIsNewer(std::string_view a, std::string_view b);

}  // namespace kx::launcher
