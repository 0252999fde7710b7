// The instances other launchers (Prism Launcher, PolyMC, MultiMC) keep on
// this machine, listed so the page can offer one for import.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/importer/importer.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload::importer {

namespace {

std::int64_t countModJars(const std::string& instanceDir) {
  for (std::string_view sub : {".minecraft/mods", "minecraft/mods"}) {
    auto entries = ReadDir(JoinPath({instanceDir, sub}));
    if (!entries) continue;
    return std::ranges::count_if(*entries, [](const DirEntry& e) {
      return !e.isDir && strings::ASCIIToLower(e.name).ends_with(".jar");
    });
  }
  return 0;
}

}  // namespace

std::vector<std::string> DefaultMMCInstanceDirs() {
  std::vector<std::string> candidates;
  if (std::string appData = Getenv("APPDATA"); !strings::TrimSpace(appData).empty()) {
    candidates.push_back(JoinPath({appData, "PrismLauncher", "instances"}));
    candidates.push_back(JoinPath({appData, "PolyMC", "instances"}));
  }
  if (std::string home = Getenv("HOME"); !strings::TrimSpace(home).empty()) {
    for (std::string_view sub : {"MultiMC/instances", "Documents/MultiMC/instances",
                                 ".local/share/PrismLauncher/instances", ".local/share/PolyMC/instances",
                                 ".local/share/multimc/instances", "Library/Application Support/PrismLauncher/instances"}) {
      candidates.push_back(JoinPath({home, sub}));
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    const std::string clean = CleanPath(c);
    if (!seen.insert(strings::ToLower(clean)).second) continue;
    struct stat st {};
    if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(clean);
  }
  return out;
}

Result<MMCInstance> statMMCInstance(const std::string& dir) {
  MMCInstance inst;
  inst.dir = dir;
  inst.name = baseName(dir);
  std::string raw = KX_TRY(ReadFile(JoinPath({dir, "mmc-pack.json"})));
  MMCComponents comps = KX_TRY(readMMCComponents(raw));
  inst.minecraftVersion = comps.minecraftVersion;
  inst.modloaderType = comps.loader;
  inst.modloaderVersion = comps.loaderVersion;
  if (auto cfg = ReadFile(JoinPath({dir, "instance.cfg"}))) {
    if (std::string n = instanceCfgValue(*cfg, "name"); !n.empty()) inst.name = std::move(n);
  }
  inst.modCount = countModJars(dir);
  return inst;
}

Result<std::vector<MMCInstance>> ListMMCInstances(std::string_view dir) {
  const std::string named = strings::TrimSpace(dir);
  const std::vector<std::string> roots = named.empty() ? DefaultMMCInstanceDirs() : std::vector<std::string>{named};
  std::vector<MMCInstance> out;
  for (const auto& root : roots) {
    auto entries = ReadDir(root);
    if (!entries) {
      if (!named.empty()) return Fail(Errorf("папка недоступна: %w", entries.error()));
      continue;
    }
    for (const auto& e : *entries) {
      if (!e.isDir) continue;
      const std::string instDir = JoinPath({root, e.name});
      struct stat st {};
      if (::stat(JoinPath({instDir, "mmc-pack.json"}).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (auto inst = statMMCInstance(instDir)) out.push_back(std::move(*inst));
    }
  }
  std::ranges::stable_sort(out, {}, [](const MMCInstance& i) { return strings::ToLower(i.name); });
  return out;
}

}  // namespace kx::mine::modload::importer
