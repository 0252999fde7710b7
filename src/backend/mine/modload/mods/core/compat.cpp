#include "backend/mine/modload/mods/core/compat.h"

#include <algorithm>

#include "backend/mine/modload/identity.h"
#include "backend/mine/modload/packcache/packcache.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace kx::mine::modload::mods {

namespace {

constexpr size_t kMaxNameBytes = 80;

bool noLoader(std::string_view normalizedLoader) {
  return normalizedLoader.empty() || normalizedLoader == "vanilla" || normalizedLoader == "none";
}

bool isModLike(std::string_view t) { return t == "mod" || t == "modpack"; }

// Game versions must hold the pack's when both are known.
bool gameVersionFits(const Strings& gameVersions, std::string_view packMC) {
  return packMC.empty() || gameVersions.empty() || containsFold(gameVersions, packMC);
}

// The longest prefix of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string cutWhole(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t n = utf8::Decode(std::string_view(s).substr(end)).second;
    if (n == 0) n = 1;
    if (end + n > max) break;
    end += n;
  }
  s.resize(end);
  return s;
}

}  // namespace

std::string NormalizeContentType(std::string_view s) {
  std::string t = strings::ToLower(strings::TrimSpaceView(s));
  std::replace(t.begin(), t.end(), '-', '_');
  if (t == "mod" || t == "modpack" || t == "datapack") return t;
  if (t == "resourcepack" || t == "resource_pack") return "resourcepack";
  if (t == "shaderpack" || t == "shader_pack") return "shaderpack";
  if (t == "map" || t == "world") return "map";
  return "unknown";
}

std::string NormalizeLoader(std::string_view s) {
  std::string l = strings::ToLower(strings::TrimSpaceView(s));
  if (l == "neofabric") return "fabric";
  if (l == "neoforged") return "neoforge";
  return l;
}

bool MatchesRequestedContentType(std::string_view itemType, std::string_view requested) {
  std::string want = NormalizeContentType(requested);
  return want == "unknown" || NormalizeContentType(itemType) == want;
}

bool containsFold(const Strings& list, std::string_view v) {
  std::string want = strings::ToLower(strings::TrimSpaceView(v));
  return std::ranges::any_of(list, [&](const std::string& e) { return strings::ToLower(strings::TrimSpaceView(e)) == want; });
}

bool containsLoader(const Strings& loaders, std::string_view loader) {
  std::string want = NormalizeLoader(loader);
  return std::ranges::any_of(loaders, [&](const std::string& e) { return NormalizeLoader(e) == want; });
}

bool ModloaderMatch(const Strings& loaders, std::string_view loader) {
  if (loader.empty() || loader == "vanilla" || loader == "none" || loaders.empty()) return false;
  return containsLoader(loaders, loader);
}

namespace {

// Both tests: a search hit may list no loaders, which a version may not.
bool fitsPack(std::string_view contentType, const Strings& gameVersions, const Strings& loaders,
              std::string_view packMC, std::string_view packLoader, bool loadersOptional) {
  std::string t = NormalizeContentType(contentType);
  std::string loader = NormalizeLoader(packLoader);
  if (!gameVersionFits(gameVersions, strings::TrimSpace(packMC))) return false;
  if (!isModLike(t)) return true;
  if (noLoader(loader)) return false;
  if (loaders.empty()) return loadersOptional;
  return containsLoader(loaders, loader);
}

}  // namespace

bool IsCompatible(std::string_view contentType, const Strings& gameVersions, const Strings& loaders,
                  std::string_view packMC, std::string_view packLoader) {
  return fitsPack(contentType, gameVersions, loaders, packMC, packLoader, false);
}

bool IsSearchListingCompatible(std::string_view contentType, const Strings& gameVersions, const Strings& loaders,
                               std::string_view packMC, std::string_view packLoader) {
  return fitsPack(contentType, gameVersions, loaders, packMC, packLoader, true);
}

std::string ExplainCompatibilityIssue(std::string_view contentType, const Strings& gameVersions,
                                      const Strings& loaders, std::string_view packMC, std::string_view packLoader) {
  std::string t = NormalizeContentType(contentType);
  std::string mc = strings::TrimSpace(packMC);
  std::string loader = NormalizeLoader(packLoader);
  Strings reasons;
  if (!gameVersionFits(gameVersions, mc)) {
    reasons.push_back(Sprintf("minecraft mismatch: pack=%q, content supports %s", mc, formatValues(gameVersions)));
  }
  if (isModLike(t)) {
    if (loaders.empty()) {
      reasons.push_back("content does not declare supported modloaders");
    } else if (noLoader(loader)) {
      reasons.push_back(Sprintf("pack loader %q cannot install mod content", loader));
    } else if (!containsLoader(loaders, loader)) {
      reasons.push_back(Sprintf("modloader mismatch: pack=%q, content supports %s", loader, formatValues(loaders)));
    }
  }
  if (reasons.empty()) return "content is incompatible with current pack";
  return "content is incompatible with current pack: " + strings::Join(reasons, "; ");
}

Strings normalizeValues(const Strings& values) {
  Strings out;
  for (const auto& v : values) {
    std::string s = strings::TrimSpace(v);
    if (s.empty()) continue;
    bool seen = std::ranges::any_of(out, [&](const std::string& o) { return strings::EqualFold(o, s); });
    if (!seen) out.push_back(std::move(s));
  }
  std::ranges::stable_sort(out, [](const std::string& a, const std::string& b) {
    return strings::ToLower(a) < strings::ToLower(b);
  });
  return out;
}

std::string formatValues(const Strings& values) {
  Strings quoted;
  for (const auto& v : normalizeValues(values)) quoted.push_back(Quote(v));
  return "[" + strings::Join(quoted, ", ") + "]";
}

std::string sanitizeLoose(std::string_view s) {
  std::string_view in = strings::TrimSpaceView(s);
  if (in.empty()) return "";
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    auto [r, n] = utf8::Decode(in);
    if (n == 0) n = 1;
    std::string_view piece = in.substr(0, n);
    in.remove_prefix(n);
    if (n == 1 && std::string_view("/\\:*?\"<>|").find(piece[0]) != std::string_view::npos) {
      out += '_';
    } else if (utf8::IsSpace(r)) {
      out += '_';
    } else {
      out += piece;
    }
  }
  out = std::string(strings::Trim(out, "._-"));
  // A cut inside a multi-byte character would leave a name that is not
  // valid UTF-8 on disk and in the record.
  return cutWhole(std::move(out), kMaxNameBytes);
}

std::string sanitizeFileName(std::string_view s) {
  std::string t = strings::TrimSpace(s);
  auto slash = t.find_last_of('/');
  std::string base = slash == std::string::npos ? t : t.substr(slash + 1);
  if (base.empty() || base == "." ) return "";
  return sanitizeLoose(base);
}

std::string ComputeInstallTarget(std::string_view packRoot, std::string_view contentType, std::string_view fileName,
                                 std::string_view worldName) {
  std::string name = sanitizeFileName(fileName);
  if (name.empty()) name = "file";
  std::string t = NormalizeContentType(contentType);
  if (t == "mod") return JoinPath({packRoot, "mods", name});
  if (t == "resourcepack") return JoinPath({packRoot, "resourcepacks", name});
  if (t == "shaderpack") return JoinPath({packRoot, "shaderpacks", name});
  if (t == "map") {
    std::string world = sanitizeLoose(worldName);
    if (world.empty()) {
      auto dot = name.find_last_of('.');
      world = sanitizeLoose(dot == std::string::npos ? name : name.substr(0, dot));
    }
    return JoinPath({packRoot, "saves", world});
  }
  if (t == "datapack") {
    std::string world = sanitizeLoose(worldName);
    if (!world.empty()) return JoinPath({packRoot, "saves", world, "datapacks", name});
    return JoinPath({packcache::Datapacks(packRoot), name});
  }
  if (t == "modpack") return JoinPath({packcache::Modpacks(packRoot), name});
  return JoinPath({packcache::Imports(packRoot), name});
}

bool ReadOnlyContentAllowed(std::string_view contentType) {
  std::string t = strings::ToLower(strings::TrimSpaceView(contentType));
  return t == "map" || t == "resourcepack" || t == "shaderpack";
}

Status EnsureInstallPlanAllowedForPack(const InstallPlan* plan, const model::Modpack& pack) {
  if (!plan || CanCurrentUserEditPack(pack)) return Ok();
  for (const auto& item : plan->Items) {
    if (!ReadOnlyContentAllowed(item.Type)) {
      return Fail(Sprintf("pack is not editable by current user; installing %q content is blocked",
                          strings::TrimSpace(item.Type)));
    }
  }
  return Ok();
}

std::string PlanItemRefusalLine(const InstallPlanItem& item) {
  std::string title = strings::TrimSpace(item.Title);
  if (title.empty()) title = strings::TrimSpace(item.ProjectID);
  std::string reason = strings::TrimSpace(item.Reason);
  if (reason.empty()) reason = item.Action;
  return Sprintf("%s (%s): %s", title, strings::TrimSpace(item.Type), reason);
}

Strings PlanRefusalLines(const InstallPlan& plan) {
  Strings lines;
  for (const auto& item : plan.Items) {
    if (item.Action == "conflict" || item.Action == "reject") lines.push_back(PlanItemRefusalLine(item));
  }
  if (!plan.Conflicts.empty()) lines.push_back("conflicts: " + strings::Join(plan.Conflicts, "; "));
  if (!plan.Warnings.empty()) lines.push_back("warnings: " + strings::Join(plan.Warnings, "; "));
  if (lines.size() > 10) {
    size_t more = lines.size() - 10;
    lines.resize(10);
    lines.push_back(Sprintf("... and %d more", more));
  }
  return lines;
}

}  // namespace kx::mine::modload::mods
