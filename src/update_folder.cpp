#include "update_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::launcher {

std::string launcherUpdateTempDir() {
  if (std::string qa = config::QATempDir(); !qa.empty()) return JoinPath({qa, "launcher-update"});
  const char* tmp = std::getenv("TMPDIR");
  return JoinPath({tmp && *tmp ? tmp : "/tmp", "kestrova-launcher-update"});
}

Status launcherUpdateDirPrivate(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return Fail(Sprintf("update folder %s is a symbolic link", path));
  if (!S_ISDIR(st.st_mode)) return Fail(Sprintf("update folder %s is not a directory", path));
  if (st.st_uid != ::geteuid())
    return Fail(Sprintf("update folder %s belongs to uid %d, not to uid %d", path, st.st_uid, ::geteuid()));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return Fail(Sprintf("update folder %s may be written by others (mode %04o)", path, st.st_mode & 07777));
  return Ok();
}

Status ensureLauncherUpdateDir(const std::string& path) {
  // mkdir, not MkdirAll: the folder itself must be made 0700, and a link
  // standing in its place must fail the test below rather than be followed.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(PathError("lstat", path, errno));
    KX_CHECK(MkdirAll(std::string(DirName(path)), 0755));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  }
  return launcherUpdateDirPrivate(path);
}

std::string normalizeLauncherVersion(std::string_view v) {
  std::string s = strings::TrimSpace(strings::ToLower(v));
  if (s.starts_with('v')) s.erase(0, 1);
  return s;
}

namespace {

// strconv.Atoi of the trimmed part; 0 when it is not a decimal integer.
std::int64_t versionPart(std::string_view part) {
  std::string_view t = strings::TrimSpaceView(part);
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) return 0;
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return n;
}

}  // namespace

bool launcherVersionIsNewer(std::string_view a, std::string_view b) {
  const auto pa = strings::Split(normalizeLauncherVersion(a), ".");
  const auto pb = strings::Split(normalizeLauncherVersion(b), ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace kx::launcher
