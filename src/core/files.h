#pragma once
// Whole-file helpers. Files that matter are replaced atomically: written to
// "<name>.tmp" beside the target, flushed, renamed into place, and the
// folder flushed after the rename.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace kx {

struct WriteOptions {
  mode_t mode = 0644;
  // Temporary name; empty means "<target>.tmp".
  std::string tmpPath;
  bool sync = true;
};

Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});
Result<std::string> ReadFile(const std::string& path);
// Plain (non-atomic) write with the given mode, as os.WriteFile.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// "open <path>: no such file or directory" in Go's *PathError form.
Error PathError(std::string_view op, std::string_view path, int err);
// Go's *LinkError: "symlink <old> <new>: <errno text>".
Error LinkError(std::string_view op, std::string_view oldname, std::string_view newname, int err);
// strerror in Go's lower-case form.
std::string ErrnoText(int err);
// The errno an error of PathError/LinkError carries, or 0.
int ErrnoOf(const Error& err);
// True when err (or its chain) came from a missing file (ENOENT).
bool IsNotExist(const Error& err);

}  // namespace kx
