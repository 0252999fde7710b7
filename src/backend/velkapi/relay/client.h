#pragma once
// The relay's two requests to the maker's API server: creating a relay
// session for a host (POST /api/relay/create) and joining one as a guest
// (POST /api/relay/join). A small client of its own beside the generic
// JSON transport: its own reading of the reply envelope, one launcher-token
// refresh after a rejected token, and replies outside 2xx as an error value
// that carries the HTTP status.
//
// Both replies hand out a per-session secret for the relay hello. It never
// reaches a log line or an error text: the debug log and every quoted body
// show it as "***".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/velkapi/playin.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::relay {

struct CreateRequest {
  std::string world_name;
  std::string version;
  int local_port = 0;
  std::optional<std::string> modpack_hash;  // null when there is none
  std::string online_mod;
  std::string can_connect;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CreateRequest;
    return fields(field("world_name", &R::world_name), field("version", &R::version),
                  field("local_port", &R::local_port), field("modpack_hash", &R::modpack_hash),
                  field("online_mod", &R::online_mod), field("can_connect", &R::can_connect));
  }
};

struct CreateSessionResponse {
  std::string relay_id;
  std::string session_id;
  std::string ip;
  int port = 0;
  std::string secret_message;
  double network_limit = 0;  // Mbit/s

  bool operator==(const CreateSessionResponse&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CreateSessionResponse;
    return fields(field("relay_id", &R::relay_id), field("session_id", &R::session_id), field("ip", &R::ip),
                  field("port", &R::port), field("secret_message", &R::secret_message),
                  field("network_limit", &R::network_limit));
  }
};

struct JoinSession {
  std::string session_id;
  std::string username;
  std::string uuid;
  std::string online_mod;

  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = JoinSession;
    return fields(field("session_id", &R::session_id), field("username", &R::username), field("uuid", &R::uuid),
                  field("online_mod", &R::online_mod));
  }
};

// Read tolerantly (snake or camel case for the port and the name; a
// present key wins even when empty or 0); written with session_id, ip,
// port, secret_message and network_limit only.
struct JoinSessionResponse {
  std::string SessionID;
  int LocalPort = 0;
  std::string ServerName;
  std::optional<PlayInModpack> Modpack;
  std::string IP;
  int Port = 0;
  std::string SecretMessage;
  double NetworkLimit = 0;

  bool operator==(const JoinSessionResponse&) const = default;
};

// A reply outside 2xx.
struct HTTPStatusError : ErrorDetail {
  int Status = 0;
  std::string Method;
  std::string URL;
  std::string Body;
};
Error httpStatusError(int status, std::string method, std::string url, std::string body);

// The error, or one it wraps, is a reply with status 404.
bool IsNotFound(const Error& err);
// The status of the first reply error in the chain; 0 when there is none.
int HTTPStatus(const Error& err);
int HTTPStatus(const Status& st);

Result<CreateSessionResponse> CreateRelayWithContext(const Context& ctx, std::string_view worldName,
                                                     std::string_view version, int localPort,
                                                     std::optional<std::string> modpackHash,
                                                     std::string_view onlineMode, std::string_view canConnect);
Result<JoinSessionResponse> ConnectRelayWithContext(const Context& ctx, std::string_view sessionID,
                                                    std::string_view username, std::string_view uuid,
                                                    std::string_view onlineMode);

// Inside the package, visible for tests.
bool velkAPIDebugEnabled();
void velkAPIDebugLogResponse(std::string_view url, std::string_view body);
// The body with every "secret_message"/"secretMessage" value replaced by
// "***", whether or not the body is valid JSON (a cut one included).
std::string maskSecrets(std::string_view body);

}  // namespace kx::velkapi::relay

namespace kx::json {
template <>
struct Codec<velkapi::relay::JoinSessionResponse> {
  static void Encode(Writer& w, const velkapi::relay::JoinSessionResponse& v);
  static Status Decode(Reader& r, velkapi::relay::JoinSessionResponse& v);
  static bool IsEmpty(const velkapi::relay::JoinSessionResponse&) { return false; }
};
}  // namespace kx::json
