#include "requests/server/api_client.h"

#include <filesystem>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "backend/velkapi/partner_jwt.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/files.h"
#include "core/strings.h"
#include "platform/http/multipart.h"
#include "platform/http/url.h"

namespace kx::requests::server {

namespace {

constexpr std::string_view kFailoverLine = "monitoring %s: %v — пробую следующий адрес";

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// A reply read into rec; the decoding error, when there is one.
template <class T>
Status decodeInto(std::string_view body, T& rec) {
  return json::Unmarshal(body, rec);
}

template <class T>
Result<T> decodeOrFail(const http::Response& resp) {
  T rec{};
  KX_CHECK(decodeInto(resp.body, rec));
  return rec;
}

// Any JSON value; a body that is none gives null.
json::Value anyValue(std::string_view body) {
  json::Value v;
  if (!json::Unmarshal(body, v)) return json::Value();
  return v;
}

}  // namespace

std::string pathSegment(std::string_view s) {
  if (!s.empty() && s.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  return http::PathEscape(s);
}

void APIClient::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

std::string APIClient::Token() const {
  std::lock_guard lk(mu_);
  return token_;
}

std::vector<std::string> APIClient::baseList() const {
  std::vector<std::string> out;
  if (Bases) {
    for (const std::string& raw : Bases()) {
      std::string b = strings::TrimSpace(raw);
      if (b.empty()) continue;
      while (!b.empty() && b.back() == '/') b.pop_back();
      out.push_back(b + "/");
    }
  }
  if (out.empty()) out.push_back(BaseURL);
  return out;
}

Result<http::Response> APIClient::attempt(const Context& ctx, std::string_view method, const std::string& url,
                                          const std::optional<std::string>& body) {
  http::Request req(ctx, std::string(method), url);
  req.header.Set("Authorization", strings::TrimSpace(Token()));
  req.header.Set("Content-Type", "application/json");
  if (body) req.body = *body;
  return HTTP.Do(req);
}

Result<http::Response> APIClient::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                            const std::optional<std::string>& encoded) {
  log::Printf("Body: %v", encoded ? *encoded : std::string("<nil>"));
  if (encoded) log::Printf("Sending JSON: % s", *encoded);
  std::optional<Error> last;
  for (const std::string& base : baseList()) {
    const std::string url = base + std::string(path);
    auto resp = attempt(ctx, method, url, encoded);
    if (!resp) {
      // A request the caller gave up on is not sent elsewhere.
      if (ctx.Done()) return Fail(resp.error());
      log::Printf(kFailoverLine, base, resp.error());
      last = resp.error();
      continue;
    }
    if (!shouldRefreshAuthToken(resp->status_code, resp->body)) return resp;
    auto fresh = refreshLauncherToken();
    if (!fresh) return resp;
    std::string token = strings::TrimSpace(*fresh);
    if (token.empty()) return resp;
    SetToken(token);
    return attempt(ctx, method, url, encoded);
  }
  return Fail(last ? *last : Error("monitoring: no base url"));
}

bool APIClient::shouldRefreshAuthToken(int status, std::string_view body) {
  if (status == 401 || status == 403) return true;
  if (body.empty()) return false;
  tokenCheckBody rec;
  if (!json::Unmarshal(body, rec)) return false;
  if (rec.code == 401 || rec.code == 403) return true;
  std::string text = strings::ToLower(strings::TrimSpace(rec.error));
  if (text.empty()) text = strings::ToLower(strings::TrimSpace(rec.message));
  return strings::Contains(text, "401") || strings::Contains(text, "403") || strings::Contains(text, "invalid token");
}

Result<std::string> APIClient::refreshLauncherToken() {
  auto session = velkapi::auth::microsoft::LoadSession();
  if (!session) return Fail(Errorf("cannot load session: %w", session.error()));
  velkapi::auth::Session s = std::move(*session);

  std::string candidate = strings::TrimSpace(s.LauncherToken);
  if (candidate.empty()) candidate = strings::TrimSpace(s.AccessToken);
  if (!candidate.empty() && candidate != strings::TrimSpace(Token())) {
    if (auto info = velkapi::LauncherJWTInfo(candidate)) {
      const Clock& c = clock ? *clock : SystemClock();
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
      // Another part of the program renewed the session meanwhile.
      if (info->exp > now + 30) return candidate;
    }
  }
  if (strings::TrimSpace(s.RefreshToken).empty()) return Fail("no refresh token in session");

  // The process's one renewal, of the token the session holds now (an
  // expiring one counts as refused).
  const std::string apiBase = APIBase ? APIBase() : config::GetEndpoint();
  auto r = velkapi::auth::microsoft::RenewLauncherToken(Context::Background(), apiBase,
                                                        candidate.empty() ? strings::TrimSpace(Token()) : candidate);
  if (!r && Is(r.error(), velkapi::auth::microsoft::ErrLauncherRefreshRefused()))
    return Fail("launcher token refresh failed");
  if (!r && Is(r.error(), velkapi::auth::microsoft::ErrNoRefreshToken())) return Fail("no refresh token in session");
  return r;
}

// ---------------------------------------------------------------- common

Result<std::vector<CategorySubType>> APIClient::GetSubCategories(const Context& ctx) {
  auto resp = KX_TRY(doRequest(ctx, "GET", "api/v1/server/subtypes"));
  auto rec = KX_TRY(decodeOrFail<SubCategoriesResponse>(resp));
  if (!rec.error.empty()) return Fail(rec.error);
  return rec.subtypes;
}

Result<VersionRespond> APIClient::GetVersions(const Context& ctx) {
  auto resp = KX_TRY(doRequest(ctx, "GET", "api/v1/versions"));
  return decodeOrFail<VersionRespond>(resp);
}

Result<GetServersResponse> APIClient::ServersGet(const Context& ctx) {
  auto resp = KX_TRY(doRequest(ctx, "GET", "launcher/api/v1/myservers"));
  return decodeOrFail<GetServersResponse>(resp);
}

Result<ServerDetailResponse> APIClient::ServerRequestDetail(const Context& ctx, std::uint64_t id) {
  const std::string path = "launcher/api/v1/server/" + decimal(id);
  log::Printf("Path: %s", path);
  auto resp = KX_TRY(doRequest(ctx, "GET", path));
  return decodeOrFail<ServerDetailResponse>(resp);
}

Result<ServerDetailGetResponse> APIClient::ServerDetailGet(const Context& ctx, std::string_view id) {
  const std::string seg = pathSegment(id);
  const std::string own = "launcher/api/v1/server/" + seg;
  const std::string pub = "api/v1/server/" + seg;
  log::Printf("Path: %s", own);
  auto first = doRequest(ctx, "GET", own);
  if (first && first->status_code != 401 && first->status_code != 403)
    return decodeOrFail<ServerDetailGetResponse>(*first);
  log::Printf("Path: %s", pub);
  auto second = KX_TRY(doRequest(ctx, "GET", pub));
  return decodeOrFail<ServerDetailGetResponse>(second);
}

Result<ServerPingList> APIClient::ServerGelOnlineHistory(const Context& ctx, std::uint64_t id) {
  const std::string path = "api/v1/server/" + decimal(id) + "/online-history/";
  log::Printf("Path: %s", path);
  auto resp = KX_TRY(doRequest(ctx, "GET", path));
  ServerPingList out;
  KX_CHECK(decodeInto(resp.body, out.ServerPings));
  return out;
}

Result<ResponseVote> APIClient::ServerAddVote(const Context& ctx, std::uint64_t id, std::string_view username) {
  auto resp = KX_TRY(doRequest(ctx, "POST", "api/v1/server/add/vote",
                               json::Marshal(Vote{id, std::string(username)})));
  ResponseVote rec;
  (void)decodeInto(resp.body, rec);  // the record holds what could be read
  return rec;
}

Result<ServerUpdateResponse> APIClient::ServerRequestUpdate(const Context& ctx, std::uint64_t id) {
  auto resp = KX_TRY(doRequest(ctx, "POST", "launcher/api/v1/server/update/code",
                               json::Marshal(UpdateCodeRequest{id})));
  return decodeOrFail<ServerUpdateResponse>(resp);
}

Result<ServerUpdateOwnerResponse> APIClient::ServerConfirmOwner(const Context& ctx, std::uint64_t id) {
  auto resp = KX_TRY(doRequest(ctx, "POST", "launcher/api/v1/server/update/owner", json::Marshal(UpdateCodeRequest{id})));
  return decodeOrFail<ServerUpdateOwnerResponse>(resp);
}

Result<json::Value> APIClient::AddReview(const Context& ctx, const json::Value& review) {
  auto resp = KX_TRY(doRequest(ctx, "POST", "launcher/api/v1/review/", json::Marshal(review)));
  return anyValue(resp.body);
}

Result<json::Value> APIClient::AddReviewLike(const Context& ctx, std::uint64_t reviewID) {
  auto resp = KX_TRY(doRequest(ctx, "POST", "launcher/api/v1/review/" + decimal(reviewID) + "/like"));
  return anyValue(resp.body);
}

Result<json::Value> APIClient::DeleteReviewLike(const Context& ctx, std::uint64_t reviewID) {
  auto resp = KX_TRY(doRequest(ctx, "DELETE", "launcher/api/v1/review/" + decimal(reviewID) + "/like"));
  return anyValue(resp.body);
}

Result<json::Value> APIClient::GetReviews(const Context& ctx, std::uint64_t serverID) {
  auto resp = doRequest(ctx, "GET", "launcher/api/v1/review/" + decimal(serverID));
  if (!resp) {
    log::Printf("Ошибка отправки запроса");
    return Fail(resp.error());
  }
  return anyValue(resp->body);
}

Result<json::Value> APIClient::ServerFavoriteCreate(const Context& ctx, std::uint64_t serverID) {
  auto resp = doRequest(ctx, "POST", "launcher/api/v1/server/" + decimal(serverID) + "/favorite");
  if (!resp) return Fail(Errorf("request failed: %w", resp.error()));
  json::Value v;
  if (auto st = json::Unmarshal(resp->body, v); !st) return Fail(Errorf("decode failed: %w", st.error()));
  if (!v.is_object()) return Fail(Errorf("decode failed: %w", Error("json: cannot unmarshal into a JSON object")));
  log::Printf("FavoriteCreate response: %+v", json::Marshal(v));
  return v;
}

Result<json::Value> APIClient::ServerFavoriteGets(const Context& ctx) {
  auto resp = KX_TRY(doRequest(ctx, "GET", "launcher/api/v1/server/favorites"));
  return anyValue(resp.body);
}

// ---------------------------------------------------------------- direct

Result<http::Response> APIClient::direct(const Context& ctx, std::string_view method, std::string_view path,
                                         const std::string& contentType, const std::string& body) {
  std::optional<Error> last;
  for (const std::string& base : baseList()) {
    http::Request req(ctx, std::string(method), base + std::string(path));
    req.header.Set("Content-Type", contentType);
    req.header.Set("Authorization", Token());
    req.body = body;
    auto resp = HTTP.Do(req);
    if (resp) return resp;
    if (ctx.Done()) return Fail(resp.error());
    last = resp.error();
  }
  return Fail(last ? *last : Error("monitoring: no base url"));
}

namespace {

// A form with one "file" part, or none when there are no bytes.
std::pair<std::string, std::string> imageForm(std::string_view fileName, std::string_view image) {
  std::string body;
  http::MultipartWriter w(&body);
  if (!image.empty()) {
    (void)w.CreateFormFile("file", fileName);
    (void)w.Write(image);
  }
  (void)w.Close();
  return {w.FormDataContentType(), std::move(body)};
}

std::string uploadImagePath(std::string_view serverID, std::string_view kind) {
  return "launcher/api/v1/server/uploadImage/" + pathSegment(serverID) + "/" + pathSegment(kind);
}

}  // namespace

Result<UploadImageResponse> APIClient::UploadServerImageFromBytes(const Context& ctx, std::string_view serverID,
                                                                  std::string_view kind, std::string_view fileName,
                                                                  std::string_view image) {
  auto [contentType, body] = imageForm(fileName, image);
  auto resp = direct(ctx, "PUT", uploadImagePath(serverID, kind), contentType, body);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) {
    log::Printf("uploadImage: %d %s", resp->status_code, resp->body);
    return Fail(Errorf("сервер вернул %d: %s", resp->status_code, resp->body));
  }
  UploadImageResponse rec;
  if (auto st = decodeInto(resp->body, rec); !st)
    return Fail(Errorf("не удалось распарсить JSON: %v. Ответ сервера: %s", st.error(), resp->body));
  return rec;
}

Result<UploadImageResponse> APIClient::UploadServerImage(const Context& ctx, std::string_view serverID,
                                                         std::string_view kind, const std::string& filePath) {
  const std::string data = KX_TRY(ReadFile(filePath));
  auto [contentType, body] = imageForm(std::filesystem::path(filePath).filename().string(), data);
  auto resp = KX_TRY(direct(ctx, "PUT", uploadImagePath(serverID, kind), contentType, body));
  return decodeOrFail<UploadImageResponse>(resp);
}

Result<UploadScreenshotsResponse> APIClient::UploadServerScreenshots(const Context& ctx, std::string_view serverID,
                                                                     const std::vector<std::string>& screenshots) {
  const std::string body = json::Marshal(UploadScreenshotsRequest{screenshots});
  auto resp = KX_TRY(direct(ctx, "POST", "launcher/api/v1/server/uploadScreenshots/" + pathSegment(serverID),
                            "application/json", body));
  if (resp.status_code != 200) return Fail(Errorf("сервер вернул %d: %s", resp.status_code, resp.body));
  UploadScreenshotsResponse rec;
  if (auto st = decodeInto(resp.body, rec); !st)
    return Fail(Errorf("ошибка парсинга JSON: %v. Ответ: %s", st.error(), resp.body));
  return rec;
}

APIClient::UpdateServerResult APIClient::UpdateServer(const Context& ctx, std::string_view serverID,
                                                      const UpdateServerDTO& card) {
  auto resp = direct(ctx, "PUT", "launcher/api/v1/server/update/" + pathSegment(serverID), "application/json",
                     json::Marshal(card));
  if (!resp) return {{}, resp.error()};
  UpdateServerResponse rec;
  auto st = decodeInto(resp->body, rec);
  if (resp->status_code == 200) {
    if (!st) return {{}, Errorf("ошибка парсинга ответа: %v", st.error())};
    return {std::move(rec), std::nullopt};
  }
  if (!rec.error.empty()) {
    Error err(rec.error);
    return {std::move(rec), err};
  }
  return {{}, Errorf("сервер вернул код %d: %s", resp->status_code, resp->body)};
}

Result<ServerModpackUpdateResponse> APIClient::ServerUpdateModpack(const Context& ctx, std::uint64_t serverID,
                                                                   const Modpack& pack) {
  const std::string body = json::Marshal(pack);
  log::Printf("Json data: \n%v", body);
  auto resp = KX_TRY(direct(ctx, "PUT", "launcher/api/v1/server/modpack/update/" + decimal(serverID),
                            "application/json", body));
  ServerModpackUpdateResponse rec;
  if (auto st = decodeInto(resp.body, rec); !st) return Fail(Errorf("ошибка парсинга ответа: %v", st.error()));
  return rec;
}

// ---------------------------------------------------------------- submission

Result<Response> ServerAdd(const Context& ctx, const std::vector<std::string>& endpoints, std::string_view token,
                           std::string_view email, std::string_view address, std::string_view headDescription,
                           std::string_view fullDescription, const std::vector<std::string>& modes,
                           const std::vector<std::string>& miniGames, const std::vector<std::string>& options) {
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["address"] = std::string(address);
  if (!strings::TrimSpace(headDescription).empty()) body["head_description"] = std::string(headDescription);
  if (!strings::TrimSpace(fullDescription).empty()) body["full_description"] = std::string(fullDescription);
  if (!modes.empty()) body["modes"] = modes;
  if (!miniGames.empty()) body["mini_games"] = miniGames;
  if (!options.empty()) body["options"] = options;
  const std::string encoded = json::Marshal(body);

  http::Client client;
  client.timeout = std::chrono::seconds(10);
  std::optional<Error> last;
  for (const std::string& endpoint : endpoints) {
    http::Request req(ctx, "POST", endpoint + "/api/v1/server/add");
    req.header.Set("Content-Type", "application/json");
    if (!strings::TrimSpace(token).empty()) req.header.Set("Authorization", std::string(token));
    req.body = encoded;
    auto resp = client.Do(req);
    if (!resp) {
      if (ctx.Done()) return Fail(resp.error());
      last = resp.error();
      continue;
    }
    Response rec;
    (void)decodeInto(resp->body, rec);  // the record holds what could be read
    return rec;
  }
  if (last) return Fail(*last);
  return Response{};
}

Result<Response> ServerAdd(const Context& ctx, std::string_view token, std::string_view email,
                           std::string_view address, std::string_view headDescription,
                           std::string_view fullDescription, const std::vector<std::string>& modes,
                           const std::vector<std::string>& miniGames, const std::vector<std::string>& options) {
  return ServerAdd(ctx, config::GetMonitoringEndpoints(), token, email, address, headDescription, fullDescription,
                   modes, miniGames, options);
}

}  // namespace kx::requests::server
