/*
 * Joins two sets of records: the wire structs, with snake_case keys and numeric IDs, and the
 * catalog records, whose IDs are text. A view such as List or Details takes the page's text IDs
 * and answers in catalog records; in between lie the ID parsers, a Client that returns wire
 * structs, and the mapping functions. Calls that may need a new token take the Client by pointer,
 * so a refreshed token serves the rest of the operation. The options and the class-id cache are
 * shared by the process, not held per client.
 */
#pragma once
// CurseForge as the launcher sees it: never directly, always through the
// maker's mod proxy. The proxy's wire records, its client (token refresh,
// one retry after a failed name look-up), the class-id table, the mapping
// onto the provider-neutral catalog records, file choice and download
// addresses, and the page's views (search, details, versions,
// dependencies).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/mine/modload/mods/core/records.h"
#include "backend/model/modpack.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http/client.h"

namespace kx::http {
// Declared without its header because it is used here just through a pointer; a source file that
// builds a query needs the full type.
class Values;
}
namespace kx::downloader {
// Also just named here, for a reference parameter.
class Manager;
}

namespace kx::mine::modload::mods::curseforge {

using Strings = std::vector<std::string>;

// ---- wire records

struct FileHash {
  // firstHash picks an entry by this number, so it has to be kept together with the value.
  std::int64_t Algo = 0;  // 1 SHA-1, 5 SHA-256
  std::string Value;
  bool operator==(const FileHash&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("algo", &FileHash::Algo), field("value", &FileHash::Value));
  }
};

// Decoded tolerantly (the proxy names its keys in several ways); written in
// the one shape below.
struct DependencyItem {
  // Numeric on the wire, while the catalog record of the same name holds text; dependencyItem does
  // the conversion.
  std::int64_t ProjectID = 0;
  std::string Title;
  std::string Relation;
  std::string Summary;
  std::string IconURL;
  bool Available = false;
  bool operator==(const DependencyItem&) const = default;
};

}  // namespace kx::mine::modload::mods::curseforge

namespace kx::json {
// Stands between the two halves of the namespace on purpose: a specialization must be declared
// before its first use, and FileItem below holds a list of these items. Moved further down, the
// general codec could be picked first, which the language forbids.
template <>
struct Codec<mine::modload::mods::curseforge::DependencyItem> {
  static void Encode(Writer& w, const mine::modload::mods::curseforge::DependencyItem& v);
  static Status Decode(Reader& r, mine::modload::mods::curseforge::DependencyItem& v);
  // No item counts as empty, so one with nothing but defaults is not taken for an absent value.
  static bool IsEmpty(const mine::modload::mods::curseforge::DependencyItem&) { return false; }
};
}  // namespace kx::json

namespace kx::mine::modload::mods::curseforge {

// One file of a project as the proxy describes it. It may carry up to three addresses, any of
// which can be missing; downloadURLCandidates turns them into a list to try.
struct FileItem {
  std::int64_t FileID = 0;
  std::int64_t ModID = 0;
  std::string DisplayName;
  std::string FileName;
  std::string FileDate;
  std::int64_t FileLength = 0;
  std::int64_t DownloadCount = 0;
  std::string DownloadURL;
  std::string ProxyDownloadURL;
  std::string ProxyFetchURL;
  std::int64_t ReleaseType = 0;  // 1 release, 2 beta, 3 alpha
  // Can name loaders next to game versions, which is why fileLoaders falls back to it when Loaders
  // is empty.
  Strings GameVersions;
  Strings Loaders;
  std::vector<DependencyItem> Dependencies;
  std::vector<FileHash> Hashes;
  bool IsServerPack = false;
  std::int64_t ServerPackFileID = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = FileItem;
    // The IDs, names, date, length, count, release type and server-pack flag are written even when
    // zero or empty. The addresses and lists are left out when empty.
    return fields(field("file_id", &F::FileID), field("mod_id", &F::ModID), field("display_name", &F::DisplayName),
                  field("file_name", &F::FileName), field("file_date", &F::FileDate),
                  field("file_length", &F::FileLength), field("download_count", &F::DownloadCount),
                  field("download_url", &F::DownloadURL, omitempty),
                  field("proxy_download_url", &F::ProxyDownloadURL, omitempty),
                  field("proxy_fetch_url", &F::ProxyFetchURL, omitempty), field("release_type", &F::ReleaseType),
                  field("game_versions", &F::GameVersions, omitempty), field("loaders", &F::Loaders, omitempty),
                  field("dependencies", &F::Dependencies, omitempty), field("hashes", &F::Hashes, omitempty),
                  field("is_server_pack", &F::IsServerPack),
                  field("server_pack_file_id", &F::ServerPackFileID, omitempty));
  }
};

// A search hit. It knows nothing of the pack, so projectCardToCard takes the install state as
// separate arguments.
struct ProjectCard {
  std::string Provider;
  std::int64_t ProjectID = 0;
  std::string Title, Summary, IconURL;
  std::int64_t Downloads = 0;
  std::string Author, Type;
  bool AllowModDistribution = false;
  Strings Categories, LatestMCVersions, LatestLoaders;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ProjectCard;
    return fields(field("provider", &C::Provider), field("project_id", &C::ProjectID), field("title", &C::Title),
                  field("summary", &C::Summary), field("icon_url", &C::IconURL), field("downloads", &C::Downloads),
                  field("author", &C::Author), field("type", &C::Type),
                  field("allow_mod_distribution", &C::AllowModDistribution),
                  field("categories", &C::Categories, omitempty),
                  field("latest_mc_versions", &C::LatestMCVersions, omitempty),
                  field("latest_loaders", &C::LatestLoaders, omitempty));
  }
};

// The wire form of mods::LatestFileIndex, with a numeric file ID where the catalog record has
// text.
struct LatestFileIndexItem {
  std::int64_t FileID = 0;
  std::string FileName, GameVersion;
  std::int64_t ReleaseType = 0, ModLoaderType = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using L = LatestFileIndexItem;
    return fields(field("file_id", &L::FileID), field("file_name", &L::FileName, omitempty),
                  field("game_version", &L::GameVersion, omitempty),
                  field("release_type", &L::ReleaseType, omitempty),
                  field("mod_loader_type", &L::ModLoaderType, omitempty));
  }
};

// The full project record. It differs from ProjectCard in shape, not just in size: authors are a
// list here and a single string there. The nested files bring their dependencies with them, read
// through the codec above.
struct ProjectDetails {
  std::string Provider;
  std::int64_t ProjectID = 0;
  std::string Title, Slug, Summary, Description, IconURL;
  Strings Screenshots;
  std::int64_t Downloads = 0;
  Strings Authors, Categories;
  std::string Type;
  bool AllowModDistribution = false;
  std::int64_t ClassID = 0, MainFileID = 0;
  std::vector<FileItem> LatestFiles;
  std::vector<LatestFileIndexItem> LatestFilesIndexes;
  std::string DateCreated, DateModified;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = ProjectDetails;
    return fields(field("provider", &P::Provider), field("project_id", &P::ProjectID), field("title", &P::Title),
                  field("slug", &P::Slug), field("summary", &P::Summary),
                  field("description", &P::Description, omitempty), field("icon_url", &P::IconURL),
                  field("screenshots", &P::Screenshots, omitempty), field("downloads", &P::Downloads),
                  field("authors", &P::Authors, omitempty), field("categories", &P::Categories, omitempty),
                  field("type", &P::Type), field("allow_mod_distribution", &P::AllowModDistribution),
                  field("class_id", &P::ClassID, omitempty), field("main_file_id", &P::MainFileID, omitempty),
                  field("latest_files", &P::LatestFiles, omitempty),
                  field("latest_files_indexes", &P::LatestFilesIndexes, omitempty),
                  field("date_created", &P::DateCreated, omitempty),
                  field("date_modified", &P::DateModified, omitempty));
  }
};

// Items has no omitempty, so the key is written for an empty page too.
struct SearchResponse {
  std::vector<ProjectCard> Items;
  std::int64_t Total = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("items", &SearchResponse::Items), field("total", &SearchResponse::Total));
  }
};

struct FilesResponse {
  std::vector<FileItem> Items;
  std::int64_t Total = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("items", &FilesResponse::Items), field("total", &FilesResponse::Total));
  }
};

// A top-level content class. Its number differs from the type word used elsewhere, and
// classIDsByType builds the table from one to the other.
struct ClassItem {
  std::int64_t ID = 0;
  std::string Type, Name, Slug, IconURL;
  std::int64_t DisplayIndex = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = ClassItem;
    return fields(field("id", &C::ID), field("type", &C::Type), field("name", &C::Name), field("slug", &C::Slug),
                  field("icon_url", &C::IconURL, omitempty), field("display_index", &C::DisplayIndex));
  }
};

struct ClassesResponse {
  std::vector<ClassItem> Items;
  std::int64_t Total = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("items", &ClassesResponse::Items), field("total", &ClassesResponse::Total));
  }
};

// A category belongs to a class through ClassID and may sit under another through
// ParentCategoryID. Since classes share this record, IsClass tells the two apart.
struct CategoryItem {
  std::int64_t ID = 0, ClassID = 0, ParentCategoryID = 0;
  std::string Name, Slug, URL, IconURL;
  bool IsClass = false;
  std::int64_t DisplayIndex = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = CategoryItem;
    return fields(field("id", &C::ID), field("class_id", &C::ClassID),
                  field("parent_category_id", &C::ParentCategoryID), field("name", &C::Name),
                  field("slug", &C::Slug), field("url", &C::URL, omitempty), field("icon_url", &C::IconURL, omitempty),
                  field("is_class", &C::IsClass), field("display_index", &C::DisplayIndex));
  }
};

struct CategoriesResponse {
  std::int64_t ClassID = 0;
  std::string Type;
  std::vector<CategoryItem> Items;
  std::int64_t Total = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using C = CategoriesResponse;
    return fields(field("class_id", &C::ClassID), field("type", &C::Type), field("items", &C::Items),
                  field("total", &C::Total));
  }
};

// The description is fetched on its own, so projectDetailsToDetails takes the text as an argument
// beside the project.
struct DescriptionResponse {
  std::int64_t ModID = 0;
  std::string Description, Locale, Format;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = DescriptionResponse;
    return fields(field("mod_id", &D::ModID), field("description", &D::Description),
                  field("locale", &D::Locale, omitempty), field("format", &D::Format, omitempty));
  }
};

// Repeats the three addresses of FileItem for one file. Here download_url is written even when
// empty, while FileItem leaves it out.
struct DownloadURLResponse {
  std::int64_t ModID = 0, FileID = 0;
  std::string DownloadURL, ProxyDownloadURL, ProxyFetchURL;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = DownloadURLResponse;
    return fields(field("mod_id", &D::ModID), field("file_id", &D::FileID), field("download_url", &D::DownloadURL),
                  field("proxy_download_url", &D::ProxyDownloadURL, omitempty),
                  field("proxy_fetch_url", &D::ProxyFetchURL, omitempty));
  }
};

// Tells an installer how to treat the chosen file: its folder and whether it has to be unpacked.
// The flags default to false, so a reply without them means a plain file.
struct InstallHints {
  std::string ContentType, TargetSubdir;
  bool RequiresExtract = false, IsModpack = false, IsMap = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using H = InstallHints;
    return fields(field("content_type", &H::ContentType), field("target_subdir", &H::TargetSubdir),
                  field("requires_extract", &H::RequiresExtract), field("is_modpack", &H::IsModpack),
                  field("is_map", &H::IsMap));
  }
};

// Project, file, dependencies and hints in one reply, which saves an installer separate requests
// for them.
struct InstallMetaResponse {
  ProjectDetails Project;
  FileItem SelectedFile;
  std::vector<DependencyItem> Dependencies;
  // The type is qualified because the member bears the same name; unqualified, the name would
  // change its meaning within the struct, which is ill-formed.
  curseforge::InstallHints InstallHints;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using I = InstallMetaResponse;
    return fields(field("project", &I::Project), field("selected_file", &I::SelectedFile),
                  field("dependencies", &I::Dependencies), field("install_hints", &I::InstallHints));
  }
};

// A dependencies reply: an object with "items", or a bare list.
Result<std::vector<DependencyItem>> decodeDependenciesResponse(std::string_view body);

// ---- the proxy client

// The maker's mod proxy; unit tests point the client elsewhere.
inline constexpr std::string_view kBuiltinOrigin = "https://mods.kestrova.ru";
// The label of the proxy's host in each zone ("mods.<zone>").
inline constexpr std::string_view kProxyHostLabel = "mods";
inline constexpr std::string_view kSiteOrigin = "https://www.curseforge.com";
inline constexpr std::string_view kUserAgent = "KestrovaLauncher/1.0 (+velkapi proxy)";
// 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB. The braces make the shift a 64-bit one.
inline constexpr std::int64_t kMaxReplyBody = std::int64_t{64} << 20;
inline constexpr Duration kDNSRetryWait = std::chrono::milliseconds(350);
inline constexpr Duration kEmptyPageRetryWait = std::chrono::milliseconds(250);
// Ten minutes. The age is measured on the clock from the options, so a test can pass the limit
// without waiting.
inline constexpr Duration kClassCacheTTL = std::chrono::seconds(600);

// What production takes from the constants above; tests replace it.
struct Options {
  // Braces are needed, not "=": the string constructor that takes a string_view is explicit.
  std::string builtinOrigin{kBuiltinOrigin};
  // The root of download addresses through the proxy; empty: the proxy
  // host of the preferred zone followed by "/api/mods/curseforge".
  std::string proxyRoot;
  std::string siteOrigin{kSiteOrigin};
  // nullptr: the process's default transport.
  std::shared_ptr<http::Transport> transport;
  // The waits and the class cache's time; nullptr: the system clock.
  const Clock* clock = nullptr;
};
// Replaces the options; returns the previous ones.
Options SetOptions(Options o);
// Returns a copy, so a caller that keeps it does not see a later SetOptions. The clock in it is a
// bare pointer that the options do not own; it has to outlive each use.
Options currentOptions();
// The environment's replacement for the proxy's origin
// (CURSEFORGE_API_BASE_URL, else in QA mode KESTROVA_QA_CURSEFORGE_URL;
// trimmed, without trailing "/"); empty: none.
std::string envOrigin();

// A reply outside 200..299.
struct APIError : ErrorDetail {
  // Kept as a number so that callers can branch on it without parsing the status text.
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;
};
Error makeAPIError(int statusCode, std::string status, std::string body);

// Pages by number and size, while ListQuery uses offset and limit, so the two need converting:
// offset 40 with limit 20 is the third page. Type and ClassID describe the same filter as word and
// number.
struct SearchParams {
  std::string Query, Type;
  std::int64_t ClassID = 0;
  std::string MinecraftVersion, Modloader;
  std::vector<std::int64_t> CategoryIDs;
  std::int64_t Page = 0, PageSize = 0;
  std::string SortField, SortOrder;
};

// One per top-level operation: its token changes after a refresh.
class Client {
 public:
  std::string BaseURL;
  // Mutable state of the client: a refresh replaces it, so later calls on the same object use the
  // new token. Nothing here locks it, so concurrent operations should each have their own client.
  std::string LauncherToken;
  http::Client HTTPClient;

  Result<SearchResponse> Search(const Context& ctx, const SearchParams& p);
  Result<SearchResponse> searchOnce(const Context& ctx, const SearchParams& p);
  Result<ClassesResponse> Classes(const Context& ctx);
  Result<CategoriesResponse> Categories(const Context& ctx, std::string_view type, std::int64_t classID);
  Result<ProjectDetails> GetProject(const Context& ctx, std::int64_t projectID);
  Result<DescriptionResponse> GetDescription(const Context& ctx, std::int64_t projectID);
  // Game version comes before loader here, but the Versions view takes loader first. Both are
  // string_view, so a swap compiles without complaint.
  Result<FilesResponse> GetFiles(const Context& ctx, std::int64_t projectID, std::string_view gameVersion,
                                 std::string_view loader, std::int64_t page, std::int64_t pageSize);
  Result<FileItem> GetFile(const Context& ctx, std::int64_t projectID, std::int64_t fileID);
  Result<std::vector<DependencyItem>> GetDependencies(const Context& ctx, std::int64_t projectID,
                                                      std::int64_t fileID);
  Result<DownloadURLResponse> GetDownloadURL(const Context& ctx, std::int64_t projectID, std::int64_t fileID);
  // Five string_view arguments stand in a row, and the compiler cannot tell them apart; check
  // their order at each call.
  Result<InstallMetaResponse> GetInstallMeta(const Context& ctx, std::int64_t projectID, std::int64_t fileID,
                                             std::string_view gameVersion, std::string_view loader,
                                             std::string_view depsMode, std::string_view worldName,
                                             std::string_view contentType);
};

// Takes the address and token as given and cannot fail. newAuthedClient has to obtain them itself
// and so returns a Result.
Client NewClient(std::string_view baseURL, std::string_view launcherToken);
Result<Client> newAuthedClient();
Result<std::string> loadLauncherToken();
// Takes the client as const and hands the token back, so the caller has to store it in
// LauncherToken for it to take effect.
Result<std::string> refreshLauncherToken(const Client& c);

// decode may be empty (the body is then not read as JSON).
Status doJSON(const Context& ctx, Client* c, std::string_view method, std::string_view path,
              const http::Values* query, std::string_view body,
              const std::function<Status(std::string_view body)>& decode);
// Separates a failed name look-up from other errors, since that is the failure which earns a
// second try.
bool isDNSLookupError(const Error* err);
// Gives a Status because a wait can be cut short by its context; check it before trying again.
Status sleepContext(const Context& ctx, Duration d);

std::string joinCategoryIDs(const std::vector<std::int64_t>& ids);
// Edits the reply in place, so it belongs before classIDsByType reads the list.
void normalizeClassesResponse(ClassesResponse* r);
// A map holds one ID for each type, so classes that share a type collapse into a single entry.
std::map<std::string, std::int64_t> classIDsByType(const std::vector<ClassItem>& classes);
std::int64_t cachedCurseForgeClassID(std::string_view type);
void cacheCurseForgeClassIDs(const std::map<std::string, std::int64_t>& ids);
// Forgets the cache (tests start each case from nothing).
void resetCurseForgeClassIDCache();
// Returns a bare number with no error channel, so a failed look-up of the classes does not reach
// the caller as an error.
std::int64_t resolveSearchClassID(const Context& ctx, Client* c, std::string_view type);

// ---- vocabulary and mapping onto the catalog records

std::string normalizeCFTypeHint(std::string_view s);
std::string normalizeCFType(std::string_view s);
// Looks at the categories as well as the type word, since the type alone may not settle what the
// project is.
std::string classifyCFType(std::string_view type, const Strings& categories);
// The project's content type, "mod" when its type and categories leave it unknown.
std::string definiteType(const ProjectDetails& p);
std::string normalizeDependencyRelation(std::string_view s);
// Turns the file's number into the word the catalog records carry: 1 is a release, 2 a beta, 3 an
// alpha.
std::string releaseTypeWord(std::int64_t releaseType);
std::string firstHash(const std::vector<FileHash>& hashes, std::int64_t algo);
// Returns its own string, so the result outlives the views passed in, temporaries included.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
ContentCard projectCardToCard(bool installed, std::string_view state, std::string_view versionID,
                              const ProjectCard& c);
// Needs the project beside the file, because the catalog version carries details that a file alone
// does not settle.
ContentVersion fileToVersion(std::string_view type, const ProjectDetails& p, const FileItem& f);
// The lists are taken by value so that a caller can move them in. The dependencies are the catalog
// kind, hence mods::, as the plain name means the wire struct here.
ContentDetails projectDetailsToDetails(std::string_view description, std::vector<ContentVersion> versions,
                                       std::vector<mods::DependencyItem> deps, bool installed,
                                       const ProjectDetails& p, std::string_view state);
std::string curseForgeProjectURL(const ProjectDetails& p);
std::string curseForgeProjectSection(std::string_view type);
mods::DependencyItem dependencyItem(std::string_view versionID, std::string_view type, bool installed,
                                    bool compatible, const DependencyItem& d);

// ---- file choice and download addresses

// How many fetch wrappers CanonicalDownloadURL unwraps at most.
inline constexpr int kMaxFetchWrappers = 8;
// Reduces an address to the one inside any proxy fetch wrappers. The limit above bounds the work
// when wrappers are nested deeply.
std::string CanonicalDownloadURL(std::string_view url);
// Works from the text kept in a pack's record, so no FileItem has to be fetched to try a download
// again.
Strings DownloadAttemptURLsFromMeta(std::string_view storedURL, std::string_view source, std::string_view projectID,
                                    std::string_view versionID);
// The flag decides whether proxy addresses come ahead of the direct one. Order matters, as the
// downloader takes the first as its main address and the rest as fallbacks.
Strings downloadURLCandidates(bool proxyFirst, const FileItem& f);
std::string proxyRoot();
std::string proxyProjectDownloadURL(std::int64_t modID, std::int64_t fileID);
// Wraps an address so that the proxy fetches it, the reverse of what CanonicalDownloadURL undoes.
std::string proxyFetchURL(std::string_view url);
Strings uniqueNonEmptyStrings(const Strings& values);
Strings dedupeStrings(const Strings& values);
Strings filterLoaders(const Strings& gameVersions);
// The file's loaders, or those named among its game versions.
Strings fileLoaders(const FileItem& f);
// The way from the page's text IDs to the wire's numbers. Text that is no ID fails here, before
// any request is made with it.
Result<std::int64_t> parseProjectID(std::string_view s);
Result<std::int64_t> parseFileID(std::string_view s);
std::string normalizeVersionID(std::string_view s);

// The lower-case functions take text IDs and manage without a client from the caller; the Client
// methods of nearly the same name take numbers.
Result<ProjectDetails> getProject(const Context& ctx, std::string_view projectID);
Result<std::vector<FileItem>> listFiles(const Context& ctx, std::string_view projectID, std::string_view gameVersion,
                                        std::string_view loader, std::int64_t page, std::int64_t pageSize);
Result<FileItem> getFile(const Context& ctx, std::string_view projectID, std::string_view versionID);
// Returns the project with the file, because the mapping functions need both and a caller would
// otherwise fetch it again.
Result<std::pair<FileItem, ProjectDetails>> resolveFile(const Context& ctx, std::string_view projectID,
                                                         std::string_view versionID, const model::Modpack* pack,
                                                         std::string_view contentType);
// Takes the file by pointer to fill in its address, so call it before building the list of
// candidates.
Status ensureDownloadURL(const Context& ctx, Client* c, FileItem* f);
// Use together with hashValueFor on the same file: a value checked under the wrong hash type would
// reject a good download.
std::string hashTypeFor(const FileItem& f);
std::string hashValueFor(const FileItem& f);
// Refuses (and removes) a downloaded file whose length is not size (when
// size is known) or that is empty.
Status checkDownloadedSize(const std::string& path, std::int64_t size);
// Type, value and size of the check are passed apart from the file, so the caller decides what the
// download is held to.
Status downloadSelectedFile(downloader::Manager& dl, const Context& ctx, const std::string& target,
                            std::string_view hashType, std::string_view hash, std::int64_t size, const FileItem& f,
                            std::string_view label, std::string_view packID);

// ---- views

Result<ListResponse> List(const Context& ctx, const ListQuery& q);
// The pack ID lets the view judge compatibility and install state, so the same project can give
// different details for different packs.
Result<ContentDetails> Details(const Context& ctx, std::string_view packID, std::string_view projectID,
                               std::string_view versionID);
// Pages by limit and then offset, while listFiles takes page and page size; all four are 64-bit
// integers, so a mix-up compiles.
Result<VersionsResponse> Versions(const Context& ctx, std::string_view packID, std::string_view projectID,
                                  std::string_view loader, std::string_view gameVersion, const Strings& releaseTypes,
                                  std::int64_t limit, std::int64_t offset);
Result<std::vector<mods::DependencyItem>> Dependencies(const Context& ctx, std::string_view packID,
                                                       std::string_view projectID, std::string_view versionID,
                                                       std::string_view depsMode);
// Shares the caller's client, so a token refreshed during this call also serves the requests after
// it.
Result<InstallMetaResponse> fetchInstallMeta(const Context& ctx, Client* c, const model::Modpack* pack,
                                             std::string_view packID, std::string_view projectID,
                                             std::string_view versionID, std::string_view depsMode,
                                             std::string_view worldName);

}  // namespace kx::mine::modload::mods::curseforge
