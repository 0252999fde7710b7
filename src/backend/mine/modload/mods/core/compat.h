#pragma once
// What kind of content an item is, whether it fits a pack, why not, where
// its file goes inside the pack folder and what a read-only pack accepts.
// Every catalog and installer decides these the same way.
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/modload/mods/core/records.h"
#include "backend/model/modpack.h"
#include "core/error.h"

namespace kx::mine::modload::mods {

using Strings = std::vector<std::string>;

std::string NormalizeContentType(std::string_view s);
std::string NormalizeLoader(std::string_view s);
bool MatchesRequestedContentType(std::string_view itemType, std::string_view requested);
bool containsFold(const Strings& list, std::string_view v);
bool containsLoader(const Strings& loaders, std::string_view loader);
bool ModloaderMatch(const Strings& loaders, std::string_view loader);

bool IsCompatible(std::string_view contentType, const Strings& gameVersions, const Strings& loaders,
                  std::string_view packMC, std::string_view packLoader);
bool IsSearchListingCompatible(std::string_view contentType, const Strings& gameVersions, const Strings& loaders,
                               std::string_view packMC, std::string_view packLoader);
std::string ExplainCompatibilityIssue(std::string_view contentType, const Strings& gameVersions,
                                      const Strings& loaders, std::string_view packMC, std::string_view packLoader);
Strings normalizeValues(const Strings& values);
std::string formatValues(const Strings& values);

std::string ComputeInstallTarget(std::string_view packRoot, std::string_view contentType, std::string_view fileName,
                                 std::string_view worldName);
std::string sanitizeFileName(std::string_view s);
std::string sanitizeLoose(std::string_view s);

bool ReadOnlyContentAllowed(std::string_view contentType);
Status EnsureInstallPlanAllowedForPack(const InstallPlan* plan, const model::Modpack& pack);
// "%s (%s): %s" of a refused item: its title or project id, its type, its
// reason or action.
std::string PlanItemRefusalLine(const InstallPlanItem& item);
// Why a plan cannot be installed: a line per conflicting or rejected item,
// then the conflicts and the warnings, at most ten lines and a count of
// the rest.
Strings PlanRefusalLines(const InstallPlan& plan);

}  // namespace kx::mine::modload::mods
