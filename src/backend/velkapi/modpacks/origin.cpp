// The upload-service node a publish session talks to: the node list from
// the API server (or the fixed fallback nodes), the preferred zone first,
// every node probed at once, the first live one in list order kept for the
// process.
#include <algorithm>
#include <shared_mutex>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/modpacks/core.h"
#include "core/goformat.h"
#include "core/task.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace kx::velkapi::modpacks {

using strings::TrimSpace;

namespace {

// Requests to upload paths mostly read the origin, so readers share this lock and only a new
// choice or a reset takes it alone.
std::shared_mutex originMu;
std::string rememberedOrigin;

// clock() takes clockMu while this lock is held, so code holding clockMu must not take this one.
std::mutex cacheMu;
WallTime cacheTime{};
std::vector<uploadEndpoint> cacheNodes;

std::mutex clockMu;
Clock* clockOverride = nullptr;

std::mutex sessionsMu;
// Entries stay until forgetSessionOrigin; ResetPublishOrigin leaves them, so a running session
// keeps its node.
std::map<std::string, std::string, std::less<>> sessionOrigins;

// The lock covers the choice, not the use, so a clock given to SetClock must outlive calls that
// may still read it.
Clock& clock() {
  std::lock_guard lk(clockMu);
  return clockOverride ? *clockOverride : SystemClock();
}

std::string otherZone(const std::string& zone) {
  const auto& opts = config::DefaultEndpoints().options();
  // A zone that is neither of the two configured ones is paired with the second zone.
  return zone == opts.secondZone ? opts.mainZone : opts.secondZone;
}

struct NodeListReply {
  bool status = false;
  std::vector<uploadEndpoint> endpoints;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("status", &NodeListReply::status), field("endpoints", &NodeListReply::endpoints));
  }
};

}  // namespace

Clock* SetClock(Clock* c) {
  std::lock_guard lk(clockMu);
  return std::exchange(clockOverride, c);
}

std::string uploadNodeHost(std::string_view zone, int node) {
  return Sprintf("n%d.upload.%s", node, std::string(zone));
}

// Fetching and probing happen before the lock is taken, so readers of the origin do not wait on
// the network. On failure the previously remembered origin stays.
Result<std::string> PreparePublishOrigin(const Context& ctx) {
  auto nodes = KX_TRY(uploadEndpoints(ctx));
  std::string origin = KX_TRY(firstLiveUploadOrigin(ctx, nodes));
  std::unique_lock lk(originMu);
  rememberedOrigin = origin;
  return origin;
}

// Drops the list along with the choice, so the next preparation asks the server again. The two
// locks are taken one after the other, not nested.
void ResetPublishOrigin() {
  {
    std::unique_lock lk(originMu);
    rememberedOrigin.clear();
  }
  std::lock_guard lk(cacheMu);
  cacheTime = {};
  cacheNodes.clear();
}

std::string currentPublishOrigin() {
  std::shared_lock lk(originMu);
  return rememberedOrigin;
}

Result<std::vector<uploadEndpoint>> uploadEndpoints(const Context& ctx) {
  // QA mode may name the one node to use (a development world's, where
  // plain HTTP is what it speaks); without it the list is production's.
  if (std::string qa = config::QABaseURL("KESTROVA_QA_UPLOAD_URL"); !qa.empty()) {
    auto u = http::ParseURL(qa);
    return std::vector<uploadEndpoint>{{qa, u ? u->host : qa, config::PreferredZone(), 1}};
  }
  const auto life = CurrentTimings().nodeListLife;
  {
    std::lock_guard lk(cacheMu);
    // With the default life of 300 seconds, a list stored at second 0 is served at 299 and fetched
    // anew at 300. A default cacheTime marks an empty cache.
    if (cacheTime != WallTime{} && clock().Now() - cacheTime < life && !cacheNodes.empty()) return cacheNodes;
  }
  auto nodes = fetchUploadEndpoints(ctx);
  if (nodes.empty()) nodes = fallbackUploadEndpoints();
  nodes = sortUploadEndpoints(std::move(nodes));
  std::lock_guard lk(cacheMu);
  // The fallback list is stored like a fetched one, so after a failed fetch the server is not
  // asked again until the list ages out or is reset.
  cacheTime = clock().Now();
  cacheNodes = nodes;
  return nodes;
}

// Each failure, from a missing base URL to an undecodable reply, gives an empty list, which
// uploadEndpoints replaces with the fallback nodes.
std::vector<uploadEndpoint> fetchUploadEndpoints(const Context& ctx) {
  auto base = velkAPIBaseURL();
  if (!base) return {};
  const auto limit = CurrentTimings().nodeList;
  ScopedContext timed(ctx, limit);
  http::Request req(timed.ctx(), "GET", *base + std::string(kUploadEndpointsPath));
  req.header.Set("Accept", "application/json");
  http::Client client;
  client.timeout = limit;
  auto resp = client.Do(req);
  if (!resp || resp->status_code < 200 || resp->status_code > 299) return {};
  auto reply = json::Parse<NodeListReply>(resp->body);
  if (!reply) return {};
  return normalizeUploadEndpoints(std::move(reply->endpoints));
}

std::vector<uploadEndpoint> normalizeUploadEndpoints(std::vector<uploadEndpoint> nodes) {
  std::vector<uploadEndpoint> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) {
    n.URL = std::string(strings::TrimRight(TrimSpace(n.URL), "/"));
    n.Host = TrimSpace(n.Host);
    if (n.URL.empty() && !n.Host.empty()) n.URL = "https://" + n.Host;
    if (n.URL.empty()) continue;
    // The node receives the account's token: only over TLS.
    if (!strings::ASCIIToLower(n.URL).starts_with("https://")) continue;
    if (n.Host.empty()) n.Host = std::string(strings::TrimPrefix(strings::TrimPrefix(n.URL, "https://"), "http://"));
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<uploadEndpoint> fallbackUploadEndpoints() {
  const std::string preferred = config::PreferredZone();
  std::vector<uploadEndpoint> out;
  // Gives six nodes: 1 to 3 of the preferred zone, then 1 to 3 of the other.
  for (const std::string& zone : {preferred, otherZone(preferred)}) {
    for (int n = 1; n <= 3; ++n) {
      std::string host = uploadNodeHost(zone, n);
      out.push_back({"https://" + host, host, zone, n});
    }
  }
  return out;
}

std::vector<uploadEndpoint> sortUploadEndpoints(std::vector<uploadEndpoint> nodes) {
  const std::string preferred = config::PreferredZone();
  // The partition is stable because list order decides which live node wins: with B preferred, A1,
  // B1, A2, B2 becomes B1, B2, A1, A2.
  std::stable_partition(nodes.begin(), nodes.end(), [&](const uploadEndpoint& n) { return n.Zone == preferred; });
  return nodes;
}

Result<std::string> firstLiveUploadOrigin(const Context& ctx, const std::vector<uploadEndpoint>& nodes) {
  // Every probe runs to its end: the choice follows list order, not speed.
  std::vector<char> live(nodes.size(), 0);
  {
    TaskGroup probes(ctx);
    for (size_t i = 0; i < nodes.size(); ++i)
      probes.Go([&, i](const Context& c) { live[i] = probeUploadEndpoint(c, nodes[i].URL); });
    // The probes write into live and read nodes by reference, so all must finish before the flags
    // are read.
    probes.Wait();
  }
  // If nodes 1 and 2 answer and node 0 does not, node 1 is chosen even when 2 was quicker.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (live[i]) return nodes[i].URL;
  std::vector<std::string> hosts;
  for (const auto& n : nodes) hosts.push_back(n.Host);
  return Fail(Sprintf("сервис публикации недоступен: не отвечает ни один адрес (%s)", strings::Join(hosts, ", ")));
}

bool probeUploadEndpoint(const Context& ctx, std::string_view origin) {
  const auto limit = CurrentTimings().probe;
  ScopedContext timed(ctx, limit);
  http::Request req(timed.ctx(), "GET", std::string(strings::TrimRight(origin, "/")) + std::string(kHealthPath));
  http::Client client;
  client.timeout = limit;
  http::BodySink unread;
  // Stops at the response head, as only the status code is needed.
  unread.on_head = [](const http::Response&) -> Status { return Fail(http::ErrAbortBody()); };
  auto resp = client.Do(req, &unread);
  // A reply such as 404 still shows that the node is reachable; 500 and above, or no reply, counts
  // as down.
  return resp && resp->status_code < 500;
}

void pinSessionOrigin(std::string_view sessionID, std::string origin) {
  std::string id = TrimSpace(sessionID);
  // Blank ids and empty origins are not stored, so an empty answer from sessionOrigin means there
  // is no pin. Pinning an id again replaces its node.
  if (id.empty() || origin.empty()) return;
  std::lock_guard lk(sessionsMu);
  sessionOrigins[id] = std::move(origin);
}

std::string sessionOrigin(std::string_view sessionID) {
  std::lock_guard lk(sessionsMu);
  auto it = sessionOrigins.find(TrimSpace(sessionID));
  // The origin is returned as a copy made under the lock; an empty one makes doRequestBytes fall
  // back to the remembered origin.
  return it == sessionOrigins.end() ? std::string() : it->second;
}

// Forgetting an unknown id does nothing, so it may be called twice.
void forgetSessionOrigin(std::string_view sessionID) {
  std::lock_guard lk(sessionsMu);
  if (auto it = sessionOrigins.find(TrimSpace(sessionID)); it != sessionOrigins.end()) sessionOrigins.erase(it);
}

}  // namespace kx::velkapi::modpacks
