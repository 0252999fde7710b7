// Which version of a project suits a pack: strict matches best first,
// else a best-effort pick on the pack's loader, else a skip or an error.
#include <algorithm>

#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/modrinth/install.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine::modload::mods::modrinth {

namespace {


// An empty result stands for "no pack" as well as "pack without a Minecraft version"; queryParams
// then sends no game filter.
std::string packMC(const model::Modpack* pack) { return pack ? strings::TrimSpace(pack->MinecraftVersion) : ""; }
std::string packLoader(const model::Modpack* pack) { return pack ? NormalizeLoader(pack->Modloader.Type) : ""; }

// A list as Go's %v prints it: [a b c].
std::string listV(const Strings& v) { return "[" + strings::Join(v, " ") + "]"; }

// Builds the API filters as {loaders, games}. The loader is sent just for mods and modpacks, and
// only if realLoader accepts it. For a Fabric 1.20.1 pack a mod gives {[fabric], [1.20.1]}, while
// other content types give {[], [1.20.1]}.
std::pair<Strings, Strings> queryParams(const model::Modpack* pack, std::string_view contentType) {
  Strings loaders, games;
  std::string t = NormalizeContentType(contentType);
  if (std::string mc = packMC(pack); !mc.empty()) games.push_back(mc);
  if ((t == "mod" || t == "modpack") && pack && realLoader(packLoader(pack))) loaders.push_back(packLoader(pack));
  return {loaders, games};
}

// Widens the search until something comes back: loader and game, then game alone, then no filter.
// The result may therefore hold versions that don't match the pack, so callers must filter it
// themselves. A failed request ends the search with its error; only an empty list leads to the
// next try.
Result<std::vector<Version>> fetchProjectVersionsRaw(const Context& ctx, std::string_view projectID,
                                                     const model::Modpack* pack, std::string_view contentType) {
  auto [loaders, games] = queryParams(pack, contentType);
  auto vs = KX_TRY(listProjectVersions(ctx, projectID, loaders, games));
  // Without a game version this step would equal the unfiltered request below, so it is passed
  // over.
  if (vs.empty() && !games.empty()) vs = KX_TRY(listProjectVersions(ctx, projectID, {}, games));
  if (vs.empty()) vs = KX_TRY(listProjectVersions(ctx, projectID, {}, {}));
  return vs;
}

// The one compatibility test behind the strict filter, the check of a pinned version and the
// best-effort note, so these three can't disagree.
bool fits(const Version& v, const model::Modpack* pack, std::string_view contentType) {
  return IsCompatible(contentType, v.GameVersions, v.Loaders, packMC(pack), packLoader(pack));
}

// Keeps the API's order, so callers sort before taking the front. Without a pack there is nothing
// to match and every version is kept.
std::vector<Version> filterStrictVersions(const std::vector<Version>& vs, const model::Modpack* pack,
                                          std::string_view contentType) {
  if (!pack) return vs;
  std::vector<Version> out;
  for (const auto& v : vs) {
    if (fits(v, pack, contentType)) out.push_back(v);
  }
  return out;
}

// Returns a pick that shares the pack's loader, plus a note when it still fails the full check.
// The pick is empty for other content types, a missing pack, no real loader or no loader match. A
// Fabric 1.20.1 pack offered only a Fabric 1.19.2 file gets that file with a note; offered only
// Forge files it gets nothing.
std::pair<std::optional<Version>, std::string> pickBestEffortVersion(const std::vector<Version>& vs,
                                                                     const model::Modpack* pack,
                                                                     std::string_view contentType) {
  std::string t = NormalizeContentType(contentType);
  std::string loader = packLoader(pack);
  if ((t != "mod" && t != "modpack") || vs.empty() || !pack || !realLoader(loader)) return {};
  std::vector<Version> same;
  for (const auto& v : vs) {
    if (ModloaderMatch(v.Loaders, loader)) same.push_back(v);
  }
  if (same.empty()) return {};
  // Game versions play no part in this order: among loader matches a release for another Minecraft
  // version goes ahead of a beta.
  sortVersionsForInstall(same);
  const Version& best = same.front();
  // An empty note tells the caller that the pick fits fully and needs no best-effort warning.
  if (fits(best, pack, contentType)) return {best, ""};
  return {best, Sprintf("best-effort: using %s / %s for modloader %q; file game versions [%s] may not match pack "
                        "Minecraft %q",
                        strings::TrimSpace(best.VersionNumber), strings::TrimSpace(best.VersionType), loader,
                        strings::Join(best.GameVersions, ", "), packMC(pack))};
}

Result<std::string> projectTitle(const Context& ctx, std::string_view projectID) {
  auto p = KX_TRY(getProject(ctx, projectID));
  return strings::TrimSpace(p.Title);
}

}  // namespace

// Lower ranks are preferred. Case and outer spaces are ignored, and an empty or unknown type gets
// 3, so it sorts after alpha.
int versionRank(std::string_view versionType) {
  std::string t = strings::ToLower(strings::TrimSpaceView(versionType));
  if (t == "release") return 0;
  if (t == "beta") return 1;
  if (t == "alpha") return 2;
  return 3;
}

// Puts the version to install at the front: release type first, then featured, then latest date.
// An older plain release thus precedes a newer featured beta. The sort is stable, so full ties
// keep the API's order.
void sortVersionsForInstall(std::vector<Version>& vs) {
  std::ranges::stable_sort(vs, [](const Version& a, const Version& b) {
    int ra = versionRank(a.VersionType), rb = versionRank(b.VersionType);
    if (ra != rb) return ra < rb;
    if (a.Featured != b.Featured) return a.Featured;
    // Dates are compared as text, which gives time order only while they share one sortable
    // format.
    return strings::TrimSpace(a.DatePublished) > strings::TrimSpace(b.DatePublished);
  });
}

// Describes at most n versions for an error message; a blank ID is shown as "?".
std::string sampleVersionsForErr(const std::vector<Version>& vs, int n) {
  // Negative n must stop here, since the cast to size_t in the loop would turn it into a huge
  // limit.
  if (n <= 0 || vs.empty()) return "none";
  Strings parts;
  for (size_t i = 0; i < vs.size() && i < static_cast<size_t>(n); ++i) {
    std::string id = strings::TrimSpace(vs[i].ID);
    parts.push_back(Sprintf("id=%s loaders=%s game=%s", id.empty() ? "?" : id, listV(vs[i].Loaders),
                            listV(vs[i].GameVersions)));
  }
  return strings::Join(parts, "; ");
}

// On success the list is sorted and has at least one entry; having no match is an error, not an
// empty list. resolveVersion relies on this when it takes the front.
Result<std::vector<Version>> compatibleVersions(const Context& ctx, std::string_view projectID,
                                                const model::Modpack* pack, std::string_view contentType) {
  std::string t = NormalizeContentType(contentType);
  auto raw = KX_TRY(fetchProjectVersionsRaw(ctx, projectID, pack, t));
  auto strict = filterStrictVersions(raw, pack, t);
  if (!strict.empty()) {
    sortVersionsForInstall(strict);
    return strict;
  }
  // Versions exist but none fit, so the message shows two of them to let the reader compare
  // loaders and game versions with the pack's.
  if (!raw.empty()) {
    return Fail(Sprintf("modrinth: no version of project %q matches pack (minecraft=%q loader=%q) for type %s. Had "
                        "%d raw version(s) from API, 0 after compatibility filter. Examples: %s. Often this is a "
                        "required dependency that does not support your modloader or MC (e.g. Fabric API on "
                        "NeoForge).",
                        strings::TrimSpace(projectID), packMC(pack), pack ? NormalizeLoader(strings::TrimSpace(pack->Modloader.Type)) : "", t,
                        raw.size(), sampleVersionsForErr(raw, 2)));
  }
  // Rebuilds the filters of the first request for the message. Reaching this point means the
  // unfiltered request came back empty too.
  auto [loaders, games] = queryParams(pack, t);
  return Fail(Sprintf("modrinth: project %q has no versions (listProjectVersions with loaders=%s game=%s) — project "
                      "id wrong or not published for this pack",
                      strings::TrimSpace(projectID), listV(loaders), listV(games)));
}

// A given version ID is loaded and returned without consulting the pack, and projectID then serves
// only the error text. With a blank ID the best compatible version is chosen.
Result<Version> resolveVersion(const Context& ctx, std::string_view projectID, std::string_view versionID,
                               const model::Modpack* pack, std::string_view contentType) {
  if (std::string vid = strings::TrimSpace(versionID); !vid.empty()) {
    auto v = getVersion(ctx, vid);
    if (!v) return Fail(Errorf("modrinth: load version %q (project %s): %w", vid, strings::TrimSpace(projectID), v.error()));
    return *v;
  }
  auto vs = KX_TRY(compatibleVersions(ctx, projectID, pack, contentType));
  return vs.front();
}

// Ends in one of three ways: a version to install, a skip with its reason, or an error. The
// dependency flag decides how a mismatch is handled: a user's own choice is installed with a
// warning, while a dependency is replaced or skipped. A request that fails while finding versions
// is an error in both cases.
Result<Resolution> ResolveVersionForModrinthInstall(const Context& ctx, std::string_view projectIDIn,
                                                    std::string_view versionIDIn, const model::Modpack* pack,
                                                    std::string_view contentType, bool dependency) {
  std::string pid = strings::TrimSpace(projectIDIn), vid = strings::TrimSpace(versionIDIn);
  std::string t = NormalizeContentType(contentType);
  // Refused early because filterStrictVersions would take a null pack as matching everything.
  if (!pack) return Fail("modrinth: pack is nil");
  Resolution out;
  // Looks up the title only when a skip happens; if that request fails the title stays empty and
  // the skip still goes through.
  auto skip = [&](std::string reason) -> Resolution {
    out.skip = SkippedMod{pid, projectTitle(ctx, pid).value_or(""), std::move(reason)};
    return out;
  };
  if (!vid.empty()) {
    Version v = KX_TRY(getVersion(ctx, vid));
    if (fits(v, pack, t)) {
      out.version = std::move(v);
      return out;
    }
    if (!dependency) {
      // The text is built before v is moved into the result, as it reads v's fields.
      out.warnings.push_back(Sprintf(
          "installing user-selected file %q (%s) even though it does not match the pack (%s); the game may refuse "
          "to load it",
          strings::TrimSpace(v.VersionNumber), strings::TrimSpace(v.VersionType),
          ExplainCompatibilityIssue(t, v.GameVersions, v.Loaders, pack->MinecraftVersion, pack->Modloader.Type)));
      out.version = std::move(v);
      out.relaxed = true;
      return out;
    }
    // The pinned version of a dependency doesn't fit, so the project's other versions are searched
    // for one on the same loader.
    auto raw = KX_TRY(fetchProjectVersionsRaw(ctx, pid, pack, t));
    auto [pick, note] = pickBestEffortVersion(raw, pack, t);
    if (!pick) return skip("version pinned in metadata is incompatible; no other file with matching modloader for this pack");
    if (!note.empty()) out.warnings.push_back(note);
    // Names both the pinned and the replacing file; this has to come before pick is moved out.
    out.warnings.push_back(Sprintf("dependency pins version %q which does not match this pack; using file %q (%s) instead",
                                   strings::TrimSpace(v.VersionNumber), strings::TrimSpace(pick->VersionNumber), strings::TrimSpace(pick->VersionType)));
    out.version = std::move(pick);
    out.relaxed = true;
    return out;
  }
  auto raw = KX_TRY(fetchProjectVersionsRaw(ctx, pid, pack, t));
  auto strict = filterStrictVersions(raw, pack, t);
  if (!strict.empty()) {
    sortVersionsForInstall(strict);
    out.version = strict.front();
    return out;
  }
  if (auto [pick, note] = pickBestEffortVersion(raw, pack, t); pick) {
    if (!note.empty()) out.warnings.push_back(note);
    out.version = std::move(pick);
    // Marks a version that was not chosen by the strict filter.
    out.relaxed = true;
    return out;
  }
  // Nothing suits the pack. A direct install fails, with separate messages for "none match" and
  // "none published", while a dependency falls through to the skip.
  if (!dependency) {
    if (!raw.empty()) {
      return Fail(Sprintf("modrinth: no version of %q matches this pack (Minecraft + modloader); try another file or "
                          "install manually",
                          pid));
    }
    return Fail(Sprintf("modrinth: no published versions for project %q", pid));
  }
  return skip("no file with matching modloader for this pack; install manually if the author provides one");
}

}  // namespace kx::mine::modload::mods::modrinth
