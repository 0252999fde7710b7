// The proxy client: one GET pipeline with its single retry after a failed
// name look-up and its single token refresh, the request operations, and
// the process-wide class-id cache.
#include <algorithm>
#include <mutex>
#include <set>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/modload/mods/curseforge/api.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "backend/velkapi/auth/session.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace kx::mine::modload::mods::curseforge {

namespace {

std::mutex optionsMu;
Options& optionsRef() {
  static Options o;
  return o;
}
Options options() {
  std::lock_guard lk(optionsMu);
  return optionsRef();
}
const Clock& clock() {
  const Clock* c = options().clock;
  return c ? *c : SystemClock();
}

std::string trimBase(std::string_view base) { return std::string(strings::TrimRight(strings::TrimSpace(base), "/")); }

std::string defaultOrigin() {
  std::string env = envOrigin();
  return env.empty() ? trimBase(options().builtinOrigin) : env;
}

// The launcher's token is for the maker's proxy: a replacement origin
// outside the maker's zones is asked without it.
bool tokenGoesTo(std::string_view url) { return envOrigin().empty() || modrinth::OnZoneHost(url); }

struct Reply {
  int status = 0;
  std::string statusText;
  std::string body;
};

Result<Reply> doJSONOnce(const Context& ctx, const Client& c, std::string_view method, const std::string& url,
                         std::string_view body) {
  http::Request req(ctx, std::string(method), url);
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", std::string(kUserAgent));
  if (std::string token = strings::TrimSpace(c.LauncherToken); !token.empty() && tokenGoesTo(url)) {
    req.header.Set("Authorization", "Bearer " + token);
  }
  req.body = std::string(body);
  req.max_body = kMaxReplyBody;
  auto resp = c.HTTPClient.Do(req);
  if (!resp) {
    if (Is(resp.error(), http::ErrBodyTooLarge())) {
      return Fail(Sprintf("curseforge proxy reply from %s is larger than %d bytes", url, kMaxReplyBody));
    }
    return Fail(resp.error());
  }
  return Reply{resp->status_code, resp->status, std::move(resp->body)};
}

Result<Reply> doJSONWithDNSRetry(const Context& ctx, const Client& c, std::string_view method,
                                 const std::string& url, std::string_view body) {
  auto r = doJSONOnce(ctx, c, method, url, body);
  if (r || !isDNSLookupError(&r.error())) return r;
  KX_CHECK(sleepContext(ctx, kDNSRetryWait));
  return doJSONOnce(ctx, c, method, url, body);
}

Result<std::string> requestURL(const Client& c, std::string_view path, const http::Values* query) {
  std::string base = trimBase(c.BaseURL);
  if (base.empty()) base = defaultOrigin();
  http::URL u = KX_TRY(http::ParseURL(base));
  std::string joined = std::string(strings::TrimSpace(u.path)) + "/" + std::string(strings::TrimSpace(path));
  u.path = CleanPath(joined);
  if (u.path == ".") u.path = "/";
  u.raw_path.clear();
  if (query && !query->empty()) u.raw_query = query->Encode();
  return u.String();
}

void setText(http::Values& q, const char* key, std::string_view v) {
  if (std::string t = strings::TrimSpace(v); !t.empty()) q.Set(key, t);
}
void setNumber(http::Values& q, const char* key, std::int64_t v) {
  if (v > 0) q.Set(key, std::to_string(v));
}

template <class T>
Result<T> getInto(const Context& ctx, Client* c, std::string_view path, const http::Values* query) {
  T out;
  KX_CHECK(doJSON(ctx, c, "GET", path, query, "", [&](std::string_view body) { return json::Unmarshal(body, out); }));
  return out;
}

std::mutex refreshMu;

struct ClassCache {
  std::mutex mu;
  std::map<std::string, std::int64_t> ids;
  WallTime expires{};  // the epoch: expired
};
ClassCache& classCache() {
  static ClassCache c;
  return c;
}

const std::map<std::string, std::int64_t, std::less<>> kFallbackClassIDs = {
    {"mod", 6}, {"resourcepack", 12}, {"map", 17}, {"modpack", 4471}, {"shaderpack", 6552}};

// The first type word of a class's type, slug and name that names a kind.
std::string classTypeWord(const ClassItem& c) {
  for (const std::string* s : {&c.Type, &c.Slug, &c.Name}) {
    std::string w = normalizeCFType(*s);
    if (!w.empty() && w != "unknown") return w;
  }
  return "";
}

}  // namespace

Options currentOptions() { return options(); }

std::string envOrigin() {
  const char* v = ::getenv("CURSEFORGE_API_BASE_URL");
  if (v && !strings::TrimSpaceView(v).empty()) return trimBase(v);
  // QA mode names the development world's proxy the way it names its other
  // services; the general variable above still wins.
  return trimBase(config::QABaseURL("KESTROVA_QA_CURSEFORGE_URL"));
}

Options SetOptions(Options o) {
  std::lock_guard lk(optionsMu);
  return std::exchange(optionsRef(), std::move(o));
}

Error makeAPIError(int statusCode, std::string status, std::string body) {
  std::string shown = strings::TrimSpace(body);
  if (shown.size() > 500) shown = shown.substr(0, 500) + "...";
  std::string text = shown.empty() ? Sprintf("curseforge proxy error: %s", status)
                                   : Sprintf("curseforge proxy error: %s: %s", status, shown);
  auto d = std::make_shared<APIError>();
  d->StatusCode = statusCode;
  d->Status = std::move(status);
  d->Body = std::move(body);
  return Error(std::move(text), std::move(d));
}

Client NewClient(std::string_view baseURL, std::string_view launcherToken) {
  Client c;
  c.BaseURL = trimBase(baseURL);
  if (c.BaseURL.empty()) c.BaseURL = defaultOrigin();
  c.LauncherToken = strings::TrimSpace(launcherToken);
  c.HTTPClient.transport = options().transport;
  c.HTTPClient.timeout = std::chrono::seconds(30);
  return c;
}

Result<std::string> loadLauncherToken() {
  // Nothing stored at all is told apart from a session without tokens: the
  // page shows the first as "not signed in".
  velkapi::auth::Session s;
  if (!s.LoadSplit() && !s.Load()) return Fail("launcher session is missing");
  for (const std::string* t : {&s.LauncherToken, &s.LauncherAccessToken, &s.AccessToken}) {
    if (std::string v = strings::TrimSpace(*t); !v.empty()) return v;
  }
  return Fail("launcher token is empty");
}

Result<Client> newAuthedClient() {
  std::string token = KX_TRY(loadLauncherToken());
  return NewClient("", token);
}

Result<std::string> refreshLauncherToken(const Client& c) {
  // Rejections that arrive together refresh once: the ones that waited
  // here find the stored token already replaced and take it.
  std::lock_guard lk(refreshMu);
  return modrinth::refreshLauncherToken(c.LauncherToken);
}

bool isDNSLookupError(const Error* err) {
  if (!err) return false;
  if (http::IsNoSuchHost(*err)) return true;
  std::string text = strings::ToLower(err->message());
  return strings::Contains(text, "lookup ") && strings::Contains(text, "no such host");
}

Status sleepContext(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return Ok();
  return clock().Sleep(ctx, d);
}

Status doJSON(const Context& ctx, Client* c, std::string_view method, std::string_view path,
              const http::Values* query, std::string_view body,
              const std::function<Status(std::string_view body)>& decode) {
  if (!c) return Fail("curseforge client is nil");
  std::string url = KX_TRY(requestURL(*c, path, query));
  Reply reply = KX_TRY(doJSONWithDNSRetry(ctx, *c, method, url, body));
  if (reply.status == 401) {
    if (auto fresh = refreshLauncherToken(*c); fresh && !strings::TrimSpace(*fresh).empty()) {
      c->LauncherToken = strings::TrimSpace(*fresh);
      reply = KX_TRY(doJSONWithDNSRetry(ctx, *c, method, url, body));
    }
  }
  if (reply.status >= 200 && reply.status <= 299) {
    if (decode) KX_CHECK_WRAP(decode(reply.body), "parse curseforge proxy response");
    return Ok();
  }
  return Fail(makeAPIError(reply.status, std::move(reply.statusText), std::move(reply.body)));
}

// ---- operations

Result<SearchResponse> Client::searchOnce(const Context& ctx, const SearchParams& p) {
  http::Values q;
  setText(q, "q", p.Query);
  if (p.ClassID > 0) {
    setNumber(q, "classId", p.ClassID);
  } else {
    setText(q, "type", p.Type);
  }
  setText(q, "mc_version", p.MinecraftVersion);
  setText(q, "modloader", p.Modloader);
  setText(q, "categoryId", joinCategoryIDs(p.CategoryIDs));
  setNumber(q, "page", p.Page);
  setNumber(q, "page_size", p.PageSize);
  setText(q, "sort_field", p.SortField);
  setText(q, "sort_order", p.SortOrder);
  return getInto<SearchResponse>(ctx, this, "/api/mods/curseforge/search", &q);
}

Result<SearchResponse> Client::Search(const Context& ctx, const SearchParams& p) {
  auto emptyPage = [&](const SearchResponse& r) {
    return p.Page >= 2 && p.PageSize > 0 && r.Items.empty() && r.Total == 0;
  };
  SearchResponse r = KX_TRY(searchOnce(ctx, p));
  if (!emptyPage(r)) return r;
  // A page past the first that comes back empty with no total is how the
  // proxy answers while its upstream is briefly unavailable.
  KX_CHECK(sleepContext(ctx, kEmptyPageRetryWait));
  r = KX_TRY(searchOnce(ctx, p));
  if (emptyPage(r)) return Fail(Sprintf("curseforge search returned empty page %d with zero total", p.Page));
  return r;
}

Result<ClassesResponse> Client::Classes(const Context& ctx) {
  ClassesResponse r = KX_TRY(getInto<ClassesResponse>(ctx, this, "/api/mods/curseforge/classes", nullptr));
  normalizeClassesResponse(&r);
  return r;
}

Result<CategoriesResponse> Client::Categories(const Context& ctx, std::string_view type, std::int64_t classID) {
  if (classID <= 0) classID = resolveSearchClassID(ctx, this, type);
  if (classID <= 0) {
    return Fail(Sprintf("curseforge categories class_id is required for type %q", strings::TrimSpace(type)));
  }
  http::Values q;
  q.Set("classId", std::to_string(classID));
  setText(q, "type", type);
  return getInto<CategoriesResponse>(ctx, this, "/api/mods/curseforge/categories", &q);
}

Result<ProjectDetails> Client::GetProject(const Context& ctx, std::int64_t projectID) {
  return getInto<ProjectDetails>(ctx, this, Sprintf("/api/mods/curseforge/project/%d", projectID), nullptr);
}

Result<DescriptionResponse> Client::GetDescription(const Context& ctx, std::int64_t projectID) {
  return getInto<DescriptionResponse>(ctx, this, Sprintf("/api/mods/curseforge/project/%d/description", projectID),
                                      nullptr);
}

Result<FilesResponse> Client::GetFiles(const Context& ctx, std::int64_t projectID, std::string_view gameVersion,
                                       std::string_view loader, std::int64_t page, std::int64_t pageSize) {
  http::Values q;
  setText(q, "mc_version", gameVersion);
  setText(q, "modloader", loader);
  setNumber(q, "page", page);
  setNumber(q, "page_size", pageSize);
  return getInto<FilesResponse>(ctx, this, Sprintf("/api/mods/curseforge/project/%d/files", projectID), &q);
}

Result<FileItem> Client::GetFile(const Context& ctx, std::int64_t projectID, std::int64_t fileID) {
  return getInto<FileItem>(ctx, this, Sprintf("/api/mods/curseforge/project/%d/file/%d", projectID, fileID),
                           nullptr);
}

Result<std::vector<DependencyItem>> Client::GetDependencies(const Context& ctx, std::int64_t projectID,
                                                            std::int64_t fileID) {
  std::vector<DependencyItem> out;
  KX_CHECK(doJSON(ctx, this, "GET", Sprintf("/api/mods/curseforge/project/%d/file/%d/depend", projectID, fileID),
                  nullptr, "", [&](std::string_view body) -> Status {
                    out = KX_TRY(decodeDependenciesResponse(body));
                    return Ok();
                  }));
  return out;
}

Result<DownloadURLResponse> Client::GetDownloadURL(const Context& ctx, std::int64_t projectID, std::int64_t fileID) {
  return getInto<DownloadURLResponse>(
      ctx, this, Sprintf("/api/mods/curseforge/project/%d/file/%d/download-url", projectID, fileID), nullptr);
}

Result<InstallMetaResponse> Client::GetInstallMeta(const Context& ctx, std::int64_t projectID, std::int64_t fileID,
                                                   std::string_view gameVersion, std::string_view loader,
                                                   std::string_view depsMode, std::string_view worldName,
                                                   std::string_view contentType) {
  http::Values q;
  setNumber(q, "file_id", fileID);
  setText(q, "mc_version", gameVersion);
  setText(q, "modloader", loader);
  setText(q, "deps_mode", depsMode);
  setText(q, "world_name", worldName);
  setText(q, "content_type", contentType);
  return getInto<InstallMetaResponse>(ctx, this, Sprintf("/api/mods/curseforge/project/%d/install-meta", projectID),
                                      &q);
}

// ---- classes

std::string joinCategoryIDs(const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> seen;
  Strings parts;
  for (auto id : ids) {
    if (id > 0 && seen.insert(id).second) parts.push_back(std::to_string(id));
  }
  return strings::Join(parts, ",");
}

void normalizeClassesResponse(ClassesResponse* r) {
  if (!r) return;
  for (auto& c : r->Items) {
    if (std::string w = classTypeWord(c); !w.empty()) c.Type = w;
  }
}

std::map<std::string, std::int64_t> classIDsByType(const std::vector<ClassItem>& classes) {
  std::map<std::string, std::int64_t> out;
  for (const auto& c : classes) {
    if (c.ID <= 0) continue;
    if (std::string w = classTypeWord(c); !w.empty()) out[w] = c.ID;
  }
  return out;
}

std::int64_t cachedCurseForgeClassID(std::string_view type) {
  auto& cache = classCache();
  WallTime now = clock().Now();
  std::lock_guard lk(cache.mu);
  if (now > cache.expires) return 0;
  auto it = cache.ids.find(std::string(type));
  return it == cache.ids.end() ? 0 : it->second;
}

void cacheCurseForgeClassIDs(const std::map<std::string, std::int64_t>& ids) {
  if (ids.empty()) return;
  auto& cache = classCache();
  WallTime now = clock().Now();
  std::lock_guard lk(cache.mu);
  cache.ids = ids;
  cache.expires = now + kClassCacheTTL;
}

void resetCurseForgeClassIDCache() {
  auto& cache = classCache();
  std::lock_guard lk(cache.mu);
  cache.ids.clear();
  cache.expires = WallTime{};
}

std::int64_t resolveSearchClassID(const Context& ctx, Client* c, std::string_view type) {
  std::string word = normalizeCFType(type);
  if (word.empty() || word == "unknown") return 0;
  if (std::int64_t id = cachedCurseForgeClassID(word); id > 0) return id;
  if (c) {
    if (auto classes = c->Classes(ctx)) {
      auto ids = classIDsByType(classes->Items);
      cacheCurseForgeClassIDs(ids);
      if (auto it = ids.find(word); it != ids.end() && it->second > 0) return it->second;
    }
  }
  auto it = kFallbackClassIDs.find(word);
  return it == kFallbackClassIDs.end() ? 0 : it->second;
}

}  // namespace kx::mine::modload::mods::curseforge
