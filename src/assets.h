#pragma once
// The web front end carried inside the executable: every file of
// "frontend/dist" as it was when the executable was built.
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/webview/assets.h"

namespace kx::launcher {

struct EmbeddedFile {
  std::string_view path;  // relative to frontend/dist, "/"-separated
  std::string_view data;  // followed by a NUL byte that is not part of it
};

// Every embedded file, sorted by path.
const std::vector<EmbeddedFile>& AllAssets();
// The file at path ("index.html"; leading "/" are ignored), or nullptr.
const EmbeddedFile* FindAsset(std::string_view path);
// The front end's file tree; an error when the build carried none.
Status OpenFrontendFS();
// The embedded files as the web view's asset source.
std::shared_ptr<const webview::AssetSource> FrontendFiles();

}  // namespace kx::launcher
