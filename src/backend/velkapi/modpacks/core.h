#pragma once
// The request core and the upload-origin choice under the operations:
// shared by the package's files and read by its tests.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/modpacks/client.h"
#include "core/json.h"
#include "core/strings.h"

namespace kx::velkapi::modpacks {

// Where one request goes. uploadOrigin pins an upload-service path to the
// node its publish session began on; empty: the remembered origin.
struct RequestPlan {
  bool authenticated = false;
  std::string method = "GET";
  std::string path;
  const http::Values* query = nullptr;
  std::string body;
  std::string contentType;
  std::string uploadOrigin;
};

Result<std::string> velkAPIBaseURL();
bool isPublishAPIPath(std::string_view path);
bool isPublishLogoPath(std::string_view path);
bool usesPublishUploadOrigin(std::string_view path);
std::string publishUploadOrigin();
struct RequestOrigin {
  std::string base;    // receives token refreshes
  std::string origin;  // receives the request
};
Result<RequestOrigin> requestOriginForEndpoint(std::string_view path);

std::chrono::nanoseconds httpTimeoutForURL(std::string_view url);
bool looksLikeJSON(std::string_view body);
// The refusal message, when the body is a refusal envelope.
std::optional<std::string> velkAPIStatusFalse(std::string_view body);

struct Reply {
  std::string body;
  int status = 0;
};
Result<Reply> doRequestOnce(const Context& ctx, std::string_view method, std::string_view url,
                            std::string_view token, const std::string& body, std::string_view contentType);
Result<std::string> doRequestBytes(const Context& ctx, const RequestPlan& plan);
// The same, sending plan's body without a copy.
Result<std::string> doRequestBytes(const Context& ctx, RequestPlan&& plan);

// One refresh at a time, on the session as it is stored now: a sign-out or
// a newer token that arrived while the request ran wins over the refresh.
Result<std::string> refreshLauncherToken(std::string_view rejectedToken, std::string_view base);

// The JSON request: body encoded when given and the method is not GET.
template <class Body>
Result<std::string> doJSON(const Context& ctx, bool authenticated, std::string_view method, std::string path,
                           const http::Values* query, const Body* body, std::string uploadOrigin = {});
// Decodes a non-empty reply into target.
template <class T>
Status decodeReply(std::string_view reply, T& target, std::string_view what) {
  if (reply.empty()) return Ok();
  auto st = json::Unmarshal(reply, target);
  if (!st) return Fail(Wrap(st.error(), what));
  return Ok();
}

struct MultipartFile {
  std::string field;
  std::string name;
  std::string_view bytes;
};
Result<std::string> doMultipart(const Context& ctx, bool authenticated, std::string path,
                                const std::map<std::string, std::string>& fields, const MultipartFile& file,
                                std::string uploadOrigin = {});

// POSTs a logo to path: Base64 JSON when the text is given, else the bytes
// as a file.
Result<std::string> sendLogo(const Context& ctx, std::string path, const UpdateLogoRequest& req);

// "/" plus the trimmed, escaped segment.
std::string pathSegment(std::string_view id);

// ---------------------------------------------------------------- upload nodes

struct uploadEndpoint {
  std::string URL;
  std::string Host;
  std::string Zone;
  std::int64_t Node = 0;

  bool operator==(const uploadEndpoint&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = uploadEndpoint;
    return fields(field("url", &R::URL), field("host", &R::Host), field("zone", &R::Zone), field("node", &R::Node));
  }
};

inline constexpr std::string_view kUploadEndpointsPath = "/modpacks/upload-endpoints";
inline constexpr std::string_view kHealthPath = "/healthz";
// The host of upload node n of a zone. Carries the marker that gives
// upload hosts their long time-out.
std::string uploadNodeHost(std::string_view zone, int node);

Result<std::vector<uploadEndpoint>> uploadEndpoints(const Context& ctx);
std::vector<uploadEndpoint> fetchUploadEndpoints(const Context& ctx);
std::vector<uploadEndpoint> normalizeUploadEndpoints(std::vector<uploadEndpoint> nodes);
std::vector<uploadEndpoint> fallbackUploadEndpoints();
std::vector<uploadEndpoint> sortUploadEndpoints(std::vector<uploadEndpoint> nodes);
Result<std::string> firstLiveUploadOrigin(const Context& ctx, const std::vector<uploadEndpoint>& nodes);
bool probeUploadEndpoint(const Context& ctx, std::string_view origin);

// The node a publish session began on, kept for its later requests.
void pinSessionOrigin(std::string_view sessionID, std::string origin);
std::string sessionOrigin(std::string_view sessionID);
void forgetSessionOrigin(std::string_view sessionID);

// ---------------------------------------------------------------- template bodies

template <class Body>
Result<std::string> doJSON(const Context& ctx, bool authenticated, std::string_view method, std::string path,
                           const http::Values* query, const Body* body, std::string uploadOrigin) {
  RequestPlan plan;
  plan.authenticated = authenticated;
  plan.method = strings::ASCIIToUpper(strings::TrimSpace(method));
  if (plan.method.empty()) plan.method = "GET";
  plan.path = std::move(path);
  plan.query = query;
  plan.uploadOrigin = std::move(uploadOrigin);
  if (body && plan.method != "GET") {
    plan.body = json::Marshal(*body);
    plan.contentType = "application/json";
  }
  return doRequestBytes(ctx, plan);
}

}  // namespace kx::velkapi::modpacks
