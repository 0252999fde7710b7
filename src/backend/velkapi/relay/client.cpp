#include "backend/velkapi/relay/client.h"

#include <cstdlib>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/auth/velkapi/velkapi.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/client.h"

namespace kx::velkapi::relay {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMaxReply = 4 << 20;
constexpr size_t kDebugCut = 8192;
constexpr auto kExchangeTimeout = 60s;

struct velkAPIEnvelope {
  std::optional<bool> status;
  std::optional<bool> ok;
  std::optional<std::string> message;
  std::optional<std::string> error;
  json::Raw data;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = velkAPIEnvelope;
    return fields(field("status", &E::status), field("ok", &E::ok), field("message", &E::message),
                  field("error", &E::error), field("data", &E::data));
  }
  std::string msg() const {
    if (message) return strings::TrimSpace(*message);
    if (error) return strings::TrimSpace(*error);
    return "";
  }
  bool anyKey() const { return !data.empty() || ok || status || message || error; }
};

// Texts that quote a reply body show it with the secret masked.
Error quoted(std::string_view format, std::string_view body) { return Errorf(format, maskSecrets(body)); }

Error refusal(const velkAPIEnvelope& env, std::string_view body) {
  auto m = env.msg();
  return m.empty() ? quoted("velkapi error: %s", body) : Errorf("velkapi error: %s", m);
}

template <class Resp>
Result<Resp> decodeData(const velkAPIEnvelope& env) {
  Resp r{};
  if (auto st = json::Unmarshal(env.data.bytes, r); !st) return Fail(Wrap(st.error(), "decode velkapi data"));
  return r;
}

template <class Resp>
Result<Resp> decodeFirstTry(std::string_view body) {
  velkAPIEnvelope env;
  if (json::Unmarshal(body, env) && env.anyKey()) {
    const bool refused = env.ok ? !*env.ok : (env.status && !*env.status);
    if (refused) return Fail(refusal(env, body));
    if (!env.data.empty()) return decodeData<Resp>(env);
  }
  Resp r{};
  if (!json::Unmarshal(body, r)) return Fail(quoted("cannot decode response: %s", body));
  return r;
}

template <class Resp>
Result<Resp> decodeRetry(std::string_view body) {
  if (Resp r{}; json::Unmarshal(body, r)) return r;
  velkAPIEnvelope env;
  if (!json::Unmarshal(body, env)) return Fail(quoted("cannot decode response: %s", body));
  const bool refused = env.ok ? !*env.ok : (env.status && !*env.status);
  if (refused) return Fail(refusal(env, body));
  if (!env.data.empty()) return decodeData<Resp>(env);
  return Fail(quoted("velkapi response has no data: %s", body));
}

Result<std::string> loadLauncherBearer() {
  auto s = auth::microsoft::LoadSession();
  if (!s) return Fail(Wrap(s.error(), "cannot load session"));
  auto bearer = strings::TrimSpace(s->LauncherToken);
  if (bearer.empty()) bearer = strings::TrimSpace(s->AccessToken);
  if (bearer.empty()) return Fail("empty launcher bearer token (do auth-microsoft or auth-velkauth)");
  return bearer;
}

// The bearer that replaces the rejected one, or nothing when none could be
// had.
std::optional<std::string> refreshBearer(std::string_view base, std::string_view rejected) {
  auto r = auth::microsoft::RenewLauncherToken(Context::Background(), base, rejected);
  if (!r) return std::nullopt;
  return *r;
}

Result<http::Response> post(const http::Client& c, const Context& ctx, const std::string& url,
                            const std::string& bearer, const std::string& body) {
  http::Request req(ctx, "POST", url);
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + bearer);
  req.body = body;
  req.max_body = kMaxReply;
  req.truncate_body = true;
  return c.Do(req);
}

template <class Req, class Resp>
Result<Resp> doVelkAPIPost(const Context& ctx, std::string_view baseURL, std::string_view bearerIn,
                           const std::vector<std::string>& paths, const Req& payload) {
  const auto base = strings::TrimSpace(baseURL);
  if (base.empty()) return Fail("empty base url");
  auto bearer = strings::TrimSpace(bearerIn);
  if (bearer.empty()) return Fail("empty bearer");
  if (paths.empty()) return Fail("no api paths provided");
  const std::string body = json::Marshal(payload);

  http::Client client;
  client.transport = http::DefaultTransport();
  client.timeout = kExchangeTimeout;
  bool refreshed = false;
  std::optional<Error> last;
  const std::string root(strings::TrimRight(base, "/"));
  for (const auto& p : paths) {
    const auto path = strings::TrimSpace(p);
    if (path.empty()) continue;
    const std::string url = root + path;
    auto resp = post(client, ctx, url, bearer, body);
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (strings::Contains(url, "/api/relay/join") || strings::Contains(url, "/api/relay/create"))
      velkAPIDebugLogResponse(url, resp->body);
    const int code = resp->status_code;
    if (code >= 200 && code <= 299) return decodeFirstTry<Resp>(resp->body);
    if ((code == 401 || code == 403) && !refreshed) {
      if (auto nb = refreshBearer(baseURL, bearer)) {
        refreshed = true;
        bearer = *nb;
        auto again = post(client, ctx, url, bearer, body);
        if (!again) return Fail(again.error());
        if (again->status_code >= 200 && again->status_code <= 299) return decodeRetry<Resp>(again->body);
        return Fail(httpStatusError(code, "POST", url, resp->body));
      }
    }
    if (code == 404) {
      last = httpStatusError(404, "POST", url, resp->body);
      continue;
    }
    return Fail(httpStatusError(code, "POST", url, resp->body));
  }
  if (last) return Fail(*last);
  return Fail("all velkapi relay endpoints failed");
}

template <class Req, class Resp>
Result<Resp> call(const Context& ctx, std::string_view path, const Req& payload) {
  const std::string base(strings::TrimRight(strings::TrimSpace(config::GetEndpoint()), "/"));
  if (base.empty()) return Fail("velkapi base url is empty");
  auto bearer = KX_TRY(loadLauncherBearer());
  return doVelkAPIPost<Req, Resp>(ctx, base, bearer, {std::string(path)}, payload);
}

// Masks the secret keys of one JSON object level.
void maskObject(json::Value& obj) {
  for (const char* k : {"secret_message", "secretMessage"})
    if (auto it = obj.find(k); it != obj.end()) *it = "***";
}

}  // namespace

Error httpStatusError(int status, std::string method, std::string url, std::string body) {
  auto d = std::make_shared<HTTPStatusError>();
  d->Status = status;
  d->Method = std::move(method);
  d->URL = std::move(url);
  d->Body = std::move(body);
  auto m = strings::TrimSpace(d->Method);
  std::string text = Sprintf("http %d %s", status, m.empty() ? "HTTP" : m);
  if (auto u = strings::TrimSpace(d->URL); !u.empty()) {
    text += ": " + u;
    if (auto b = strings::TrimSpace(d->Body); !b.empty()) text += ": " + maskSecrets(b);
  }
  return Error(std::move(text), std::move(d));
}

bool IsNotFound(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (auto* h = dynamic_cast<const HTTPStatusError*>(e->detail()); h && h->Status == 404) return true;
  return false;
}

int HTTPStatus(const Error& err) {
  auto* h = As<HTTPStatusError>(err);
  return h ? h->Status : 0;
}

int HTTPStatus(const Status& st) { return st ? 0 : HTTPStatus(st.error()); }

std::string maskSecrets(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t k = std::string_view::npos, klen = 0;
    for (std::string_view key : {std::string_view("\"secret_message\""), std::string_view("\"secretMessage\"")}) {
      size_t p = body.find(key, i);
      if (p < k) {
        k = p;
        klen = key.size();
      }
    }
    if (k == std::string_view::npos) break;
    size_t j = k + klen;
    auto skipWS = [&] {
      while (j < body.size() && strings::Contains(" \t\r\n", std::string_view(&body[j], 1))) ++j;
    };
    skipWS();
    if (j >= body.size() || body[j] != ':') {
      out.append(body.substr(i, j - i));
      i = j;
      continue;
    }
    ++j;
    skipWS();
    out.append(body.substr(i, j - i));
    if (j < body.size() && body[j] == '"') {
      size_t e = j + 1;
      while (e < body.size() && body[e] != '"') e += body[e] == '\\' ? 2 : 1;
      out += "\"***\"";
      i = std::min(e + 1, body.size());
    } else {
      size_t e = j;
      while (e < body.size() && body[e] != ',' && body[e] != '}' && body[e] != ']') ++e;
      if (e > j) out += "\"***\"";
      i = e;
    }
  }
  if (i < body.size()) out.append(body.substr(i));
  return out;
}

bool velkAPIDebugEnabled() {
  const char* v = std::getenv("KESTROVA_VELKAPI_DEBUG");
  auto t = strings::TrimSpace(v ? v : "");
  return !t.empty() && t != "0" && !strings::EqualFold(t, "false");
}

void velkAPIDebugLogResponse(std::string_view url, std::string_view body) {
  if (!velkAPIDebugEnabled()) return;
  std::string text;
  auto obj = json::Value::parse(body, nullptr, false);
  if (!obj.is_discarded() && obj.is_object()) {
    maskObject(obj);
    if (auto d = obj.find("data"); d != obj.end() && d->is_object()) maskObject(*d);
    text = json::Marshal(obj);
  } else {
    // Not an object (or cut short): the secret is masked in the text itself.
    text = maskSecrets(body);
  }
  if (text.size() > kDebugCut) text.resize(kDebugCut);
  log::Printf("[velkapi] resp url=%s json=%s", url, strings::TrimSpace(text));
}

Result<CreateSessionResponse> CreateRelayWithContext(const Context& ctx, std::string_view worldName,
                                                     std::string_view version, int localPort,
                                                     std::optional<std::string> modpackHash,
                                                     std::string_view onlineMode, std::string_view canConnect) {
  CreateRequest req{std::string(worldName), std::string(version), localPort, std::move(modpackHash),
                    std::string(onlineMode), std::string(canConnect)};
  return call<CreateRequest, CreateSessionResponse>(ctx, "/api/relay/create", req);
}

Result<JoinSessionResponse> ConnectRelayWithContext(const Context& ctx, std::string_view sessionID,
                                                    std::string_view username, std::string_view uuid,
                                                    std::string_view onlineMode) {
  JoinSession req{std::string(sessionID), std::string(username), std::string(uuid), std::string(onlineMode)};
  return call<JoinSession, JoinSessionResponse>(ctx, "/api/relay/join", req);
}

}  // namespace kx::velkapi::relay

namespace kx::json {

namespace {
// The join reply as written: five keys.
struct joinOut {
  std::string session_id, ip;
  int port = 0;
  std::string secret_message;
  double network_limit = 0;
  static constexpr auto json_fields() {
    using J = joinOut;
    return fields(field("session_id", &J::session_id), field("ip", &J::ip), field("port", &J::port),
                  field("secret_message", &J::secret_message), field("network_limit", &J::network_limit));
  }
};
// The join reply as read: which keys were present (null counts as absent).
struct joinWire {
  std::string session_id;
  std::optional<int> local_port, localPort;
  std::optional<std::string> server_name, serverName;
  std::optional<velkapi::PlayInModpack> modpack;
  std::string ip;
  int port = 0;
  std::string secret_message;
  std::optional<double> network_limit;
  static constexpr auto json_fields() {
    using J = joinWire;
    return fields(field("session_id", &J::session_id), field("local_port", &J::local_port),
                  field("localPort", &J::localPort), field("server_name", &J::server_name),
                  field("serverName", &J::serverName), field("modpack", &J::modpack), field("ip", &J::ip),
                  field("port", &J::port), field("secret_message", &J::secret_message),
                  field("network_limit", &J::network_limit));
  }
};
}  // namespace

void Codec<velkapi::relay::JoinSessionResponse>::Encode(Writer& w, const velkapi::relay::JoinSessionResponse& v) {
  json::Encode(w, joinOut{v.SessionID, v.IP, v.Port, v.SecretMessage, v.NetworkLimit});
}

Status Codec<velkapi::relay::JoinSessionResponse>::Decode(Reader& r, velkapi::relay::JoinSessionResponse& v) {
  joinWire w;
  KX_CHECK(json::Decode(r, w));
  v.SessionID = w.session_id;
  v.IP = w.ip;
  v.Port = w.port;
  v.SecretMessage = w.secret_message;
  v.ServerName = w.server_name ? strings::TrimSpace(*w.server_name)
                 : w.serverName ? strings::TrimSpace(*w.serverName)
                                : "";
  v.Modpack = w.modpack;
  v.NetworkLimit = w.network_limit.value_or(0);
  v.LocalPort = w.local_port ? *w.local_port : w.localPort.value_or(0);
  return Ok();
}

}  // namespace kx::json
