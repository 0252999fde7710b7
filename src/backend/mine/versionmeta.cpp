#include "backend/mine/versionmeta.h"

#include <unordered_set>

#include "backend/mine/install/vanilla/plan.h"
#include "core/json.h"
#include "core/strings.h"

namespace kx::mine {

bool ruleMatches(std::string_view action, const std::optional<vmeta::RuleOS>& os,
                 const std::map<std::string, bool>& features) {
  return vmeta::ruleMatches(vmeta::Rule{std::string(action), os, features});
}

std::optional<std::string> libGA(std::string_view coordinate) { return install::vanilla::LibraryKey(coordinate); }

std::vector<vmeta::Library> mergeLibrariesOverride(const std::vector<vmeta::Library>& child,
                                                   const std::vector<vmeta::Library>& parent) {
  std::unordered_set<std::string> childKeys;
  for (const auto& l : child)
    if (auto k = libGA(l.name)) childKeys.insert(*k);
  std::vector<vmeta::Library> out = child;
  for (const auto& l : parent) {
    auto k = libGA(l.name);
    if (k && childKeys.contains(*k)) continue;
    out.push_back(l);
  }
  return out;
}

namespace {
// The key's shape: rules (left out when empty) and value, always a list.
struct entryKeyRecord {
  std::vector<vmeta::Rule> rules;
  std::vector<std::string> value;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("rules", &entryKeyRecord::rules, omitempty), field("value", &entryKeyRecord::value));
  }
};
}  // namespace

std::string argumentEntryKey(const vmeta::ArgumentEntry& e) {
  return json::Marshal(entryKeyRecord{e.rules, std::vector<std::string>(e.value.begin(), e.value.end())});
}

std::vector<vmeta::ArgumentEntry> mergeArgumentEntries(const std::vector<vmeta::ArgumentEntry>& first,
                                                       const std::vector<vmeta::ArgumentEntry>& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  std::vector<vmeta::ArgumentEntry> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&first, &second})
    for (const auto& e : *list)
      if (seen.insert(argumentEntryKey(e)).second) out.push_back(e);
  return out;
}

vmeta::VersionMeta mergeVersionMeta(const vmeta::VersionMeta& parent, const vmeta::VersionMeta& child) {
  // The install's merge answers every field alike but the argument lists,
  // which it joins without removing repeats.
  vmeta::VersionMeta out = install::vanilla::MergeVersions(parent, child);
  if (child.arguments && parent.arguments) {
    out.arguments->jvm = mergeArgumentEntries(parent.arguments->jvm, child.arguments->jvm);
    out.arguments->game = mergeArgumentEntries(parent.arguments->game, child.arguments->game);
  }
  return out;
}

}  // namespace kx::mine
