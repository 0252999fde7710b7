#pragma once
// Whole-file helpers. Files that matter are replaced atomically: written to
// "<name>.tmp" beside the target, flushed, renamed into place, and the
// folder flushed after the rename.
//
// Also the stateless file-system helpers many areas share: joining outside
// names under a base without escaping it, creating folders while moving
// aside regular files that stand in their way, existence tests, folder
// listing and pack folder names.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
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
// Writes all of data to fd, retrying short writes; errors name path.
Status WriteAll(int fd, std::string_view data, const std::string& path);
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

// Go's os.MkdirAll: an existing folder is success; errors name the path
// that failed ("mkdir <path>: <reason>").
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// Joins a relative path under base; fails when the result would leave base.
// A relative path "." yields the base itself.
Result<std::string> SafeJoin(std::string_view base, std::string_view rel);

// Makes sure path is a folder. Regular files standing where the folder or
// one of its ancestors must be are renamed aside, never deleted.
Status EnsureDir(std::string_view path);

// Renames path to "<path>.bak-file-YYYYMMDD-HHMMSS" in local time, or the
// first free of the same followed by "-1" ... "-99". Returns the new name.
Result<std::string> RenameToBak(const std::string& path, const Clock& clock = SystemClock());

// Moves aside every regular file among the ancestors of path, then creates
// path with its missing parents.
Status RepairParentsAndRetry(std::string_view path);

// True when path can be examined (anything at all); false without error
// when it does not exist.
Result<bool> FileExists(const std::string& path);
// With a trailing "/" or "\": whether path is an existing folder; without:
// whether it exists and is not a folder.
Result<bool> PathExists(const std::string& path);
// The sub-folders of dir (not links to folders), sorted by name, each
// joined with dir.
Result<std::vector<std::string>> ListDirs(const std::string& dir);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a folder itself, not a link to one
};
// Go's os.ReadDir: the entries of dir sorted by name ("open <dir>: ..."
// on failure).
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// A pack's display name as a safe ASCII folder name of at most 80 bytes;
// may be empty, callers supply their own fallback.
std::string PackFolderSlug(std::string_view name);

// A fresh private folder (pattern followed by random characters) under
// base, or under the system's temporary directory when base is empty;
// removed with everything in it when this goes out of scope.
class TempFolder {
 public:
  static Result<TempFolder> Make(std::string_view base, std::string_view pattern);
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace kx
