/*
 * Works out which folder beneath a game root holds "versions" and lists the versions installed
 * there. The listing passes the configured game directory through the root resolver first, so both
 * agree on where versions live. Nothing is written or remembered: each call looks at the disk
 * again.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/vanilla/internal.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::install::vanilla {
namespace {

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace detail {

downloader::Manager& ManagerOf(const Options& opts) { return *opts.manager; }

}  // namespace detail

// For /games/Kestrova the name matches after lowercasing, so the result is /games/Kestrova/vanilla
// even before that folder exists, unless only /games/Kestrova/versions is there, which then gives
// /games/Kestrova.
Result<std::string> ResolveVanillaRoot(std::string_view raw) {
  std::string root = strings::TrimSpace(raw);
  if (root.empty()) return Fail("empty minecraftRoot");
  std::string base = strings::ToLower(strings::TrimSpace(std::filesystem::path(CleanPath(root)).filename().string()));
  const bool own = base == ".kestrova" || base == "kestrova";
  const std::string vanilla = JoinPath({root, "vanilla"});
  const bool vanillaThere = isDir(JoinPath({vanilla, "versions"})) || isDir(vanilla);
  if (own && vanillaThere) return vanilla;
  // Under any other name, a "versions" folder directly in the root wins over a "vanilla" folder
  // beside it.
  if (isDir(JoinPath({root, "versions"}))) return root;
  if (vanillaThere || own) return vanilla;
  return root;
}

Result<std::vector<std::string>> ListInstalledVersions(const Options& opts) {
  std::string root = KX_TRY(ResolveVanillaRoot(opts.gameDirectory));
  std::string versions = JoinPath({root, "versions"});
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(versions, ec);
  if (ec) {
    // A root where nothing was installed yet gives an empty list, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(PathError("open", versions, ec.value()));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(PathError("readdirent", versions, ec.value()));
    // The entry's own type: a link to a folder is not a version folder.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::string name = it->path().filename().string();
    auto has = FileExists(JoinPath({versions, name, name + ".json"}));
    if (!has) return Fail(has.error());
    if (*has) out.push_back(name);
  }
  // Directory iteration has no defined order. Byte order puts "1.10" before "1.9".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kx::mine::install::vanilla
