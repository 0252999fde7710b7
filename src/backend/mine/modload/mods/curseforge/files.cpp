// Which file of a project to take, where it can be fetched (CurseForge's
// CDN and the proxy's download and fetch routes), what it is checked
// against, and its download through the shared manager.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/mods/core/compat.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::mine::modload::mods::curseforge {

namespace {

// Returns the address carried inside a fetch wrapper, or "" when u is not one or has no "url"
// parameter. The host plays no part, so wrappers built under another proxyRoot() are recognised
// too; with several "url" parameters the first counts.
std::string fetchOriginalURL(const http::URL& u) {
  std::string path = strings::ToLower(strings::TrimSpaceView(u.path));
  if (path != "/api/mods/curseforge/fetch" && !strings::HasSuffix(path, "/fetch")) return "";
  auto all = u.Query().All("url");
  return all.empty() ? "" : strings::TrimSpace(all.front());
}

// A decimal integer, or 0 for anything else.
std::int64_t decimalOrZero(std::string_view s) {
  std::string_view t = strings::TrimSpaceView(s);
  // A leading "+" is a sign, as in any decimal reading of a number.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be the number: "12a" stops early and gives 0, as do an empty text and a
  // value too large for 64 bits. "+5" gives 5, but "+-5" keeps its plus and so gives 0.
  if (ec != std::errc{} || end != t.data() + t.size()) return 0;
  return v;
}

// Zero from decimalOrZero covers unreadable text as well as a real 0, so one test refuses both
// along with negative ids.
Result<std::int64_t> parsePositive(std::string_view s, const char* what) {
  std::int64_t v = decimalOrZero(s);
  if (v <= 0) return Fail(Sprintf("invalid curseforge %s id: %q", what, s));
  return v;
}

}  // namespace

// Peels fetch wrappers off one by one: a wrapper around a wrapper around X gives the inner
// wrapper, then X, and the third pass returns X because it wraps nothing. Text that does not parse
// as an address comes back trimmed but otherwise unchanged.
std::string CanonicalDownloadURL(std::string_view url) {
  std::string t = strings::TrimSpace(url);
  // A friend's record may nest fetch wrappers without end; past this many
  // the address is left as it stands.
  for (int depth = 0; depth < kMaxFetchWrappers && !t.empty(); ++depth) {
    auto u = http::ParseURL(t);
    if (!u) return t;
    std::string inner = fetchOriginalURL(*u);
    if (inner.empty()) return t;
    t = std::move(inner);
  }
  return t;
}

// The configured root is used whole, ahead of the environment and the default host, which supply
// only an origin and get the route path added here.
std::string proxyRoot() {
  std::string root = currentOptions().proxyRoot;
  if (!root.empty()) return root;
  if (std::string env = envOrigin(); !env.empty()) return env + "/api/mods/curseforge";
  return config::ZoneHost(kProxyHostLabel) + "/api/mods/curseforge";
}

// Ids that are not positive give "", which downloadURLCandidates later drops from its list, so
// callers need no check of their own.
std::string proxyProjectDownloadURL(std::int64_t modID, std::int64_t fileID) {
  if (modID <= 0 || fileID <= 0) return "";
  return proxyRoot() + Sprintf("/project/%d/file/%d/download", modID, fileID);
}

// The address is unwrapped first so that a wrapper is not wrapped again, and escaped because its
// own "?" and "&" would otherwise be read as part of the fetch route's query.
std::string proxyFetchURL(std::string_view url) {
  std::string c = CanonicalDownloadURL(url);
  if (c.empty()) return "";
  return proxyRoot() + "/fetch?url=" + http::QueryEscape(c);
}

// Trims before comparing and keeps the first of equal values in its place: {" a", "b", "a", ""}
// gives {"a", "b"}. The order matters, since for downloads the first address is the main one and
// the rest are fallbacks.
Strings uniqueNonEmptyStrings(const Strings& values) {
  std::set<std::string> seen;
  Strings out;
  for (const auto& v : values) {
    std::string t = strings::TrimSpace(v);
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

Strings dedupeStrings(const Strings& values) { return uniqueNonEmptyStrings(values); }

// Lists the ways to fetch one file, best first; proxyFirst only decides whether the direct address
// comes last or first. Missing ones fall out as empty strings: with just DownloadURL, ModID 7 and
// FileID 9, proxyFirst gives the project route, the fetch wrapper, then the direct address.
Strings downloadURLCandidates(bool proxyFirst, const FileItem& f) {
  std::string direct = CanonicalDownloadURL(f.DownloadURL);
  std::string proxyDownload = strings::TrimSpace(f.ProxyDownloadURL);
  std::string project = proxyProjectDownloadURL(f.ModID, f.FileID);
  std::string proxyFetch = strings::TrimSpace(f.ProxyFetchURL);
  std::string wrapper = proxyFetchURL(direct);
  if (proxyFirst) return uniqueNonEmptyStrings({proxyDownload, project, proxyFetch, wrapper, direct});
  return uniqueNonEmptyStrings({direct, proxyDownload, project, proxyFetch, wrapper});
}

// Rebuilds the candidates from a stored record, whose ids are text. An id that is not a number
// becomes 0, which only loses the project route; the stored address, if there is one, still leads
// the list.
Strings DownloadAttemptURLsFromMeta(std::string_view storedURL, std::string_view /*source*/,
                                    std::string_view projectID, std::string_view versionID) {
  FileItem f;
  f.DownloadURL = strings::TrimSpace(storedURL);
  f.ModID = decimalOrZero(projectID);
  f.FileID = decimalOrZero(versionID);
  return downloadURLCandidates(false, f);
}

Strings filterLoaders(const Strings& gameVersions) {
  Strings found;
  for (const auto& tag : gameVersions) {
    std::string t = strings::ToLower(strings::TrimSpaceView(tag));
    if (strings::Contains(t, "fabric")) {
      found.push_back("fabric");
    } else if (strings::Contains(t, "quilt")) {
      // "neo" has to be tested before "forge", because "neoforge" contains both. So {"NeoForge",
      // "1.20.1", "Forge"} gives {"neoforge", "forge"}, and the version tag adds nothing.
      found.push_back("quilt");
    } else if (strings::Contains(t, "neo")) {
      found.push_back("neoforge");
    } else if (strings::Contains(t, "forge")) {
      found.push_back("forge");
    }
  }
  return dedupeStrings(found);
}

Strings fileLoaders(const FileItem& f) { return f.Loaders.empty() ? filterLoaders(f.GameVersions) : f.Loaders; }

Result<std::int64_t> parseProjectID(std::string_view s) { return parsePositive(s, "project"); }
Result<std::int64_t> parseFileID(std::string_view s) { return parsePositive(s, "file"); }

// Maps placeholder words for a missing id, in any letter case, to "", which resolveFile reads as
// "choose a file". Other text keeps its case and is not checked for being a number here.
std::string normalizeVersionID(std::string_view s) {
  std::string t = strings::TrimSpace(s);
  std::string l = strings::ToLower(t);
  if (l.empty() || l == "null" || l == "nan" || l == "undefined") return "";
  return t;
}

Result<ProjectDetails> getProject(const Context& ctx, std::string_view projectID) {
  Client c = KX_TRY(newAuthedClient());
  // The id is parsed before the call is made, so a bad one fails without a request.
  return c.GetProject(ctx, KX_TRY(parseProjectID(projectID)));
}

Result<std::vector<FileItem>> listFiles(const Context& ctx, std::string_view projectID, std::string_view gameVersion,
                                        std::string_view loader, std::int64_t page, std::int64_t pageSize) {
  Client c = KX_TRY(newAuthedClient());
  FilesResponse r = KX_TRY(c.GetFiles(ctx, KX_TRY(parseProjectID(projectID)), gameVersion, loader, page, pageSize));
  return std::move(r.Items);
}

Result<FileItem> getFile(const Context& ctx, std::string_view projectID, std::string_view versionID) {
  Client c = KX_TRY(newAuthedClient());
  std::int64_t pid = KX_TRY(parseProjectID(projectID));
  // A version is required here: a placeholder such as "null" becomes "" and is refused by
  // parseFileID instead of leading to a choice of file.
  std::int64_t fid = KX_TRY(parseFileID(normalizeVersionID(versionID)));
  return c.GetFile(ctx, pid, fid);
}

// Gives the named file, or else the newest one that fits the pack. A named version is taken
// without the compatibility check. Without a pack, both the game version and the loader are empty
// in the query and in the check.
Result<std::pair<FileItem, ProjectDetails>> resolveFile(const Context& ctx, std::string_view projectID,
                                                         std::string_view versionID, const model::Modpack* pack,
                                                         std::string_view contentType) {
  ProjectDetails project = KX_TRY(getProject(ctx, projectID));
  if (std::string vid = normalizeVersionID(versionID); !vid.empty()) {
    FileItem f = KX_TRY(getFile(ctx, projectID, vid));
    return std::pair{std::move(f), std::move(project)};
  }
  std::string mc = pack ? pack->MinecraftVersion : "";
  std::string loader = pack ? pack->Modloader.Type : "";
  // Only the first page of 50 is looked at, so a choice is made among those files alone. The check
  // below is done on our side as well, using loaders read from the tags when the file lists none.
  std::vector<FileItem> files = KX_TRY(listFiles(ctx, projectID, mc, loader, 1, 50));
  if (files.empty()) return Fail(Sprintf("no files found for curseforge project %s", projectID));
  std::vector<FileItem> passing;
  for (auto& f : files) {
    if (IsCompatible(contentType, f.GameVersions, fileLoaders(f), mc, loader)) passing.push_back(std::move(f));
  }
  if (passing.empty()) {
    return Fail(Sprintf("no compatible curseforge files found for project %s (minecraft=%q loader=%q)", projectID,
                        mc, loader));
  }
  // Dates are compared as text, which follows time only while they share one year-first format.
  // Files with equal dates keep the order of the listing.
  std::ranges::stable_sort(passing, [](const FileItem& a, const FileItem& b) {
    return strings::TrimSpaceView(a.FileDate) > strings::TrimSpaceView(b.FileDate);
  });
  return std::pair{std::move(passing.front()), std::move(project)};
}

// Fills in the addresses only when the file has no direct one, so the client may be null if
// DownloadURL is already set. After a request a direct address is required: proxy addresses alone
// do not satisfy this check.
Status ensureDownloadURL(const Context& ctx, Client* c, FileItem* f) {
  if (!f) return Fail("file is nil");
  if (!strings::TrimSpace(f->DownloadURL).empty()) return Ok();
  if (!c) return Fail("curseforge client is nil");
  DownloadURLResponse r = KX_TRY(c->GetDownloadURL(ctx, f->ModID, f->FileID));
  f->DownloadURL = strings::TrimSpace(r.DownloadURL);
  f->ProxyDownloadURL = strings::TrimSpace(r.ProxyDownloadURL);
  f->ProxyFetchURL = strings::TrimSpace(r.ProxyFetchURL);
  if (f->DownloadURL.empty()) return Fail(Sprintf("empty download url for %d/%d", f->ModID, f->FileID));
  return Ok();
}

std::string hashTypeFor(const FileItem& f) {
  if (!firstHash(f.Hashes, 5).empty()) return "sha256";
  for (const auto& h : f.Hashes) {
    if (h.Algo == 1) return "sha1";
  }
  return "";
}

// Must prefer the algorithms in the same order as hashTypeFor, or a sha1 value would be checked as
// sha256. With entries for both 5 and 1, the two functions pick 5.
std::string hashValueFor(const FileItem& f) {
  if (std::string v = firstHash(f.Hashes, 5); !v.empty()) return v;
  return firstHash(f.Hashes, 1);
}

Status checkDownloadedSize(const std::string& path, std::int64_t size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // The downloader checks a hash, not the length: without a hash, a reply
  // cut short or empty would stand as the file. No CurseForge file is
  // empty, so an empty one is refused when the proxy names no length.
  std::string wrong;
  // A size of 0 or less means the length is unknown, and then only emptiness is tested. With size
  // 1000, a file of 600 bytes fails here, and so does an empty one; with size 0, only the empty
  // one fails, in the branch below.
  if (size > 0 && st.st_size != size) {
    wrong = Sprintf("%s: получено %d байт вместо %d", lastElement(path), static_cast<std::int64_t>(st.st_size), size);
  } else if (st.st_size == 0) {
    wrong = Sprintf("%s: получен пустой файл", lastElement(path));
  }
  // A refused file is deleted before the error is returned, so that it does not stay at its target
  // path looking like a finished download.
  if (wrong.empty()) return Ok();
  ::remove(path.c_str());
  return Fail(wrong);
}

// Shared by the map, modpack and single-file installs. It waits for the download, so on success
// the caller can read or hash the target at once.
Status downloadSelectedFile(downloader::Manager& dl, const Context& ctx, const std::string& target,
                            std::string_view hashType, std::string_view hash, std::int64_t size, const FileItem& f,
                            std::string_view label, std::string_view packID) {
  KX_CHECK(DownloadFileWithURLs(dl, ctx, downloadURLCandidates(true, f), target, hashType, hash, size,
                                {.kind = "curseforge", .title = std::string(label), .packID = std::string(packID)}));
  return checkDownloadedSize(target, size);
}

}  // namespace kx::mine::modload::mods::curseforge
