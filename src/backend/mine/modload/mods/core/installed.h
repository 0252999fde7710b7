#pragma once
// What a pack already holds, seen from its record alone: the record is
// indexed once per request and catalog entries are matched against it.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/model/modpack.h"

namespace kx::mine::modload::mods {

struct InstalledIndex {
  std::unordered_map<std::string, model::File> ByPath;
  std::unordered_map<std::string, model::File> BySHA256;
  std::unordered_map<std::string, std::vector<model::File>> ByName;
  std::unordered_map<std::string, model::World> WorldsByPath;
  std::unordered_map<std::string, model::File> ByProject;
};

struct CatalogEntry {
  std::string Provider;
  std::string ProjectID;
  std::string Title;
  std::string Slug;
  std::string IconURL;
  std::string Type;
  std::string SHA256;
  std::string TargetPath;
  std::string FileName;
};

InstalledIndex BuildInstalledIndex(const model::Modpack* pack);
const model::File* FindInstalledByProject(const InstalledIndex& idx, std::string_view source,
                                          std::string_view projectID);
const model::File* FindInstalledFile(const InstalledIndex& idx, std::string_view sha256,
                                     std::string_view targetPath, std::string_view fileName);
// Whether it is installed and the state word ("installed", "conflict",
// "installable", "incompatible").
std::pair<bool, std::string> ComputeInstalledState(const InstalledIndex& idx, bool compatible,
                                                   std::string_view sha256, std::string_view targetPath,
                                                   std::string_view fileName);
const model::File* FindInstalledForCatalogEntry(const InstalledIndex& idx, const CatalogEntry& entry);
std::string ExplainPathConflict(const InstalledIndex& idx, std::string_view packDir, std::string_view target);
std::string RelativeToPack(std::string_view packDir, std::string_view path);
// The text after the last "/" (all of it without one).
std::string lastElement(std::string_view path);

std::string NormalizeInstalledLookup(std::string_view s);
std::string installedFileNameKey(const model::File& f);
bool matchInstalledByTitleInName(std::string_view title, const model::File& f);
std::string modrinthProjectIDFromURL(std::string_view url);

}  // namespace kx::mine::modload::mods
