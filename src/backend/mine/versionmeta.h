#pragma once
// How a version description that names a parent (inheritsFrom) is merged
// with it before the launch reads anything, and which rules let a library
// or an argument apply here. The launch keeps the install's merge except
// where the game process itself would see a difference: repeated argument
// entries from parent and child collapse to one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/install/vanilla/meta/version.h"

namespace kx::mine {

namespace vmeta = install::vanilla::meta;
using vmeta::allowedByRules;

// The rule check takes a rule's parts; the action is not looked at.
bool ruleMatches(std::string_view action, const std::optional<vmeta::RuleOS>& os,
                 const std::map<std::string, bool>& features);

// The parent's values fill what the child leaves blank; neither input
// changes.
vmeta::VersionMeta mergeVersionMeta(const vmeta::VersionMeta& parent, const vmeta::VersionMeta& child);
// All of the child's libraries, then the parent's whose group:artifact the
// child does not name.
std::vector<vmeta::Library> mergeLibrariesOverride(const std::vector<vmeta::Library>& child,
                                                   const std::vector<vmeta::Library>& parent);
// first then second; when both have entries, every entry after the first
// with the same key is dropped.
std::vector<vmeta::ArgumentEntry> mergeArgumentEntries(const std::vector<vmeta::ArgumentEntry>& first,
                                                       const std::vector<vmeta::ArgumentEntry>& second);
std::string argumentEntryKey(const vmeta::ArgumentEntry& e);
// "group:artifact" of a coordinate; version, classifier and extension are
// not part of it.
std::optional<std::string> libGA(std::string_view coordinate);

}  // namespace kx::mine
