#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "backend/addons/config/config.h"
#include "backend/addons/config/fsutil.h"
#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/vanilla/internal.h"
#include "core/files.h"
#include "core/strings.h"

namespace kx::mine::install::vanilla {
namespace {

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace detail {

Result<std::string> GameDirectory(const Options& opts) {
  std::string dir = config::TrimSpace(opts.gameDirectory ? opts.gameDirectory() : config::Cfg().MinecraftDirectory);
  if (dir.empty()) return Fail("config.Cfg.MinecraftDirectory is empty (call config.Init first)");
  return dir;
}

downloader::Manager& ManagerOf(const Options& opts) {
  return opts.manager ? *opts.manager : downloader::Default();
}

}  // namespace detail

Result<std::string> ResolveVanillaRoot(std::string_view raw) {
  std::string root = config::TrimSpace(raw);
  if (root.empty()) return Fail("empty minecraftRoot");
  std::string base = strings::ToLower(config::TrimSpace(std::filesystem::path(config::CleanPath(root)).filename().string()));
  const bool own = base == ".kestrova" || base == "kestrova";
  const std::string vanilla = config::JoinPath({root, "vanilla"});
  const bool vanillaThere = isDir(config::JoinPath({vanilla, "versions"})) || isDir(vanilla);
  if (own && vanillaThere) return vanilla;
  if (isDir(config::JoinPath({root, "versions"}))) return root;
  if (vanillaThere || own) return vanilla;
  return root;
}

Result<std::vector<std::string>> ListInstalledVersions(const Options& opts) {
  std::string setting = KX_TRY(detail::GameDirectory(opts));
  std::string root = KX_TRY(ResolveVanillaRoot(setting));
  std::string versions = config::JoinPath({root, "versions"});
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(versions, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(PathError("open", versions, ec.value()));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(PathError("readdirent", versions, ec.value()));
    // The entry's own type: a link to a folder is not a version folder.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::string name = it->path().filename().string();
    auto has = config::FileExists(config::JoinPath({versions, name, name + ".json"}));
    if (!has) return Fail(has.error());
    if (*has) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kx::mine::install::vanilla
