#include "backend/model/modpack.h"

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace kx::model {

namespace {

constexpr std::array<std::string_view, 7> kPersonalFiles = {
    "servers.dat",    "servers.dat_old",         "command_history.txt", "usercache.json",
    "usernamecache.json", "realms_persistence.json", "hotbar.nbt",
};
constexpr std::array<std::string_view, 5> kPersonalDirs = {
    "logs/", "crash-reports/", "screenshots/", "debug/", "backups/",
};

// Trimmed, with forward slashes and without slashes at either end.
std::string normalise(std::string_view p) {
  std::string s = strings::TrimSpace(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

}  // namespace

bool Modpack::OwnerIsForeign() const {
  if (!Owner || strings::TrimSpace(Owner->Kind).empty()) return false;
  return Owner->Kind != "user";
}

bool OwnerIsForeign(const Modpack* pack) { return pack && pack->OwnerIsForeign(); }

bool IsPersonalRuntimePath(std::string_view path) {
  // Unicode case mapping: a Kelvin sign becomes a plain k, so it cannot
  // dodge the ASCII names.
  std::string p = strings::ToLower(normalise(path));
  if (p.empty()) return false;
  if (std::find(kPersonalFiles.begin(), kPersonalFiles.end(), p) != kPersonalFiles.end()) return true;
  return std::any_of(kPersonalDirs.begin(), kPersonalDirs.end(), [&](std::string_view d) { return p.starts_with(d); });
}

std::string OverridePath(const Override& o) {
  if (std::string p = normalise(o.Path); !p.empty()) return p;
  if (std::string id = strings::TrimSpace(o.ID); !id.empty()) return std::string(kOverridesDir) + id + ".zip";
  return {};
}

bool IsOverridesArchivePath(std::string_view path) {
  std::string p = strings::ToLower(normalise(path));
  return p.size() > 18 && p.starts_with(kOverridesDir);
}

}  // namespace kx::model
