// The server catalog's page methods of App: the public list and category
// reads, the catalog account read, images as base64, and thin methods over
// the catalog client whose token the page sets.
#include "app.h"

#include "backend/addons/config/endpoint.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::launcher {

namespace {

namespace rs = requests::server;

// Sent as "limit" by both server lists, so their page numbers count in steps of 20.
constexpr int kPageSize = 20;

Error noEndpoints() { return Error("нет доступных адресов мониторинга"); }

// Removes every leading slash, so "//api/v1" becomes "api/v1" and the caller's own "/" is the only
// one between endpoint and path.
std::string stripLeadingSlashes(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p);
}

// The catalog's public GET: each endpoint in turn until one answers; the
// first answer is final whatever its status.
template <class T>
Status monitoringGetJSON(const http::Client& client, const std::vector<std::string>& endpoints,
                         const Context& ctx, std::string_view path, T& out) {
  // Holds the newest transport error; it is still empty after the loop only if there were no
  // endpoints at all.
  std::optional<Error> last;
  for (const std::string& endpoint : endpoints) {
    http::Request req(ctx, "GET", endpoint + "/" + stripLeadingSlashes(path));
    req.header.Set("User-Agent", "KestrovaLauncher");
    req.header.Set("Accept", "application/json");
    auto resp = client.Do(req);
    if (!resp) {
      // Once the caller's context has ended, the remaining addresses would fail the same way, so
      // the loop stops and the error is returned without a log line.
      if (ctx.Done()) return Fail(resp.error());
      log::Printf("monitoring %s: %v — пробую следующий адрес", endpoint, resp.error());
      last = resp.error();
      continue;
    }
    // Only a missing answer moves on to the next endpoint. A 404 or 500 from the first one ends
    // the call, with the trimmed body in the message, such as "HTTP 404: not found".
    if (resp->status_code < 200 || resp->status_code > 299)
      return Fail(Errorf("HTTP %d: %s", resp->status_code, strings::TrimSpace(resp->body)));
    // A body that does not decode is final too: the decoding error is returned and no other
    // endpoint is asked.
    return json::Unmarshal(resp->body, out);
  }
  return Fail(last ? *last : noEndpoints());
}

// Each call gets a client of its own, so one method's time limit does not touch another's or that
// of catalog_.
http::Client clientWithTimeout(std::chrono::seconds t) {
  http::Client c;
  c.timeout = t;
  return c;
}

// Filters as query components, the commas between them kept.
std::string filterList(const std::vector<std::string>& filters) {
  // Each filter is escaped before joining, so a comma within one cannot pass for a separator:
  // "pvp" and "a,b" give "pvp,a%2Cb". Escaping the joined text would encode the separators as
  // well.
  std::vector<std::string> escaped;
  escaped.reserve(filters.size());
  for (const std::string& f : filters) escaped.push_back(http::QueryEscape(f));
  return strings::Join(escaped, ",");
}

// Logs the method's line when the client's call failed; the result passes
// unchanged.
template <class T>
Result<T> logged(Result<T> r, std::string_view line) {
  // line is used as the log format and must hold exactly one verb, for the error.
  if (!r) log::Printf(line, r.error());
  return r;
}

}  // namespace

// Asked anew for each request, so a changed list takes effect without a restart. The constructor
// also hands this method to catalog_ through Bases, which gives the client and the direct requests
// here the same source of addresses.
std::vector<std::string> App::catalogEndpoints() const {
  return deps_.catalogEndpoints ? deps_.catalogEndpoints() : config::GetMonitoringEndpoints();
}

Result<serverbrowser::ServersResponse> App::GetServers(const Context& ctx, std::uint64_t page,
                                                       const std::vector<std::string>& filters,
                                                       const std::string& parametr) {
  log::Printf("Запрос: %d [%s]", page, strings::Join(filters, " "));
  // Page 2 with the filters "pvp" and "rpg" and parametr "online" gives
  // "api/v1/page/2?limit=20&data=pvp,rpg&parametr=online". filterList has already escaped its
  // parts, so its result must not be escaped again.
  const std::string path = Sprintf("api/v1/page/%d?limit=%d&data=%s&parametr=%s", page, kPageSize,
                                   filterList(filters), http::QueryEscape(parametr));
  serverbrowser::ServersResponse out;
  // On failure out may be partly filled, so only the error is returned and out is dropped.
  if (auto st = monitoringGetJSON(clientWithTimeout(std::chrono::seconds(30)), catalogEndpoints(), ctx, path, out);
      !st) {
    log::Printf("Error get server list: %v", st.error());
    return Fail(st.error());
  }
  return out;
}

Result<serverbrowser::ServersResponse> App::GetServersByCategory(const Context& ctx, std::uint64_t categoryID,
                                                                 const std::string& modpackID,
                                                                 const std::string& version,
                                                                 const std::string& search, std::uint64_t page,
                                                                 const std::string& parametr) {
  log::Printf("Запрос на сервера по категориям и версиям\ncategoryID: %d, version: %s, currentPage: %d search: %s",
              categoryID, version, page, search);
  // version is part of the path and is escaped as a segment, while search, parametr and modpackID
  // are query values. Empty ones are still sent, as in "search=&parametr=", so the set of keys
  // does not vary. The arguments must follow the order of the verbs: page comes before the limit.
  const std::string path =
      Sprintf("api/v1/category/%d/version/%s/page/%d/?limit=%d&search=%s&parametr=%s&modpack_id=%s", categoryID,
              rs::pathSegment(version), page, kPageSize, http::QueryEscape(search), http::QueryEscape(parametr),
              http::QueryEscape(modpackID));
  serverbrowser::ServersResponse out;
  if (auto st = monitoringGetJSON(clientWithTimeout(std::chrono::seconds(30)), catalogEndpoints(), ctx, path, out);
      !st) {
    log::Printf("Error get servers by category: %v", st.error());
    return Fail(st.error());
  }
  return out;
}

Result<serverbrowser::CategoryResponse> App::Getcategories(const Context& ctx) {
  serverbrowser::CategoryResponse out;
  // Takes no input from the page, so the path is fixed; the time limit is 10 seconds against 30
  // for the server lists.
  if (auto st = monitoringGetJSON(clientWithTimeout(std::chrono::seconds(10)), catalogEndpoints(), ctx,
                                  "api/v1/categories", out);
      !st) {
    log::Printf("Error get subcategories: %v", st.error());
    return Fail(st.error());
  }
  return out;
}

// Reads the account with the token given by the page in this call, not the one stored in catalog_.
// The last argument is accepted and ignored, so the page still has to pass it in its place.
Result<json::Value> App::CallPartnerAPI(const Context& ctx, const std::string& token, const std::string& kid,
                                        const std::string&) {
  const http::Client client = clientWithTimeout(std::chrono::seconds(10));
  std::optional<Error> last;
  for (const std::string& endpoint : catalogEndpoints()) {
    http::Request req(ctx, "POST", endpoint + "/launcher/api/v1/user/me");
    // The token is sent just as received, with no scheme such as "Bearer" put before it; the
    // caller supplies the whole header value.
    req.header.Set("Authorization", token);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("XJWTKid", kid);
    req.body = "{}";
    auto resp = client.Do(req);
    // The same fallback as in monitoringGetJSON: only a transport failure leads to the next
    // endpoint, and an ended context stops the loop.
    if (!resp) {
      if (ctx.Done()) return Fail(resp.error());
      last = resp.error();
      continue;
    }
    json::Value v;
    // The status code is not consulted. A 401 whose body is a JSON object reaches the page as that
    // object, while an array, a bare number or broken text becomes null.
    if (!json::Unmarshal(resp->body, v) || !v.is_object()) return json::Value();
    return v;
  }
  if (last) return Fail(*last);
  // Reached only with an empty endpoint list; the page then gets null, where the public lists
  // return an error.
  return json::Value();
}

Result<std::string> App::GetImageAsBase64(const Context& ctx, const std::string& name, const std::string& localPath) {
  // A local path takes precedence: the file is read, no request is made, and name is ignored. A
  // failed read is returned as the error and does not fall back to the network.
  if (!localPath.empty()) {
    const std::string data = KX_TRY(ReadFile(strings::TrimSpace(localPath)));
    return base64::Encode(data, base64::Encoding::Std);
  }
  const http::Client client;
  std::optional<Error> last;
  for (const std::string& endpoint : catalogEndpoints()) {
    // name is escaped as one path segment, so it names a single entry under /img/ on each
    // endpoint.
    http::Request req(ctx, "GET", endpoint + "/img/" + rs::pathSegment(name));
    auto resp = client.Do(req);
    if (!resp) {
      if (ctx.Done()) return Fail(resp.error());
      last = resp.error();
      continue;
    }
    // Stricter than the JSON reads, which take any 2xx: here 204 or 206 is an error as well. As
    // there, the first answer decides, so an image missing on one endpoint is not looked for on
    // the next.
    if (resp->status_code != 200) return Fail(Errorf("сервер вернул ошибку: %d", resp->status_code));
    // Plain base64 of the body, without a "data:" prefix or media type; the page has to add those
    // if it needs them.
    return base64::Encode(resp->body, base64::Encoding::Std);
  }
  return Fail(last ? *last : noEndpoints());
}

// ---------------------------------------------------------------- over the client

Result<rs::Response> App::ServerAddApp(const Context& ctx, const std::string& email, const std::string& address,
                                       const std::string& headDescription, const std::string& fullDescription,
                                       const std::vector<std::string>& modes,
                                       const std::vector<std::string>& miniGames,
                                       const std::vector<std::string>& options) {
  // ServerAdd is a free function, not a method of the client, so the endpoints and the token last
  // set through SetToken are passed explicitly.
  return logged(rs::ServerAdd(ctx, catalogEndpoints(), catalog_.Token(), email, address, headDescription,
                              fullDescription, modes, miniGames, options),
                "Error: %v");
}

Result<rs::GetServersResponse> App::ServersGet(const Context& ctx) {
  // This and the similar methods below add only a log line of their own; the client's result,
  // value or error, reaches the page unchanged.
  return logged(catalog_.ServersGet(ctx), "Ошибка получения серверов: %v");
}

Result<rs::ServerUpdateResponse> App::ServerUpdateCode(const Context& ctx, std::uint64_t id) {
  return logged(catalog_.ServerRequestUpdate(ctx, id), "Ошибка обновления кода: %v");
}

Result<rs::ServerUpdateOwnerResponse> App::ServerConfirmOwner(const Context& ctx, std::uint64_t id) {
  return logged(catalog_.ServerConfirmOwner(ctx, id), "Ошибка при подтверждении владельца: %v");
}

Result<rs::ServerDetailResponse> App::ServerGetDetail(const Context& ctx, std::uint64_t id) {
  return logged(catalog_.ServerRequestDetail(ctx, id), "Ошибка при получение сервера: %v");
}

Result<std::vector<rs::CategorySubType>> App::GetServerSubCategories(const Context& ctx) {
  return logged(catalog_.GetSubCategories(ctx), "Ошибка получения категорий: %v");
}

Result<rs::VersionRespond> App::GetVersions(const Context& ctx) {
  return logged(catalog_.GetVersions(ctx), "Ошибка получения версий: %v");
}

Result<rs::UploadImageResponse> App::UploadImage(const Context& ctx, const std::string& serverID,
                                                 const std::string& kind, const std::string& fileName,
                                                 const std::string& image) {
  // Failure can come in two ways: the call itself fails, which KX_TRY returns at once, or it
  // succeeds with a record whose error text is set. Both become a failed result, so the page has
  // one case to handle.
  auto rec = KX_TRY(catalog_.UploadServerImageFromBytes(ctx, serverID, kind, fileName, image));
  if (!rec.error.empty()) return Fail(rec.error);
  return rec;
}

Result<rs::UploadScreenshotsResponse> App::UploadServerScreenshots(const Context& ctx, const std::string& serverID,
                                                                   const std::vector<std::string>& screenshots) {
  // From here on, methods that just return the client's result write no log line here when it
  // fails.
  return catalog_.UploadServerScreenshots(ctx, serverID, screenshots);
}

Result<rs::UpdateServerResponse> App::RequestUpdateServer(const Context& ctx, const std::string& serverID,
                                                          const rs::UpdateServerDTO& card) {
  // The client returns a record and an optional error side by side. The error wins, and a record
  // that came with it is dropped.
  auto r = catalog_.UpdateServer(ctx, serverID, card);
  if (r.err) return Fail(*r.err);
  return r.record;
}

Result<rs::ServerModpackUpdateResponse> App::RequestUpdateServerModpack(const Context& ctx, std::uint64_t serverID,
                                                                        const rs::Modpack& pack) {
  return catalog_.ServerUpdateModpack(ctx, serverID, pack);
}

Result<rs::ServerPingList> App::RequestGetOnlineHistory(const Context& ctx, std::uint64_t id) {
  return catalog_.ServerGelOnlineHistory(ctx, id);
}

Result<rs::ServerDetailGetResponse> App::RequestGetServerDetail(const Context& ctx, const std::string& id) {
  return catalog_.ServerDetailGet(ctx, id);
}

Result<rs::ResponseVote> App::RequestServerAddVote(const Context& ctx, std::uint64_t id, const std::string& username) {
  return catalog_.ServerAddVote(ctx, id, username);
}

Result<json::Value> App::RequestAddReview(const Context& ctx, const json::Value& review) {
  // Reviews and favourites pass as raw JSON in both directions, with no typed record here, so a
  // change of their fields needs no change in these methods.
  return catalog_.AddReview(ctx, review);
}

Result<json::Value> App::RequestAddReviewLike(const Context& ctx, std::uint64_t reviewID) {
  return catalog_.AddReviewLike(ctx, reviewID);
}

Result<json::Value> App::RequestDeleteReviewLike(const Context& ctx, std::uint64_t reviewID) {
  return catalog_.DeleteReviewLike(ctx, reviewID);
}

Result<json::Value> App::RequestGetReviews(const Context& ctx, std::uint64_t serverID) {
  return catalog_.GetReviews(ctx, serverID);
}

Result<json::Value> App::RequestServerFavorite(const Context& ctx, std::uint64_t serverID) {
  return catalog_.ServerFavoriteCreate(ctx, serverID);
}

Result<json::Value> App::RequestServerFavoriteGets(const Context& ctx) { return catalog_.ServerFavoriteGets(ctx); }

// The page passes image bytes as a list of numbers 0 to 255 (or, as the
// codec writes bytes, one base64 text).
static Result<std::string> imageBytes(const json::Value& v) {
  // A missing image counts as zero bytes, not as an error, and goes on to the upload as an empty
  // string.
  if (v.is_null()) return std::string();
  if (v.is_string()) {
    // The string is written back as JSON and read as json::Bytes, which leaves the base64 decoding
    // to the codec. Text it cannot decode is returned as its error.
    json::Bytes b;
    KX_CHECK(json::Unmarshal(json::Marshal(v), b));
    return std::string(b.begin(), b.end());
  }
  // The number counts the page's arguments: serverID, kind and fileName come first, and the
  // context is not one of them.
  if (!v.is_array()) return Fail("argument 4: image bytes must be a list of numbers");
  std::string out;
  out.reserve(v.size());
  for (const json::Value& e : v) {
    // The type is tested first, so 12.0 or "12" is refused before get is called. One bad element
    // rejects the whole list; nothing is cut to fit.
    if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)
      return Fail("argument 4: image bytes must be numbers from 0 to 255");
    // Values from 128 up may turn negative as char, but the byte is the same: 137, 80, 78, 71
    // become 0x89 followed by "PNG".
    out.push_back(static_cast<char>(e.get<std::int64_t>()));
  }
  return out;
}

// Called from App::Bind, so these methods share the main.App prefix with the shell's own. As
// there, each name is what the page calls, and the bindings keep this.
void App::bindCatalog(webview::Bindings& b) {
  b.Bind("main", "App", "GetServers", &App::GetServers, this);
  b.Bind("main", "App", "GetServersByCategory", &App::GetServersByCategory, this);
  b.Bind("main", "App", "Getcategories", &App::Getcategories, this);
  b.Bind("main", "App", "CallPartnerAPI", &App::CallPartnerAPI, this);
  b.Bind("main", "App", "GetImageAsBase64", &App::GetImageAsBase64, this);
  b.Bind("main", "App", "ServerAddApp", &App::ServerAddApp, this);
  b.Bind("main", "App", "ServersGet", &App::ServersGet, this);
  b.Bind("main", "App", "ServerUpdateCode", &App::ServerUpdateCode, this);
  b.Bind("main", "App", "ServerConfirmOwner", &App::ServerConfirmOwner, this);
  b.Bind("main", "App", "ServerGetDetail", &App::ServerGetDetail, this);
  b.Bind("main", "App", "GetServerSubCategories", &App::GetServerSubCategories, this);
  b.Bind("main", "App", "GetVersions", &App::GetVersions, this);
  // Bound through a lambda because UploadImage takes raw bytes in a std::string, while the page
  // sends a list of numbers or base64 text. Binding the method directly would skip that
  // conversion.
  b.BindFunc("main", "App", "UploadImage",
             [this](const Context& ctx, std::string serverID, std::string kind, std::string fileName,
                    json::Value image) -> Result<rs::UploadImageResponse> {
               // A malformed image ends the call here, before any request is sent.
               const std::string bytes = KX_TRY(imageBytes(image));
               return UploadImage(ctx, serverID, kind, fileName, bytes);
             });
  b.Bind("main", "App", "UploadServerScreenshots", &App::UploadServerScreenshots, this);
  b.Bind("main", "App", "RequestUpdateServer", &App::RequestUpdateServer, this);
  b.Bind("main", "App", "RequestUpdateServerModpack", &App::RequestUpdateServerModpack, this);
  b.Bind("main", "App", "RequestGetOnlineHistory", &App::RequestGetOnlineHistory, this);
  b.Bind("main", "App", "RequestGetServerDetail", &App::RequestGetServerDetail, this);
  b.Bind("main", "App", "RequestServerAddVote", &App::RequestServerAddVote, this);
  b.Bind("main", "App", "RequestAddReview", &App::RequestAddReview, this);
  b.Bind("main", "App", "RequestAddReviewLike", &App::RequestAddReviewLike, this);
  b.Bind("main", "App", "RequestDeleteReviewLike", &App::RequestDeleteReviewLike, this);
  b.Bind("main", "App", "RequestGetReviews", &App::RequestGetReviews, this);
  b.Bind("main", "App", "RequestServerFavorite", &App::RequestServerFavorite, this);
  b.Bind("main", "App", "RequestServerFavoriteGets", &App::RequestServerFavoriteGets, this);
}

}  // namespace kx::launcher
