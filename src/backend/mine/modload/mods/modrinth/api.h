#pragma once
// Reads of Modrinth's API v2, directly or through the maker's mirror, with
// the wire records they decode into, the address forms of downloads and
// the mappers to the provider-neutral catalog records.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mine/modload/mods/core/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::http {
class Values;
}

namespace kx::mine::modload::mods::modrinth {

using Strings = std::vector<std::string>;

struct GalleryItem {
  std::string URL;
  bool Featured = false;
  std::string Title;
  std::string Description;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using G = GalleryItem;
    return fields(field("url", &G::URL), field("featured", &G::Featured), field("title", &G::Title),
                  field("description", &G::Description));
  }
};

struct Project {
  std::string ID, Slug, ProjectType, Title, Description, Body;
  std::optional<std::string> BodyURL, IconURL;
  std::int64_t Downloads = 0, Followers = 0;
  Strings Categories, GameVersions, Loaders;
  std::vector<GalleryItem> Gallery;
  std::string Team, Published, Updated, ClientSide, ServerSide;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = Project;
    return fields(field("id", &P::ID), field("slug", &P::Slug), field("project_type", &P::ProjectType),
                  field("title", &P::Title), field("description", &P::Description), field("body", &P::Body),
                  field("body_url", &P::BodyURL), field("icon_url", &P::IconURL), field("downloads", &P::Downloads),
                  field("followers", &P::Followers), field("categories", &P::Categories),
                  field("game_versions", &P::GameVersions), field("loaders", &P::Loaders),
                  field("gallery", &P::Gallery), field("team", &P::Team), field("published", &P::Published),
                  field("updated", &P::Updated), field("client_side", &P::ClientSide),
                  field("server_side", &P::ServerSide));
  }
};

struct FileHashes {
  std::string SHA1, SHA512;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("sha1", &FileHashes::SHA1), field("sha512", &FileHashes::SHA512));
  }
};

struct VersionFile {
  std::string ID;
  FileHashes Hashes;
  std::string URL, Filename;
  bool Primary = false;
  std::int64_t Size = 0;
  std::optional<std::string> FileType;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = VersionFile;
    return fields(field("id", &F::ID), field("hashes", &F::Hashes), field("url", &F::URL),
                  field("filename", &F::Filename), field("primary", &F::Primary), field("size", &F::Size),
                  field("file_type", &F::FileType));
  }
};

struct VersionDependency {
  std::optional<std::string> VersionID;
  std::string ProjectID;
  std::optional<std::string> FileName;
  std::string DependencyType;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = VersionDependency;
    return fields(field("version_id", &D::VersionID), field("project_id", &D::ProjectID),
                  field("file_name", &D::FileName), field("dependency_type", &D::DependencyType));
  }
};

struct Version {
  std::string ID, ProjectID, AuthorID, Name, VersionNumber, VersionType, Status;
  bool Featured = false;
  std::string DatePublished;
  std::int64_t Downloads = 0;
  Strings GameVersions, Loaders;
  std::vector<VersionFile> Files;
  std::vector<VersionDependency> Dependencies;
  std::string Changelog;
  std::optional<std::string> ChangelogURL;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using V = Version;
    return fields(field("id", &V::ID), field("project_id", &V::ProjectID), field("author_id", &V::AuthorID),
                  field("name", &V::Name), field("version_number", &V::VersionNumber),
                  field("version_type", &V::VersionType), field("status", &V::Status),
                  field("featured", &V::Featured), field("date_published", &V::DatePublished),
                  field("downloads", &V::Downloads), field("game_versions", &V::GameVersions),
                  field("loaders", &V::Loaders), field("files", &V::Files), field("dependencies", &V::Dependencies),
                  field("changelog", &V::Changelog), field("changelog_url", &V::ChangelogURL));
  }
};

struct ProjectSearchHit {
  std::string ProjectID, ProjectType, Slug, Title, Description, IconURL;
  std::int64_t Downloads = 0, Follows = 0;
  std::string Author;
  Strings Categories, DisplayCategories, Versions, Loaders, Gallery;
  std::string LatestVersion, ClientSide, ServerSide, DateModified, DateCreated;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using H = ProjectSearchHit;
    return fields(field("project_id", &H::ProjectID), field("project_type", &H::ProjectType),
                  field("slug", &H::Slug), field("title", &H::Title), field("description", &H::Description),
                  field("icon_url", &H::IconURL), field("downloads", &H::Downloads), field("follows", &H::Follows),
                  field("author", &H::Author), field("categories", &H::Categories),
                  field("display_categories", &H::DisplayCategories), field("versions", &H::Versions),
                  field("loaders", &H::Loaders), field("gallery", &H::Gallery),
                  field("latest_version", &H::LatestVersion), field("client_side", &H::ClientSide),
                  field("server_side", &H::ServerSide), field("date_modified", &H::DateModified),
                  field("date_created", &H::DateCreated));
  }
};

struct SearchResponse {
  std::vector<ProjectSearchHit> Hits;
  std::int64_t Offset = 0, Limit = 0, TotalHits = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = SearchResponse;
    return fields(field("hits", &S::Hits), field("offset", &S::Offset), field("limit", &S::Limit),
                  field("total_hits", &S::TotalHits));
  }
};

struct User {
  std::string ID, Username, Name;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &User::ID), field("username", &User::Username), field("name", &User::Name));
  }
};

struct TeamMember {
  std::string Role;
  modrinth::User User;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("role", &TeamMember::Role), field("user", &TeamMember::User));
  }
};

struct ProjectDependenciesResponse {
  std::vector<Project> Projects;
  std::vector<Version> Versions;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ProjectDependenciesResponse;
    return fields(field("projects", &R::Projects), field("versions", &R::Versions));
  }
};

// A reply outside 200..299; callers test for it with As<APIError>().
struct APIError : ErrorDetail {
  int StatusCode = 0;
  std::string StatusText;
  std::string Body;
};
// The status of an APIError in err's chain, 0 when there is none.
int APIStatus(const Error& err);

inline constexpr std::string_view kUserAgent = "KestrovaLauncher/1.0 (+https://kestrova.ru)";

// The longest wait a "Retry-After" may ask for; a server that asks more is
// waited for this long.
inline constexpr Duration kMaxRetryAfter = std::chrono::seconds(60);
// Replies are read into memory whole; a larger one is an error.
inline constexpr std::int64_t kMaxReplyBody = std::int64_t{64} << 20;

// The clock of the back-off waits; returns the previous one (nullptr: the
// system clock).
const Clock* SetClock(const Clock* clock);

// ---- base address, proxy mode and tokens

// Where Modrinth and the maker's mirror live. Production uses the defaults;
// tests point them at loopback fakes.
struct Origins {
  // Modrinth's public API origin (scheme and host); its API is below "/v2".
  std::string publicAPI = "https://api.modrinth.com";
  std::string cdnHost = "cdn.modrinth.com";
  // The mirror's origin; empty: the mod-proxy host of the preferred zone.
  std::string proxyOrigin;
  // Hosts (and their sub-domains) whose base in MODRINTH_API_BASE_URL is
  // the mirror and so receives the launcher token; empty: the two zones.
  std::vector<std::string> zoneDomains;
};
// Replaces the origins; returns the previous ones.
Origins SetOrigins(Origins o);

// Whether the address's host is one of the maker's zones (or below one).
bool OnZoneHost(std::string_view url);

// The stored proxy switch (UI memory "modrinth.useProxy").
bool GetUseProxy();
std::string apiBaseURL();
bool IsProxyMode();
// Whether Modrinth's public API answers directly (a 5 s probe).
Result<bool> CheckDirectAccess(const Context& ctx);
struct ModrinthConnectivity {
  bool DirectAvailable = false;
  bool UseProxy = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ModrinthConnectivity;
    return fields(field("directAvailable", &C::DirectAvailable), field("useProxy", &C::UseProxy));
  }
};
// Never fails: a failed probe reads as not reachable.
ModrinthConnectivity Connectivity(const Context& ctx);
Result<std::string> loadLauncherToken();
Result<std::string> refreshLauncherToken(std::string_view rejected);

// ---- download address forms
// How many fetch wrappers CanonicalDownloadURL unwraps at most.
inline constexpr int kMaxFetchWrappers = 8;
std::string CanonicalDownloadURL(std::string_view url);
Strings downloadURLCandidates(std::string_view url, bool proxyFirst);
std::string RewriteDownloadURL(std::string_view url);

// ---- requests
Status getJSON(const Context& ctx, std::string_view path, const http::Values* query,
               const std::function<Status(std::string_view body)>& decode);
template <class T>
Status getJSONInto(const Context& ctx, std::string_view path, const http::Values* query, T& out) {
  return getJSON(ctx, path, query, [&](std::string_view body) { return json::Unmarshal(body, out); });
}
Duration backoffFor(int attempt, std::string_view retryAfter);

Result<Project> getProject(const Context& ctx, std::string_view idOrSlug);
Result<Version> getVersion(const Context& ctx, std::string_view id);
Result<std::vector<Version>> listProjectVersions(const Context& ctx, std::string_view id, const Strings& loaders,
                                                 const Strings& gameVersions);
Result<SearchResponse> searchProjects(const Context& ctx, const http::Values& query);
Result<std::vector<TeamMember>> getTeamMembers(const Context& ctx, std::string_view teamID);
Result<ProjectDependenciesResponse> getProjectDependencies(const Context& ctx, std::string_view id);
Result<Version> VersionByFileSHA1(const Context& ctx, std::string_view sha1);

// ---- mappers
const VersionFile* PrimaryFile(const Version& v);
std::string projectTypeToContentType(std::string_view projectType);
// A loader name that names a loader: not empty, "vanilla" or "none".
bool realLoader(std::string_view l);
std::string modrinthProjectPath(std::string_view projectType);
std::string modrinthProjectURL(const Project* p);
ContentCard mapSearchHitToCard(const ProjectSearchHit& hit, std::string_view contentType, bool installed,
                               std::string_view state);
std::optional<ContentDetails> mapProjectToDetails(const Project* p, std::string_view author,
                                                  std::vector<ContentVersion> versions,
                                                  std::vector<DependencyItem> deps, bool installed,
                                                  std::string_view state);
ContentVersion mapVersionToContentVersion(std::string_view contentType, const Version& v);
DependencyItem mapDependencyToItem(const Project& p, std::string_view versionID, std::string_view relation,
                                   bool installed, bool compatible);

}  // namespace kx::mine::modload::mods::modrinth
