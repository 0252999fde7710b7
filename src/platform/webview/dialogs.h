#pragma once
// Native file dialogs over a window. Each call blocks its caller (a bound
// method's task, never the GTK thread) until the user answers; a cancelled
// dialog answers an empty path (or list).
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/webview/window.h"

namespace kx::webview {

struct FileFilter {
  std::string displayName;  // "Images"
  std::string pattern;      // "*.jpg;*.jpeg;*.png"
};

struct DialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
};

Result<std::string> OpenFileDialog(Window& parent, const DialogOptions& opts);
Result<std::vector<std::string>> OpenMultipleFilesDialog(Window& parent, const DialogOptions& opts);
Result<std::string> OpenDirectoryDialog(Window& parent, const DialogOptions& opts);
// Asks before overwriting an existing file.
Result<std::string> SaveFileDialog(Window& parent, const DialogOptions& opts);

}  // namespace kx::webview
