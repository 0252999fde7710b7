#pragma once
// The client of the maker's server-catalog service. Every request tries
// the catalog's base URLs in order, moving to the next only after a
// transport failure; an HTTP status of any kind is an answer. The reads,
// votes, reviews, favourites and the owner's code go through doRequest,
// which renews a rejected token once and repeats the request once at the
// base that answered; uploads and card edits are sent as they are.
//
// Text ids, the image kind and the like go into the URL escaped as one
// path segment each: a value holding "/" or "?" must not reach another
// route of the catalog with the user's token.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http/client.h"
#include "requests/server/records.h"

namespace kx::requests::server {

class APIClient {
 public:
  // One base URL ending in "/", used only when Bases yields nothing usable.
  std::string BaseURL;
  // Every request's client but ServerAdd's.
  http::Client HTTP;
  // The base URLs to try, in order; nullptr: BaseURL alone.
  std::function<std::vector<std::string>()> Bases;
  // The main API base the token refresh goes to; nullptr: the selected
  // endpoint.
  std::function<std::string()> APIBase;
  // Judges how long a stored token still lives; nullptr: the system's.
  const Clock* clock = nullptr;

  APIClient() = default;
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The whole Authorization value, with no scheme word.
  void SetToken(std::string token);
  std::string Token() const;

  // ------------------------------------------------------------ operations
  Result<std::vector<CategorySubType>> GetSubCategories(const Context& ctx);
  Result<VersionRespond> GetVersions(const Context& ctx);
  Result<GetServersResponse> ServersGet(const Context& ctx);
  Result<ServerDetailResponse> ServerRequestDetail(const Context& ctx, std::uint64_t id);
  Result<ServerDetailGetResponse> ServerDetailGet(const Context& ctx, std::string_view id);
  Result<ServerPingList> ServerGelOnlineHistory(const Context& ctx, std::uint64_t id);
  Result<ResponseVote> ServerAddVote(const Context& ctx, std::uint64_t id, std::string_view username);
  Result<ServerUpdateResponse> ServerRequestUpdate(const Context& ctx, std::uint64_t id);
  Result<ServerUpdateOwnerResponse> ServerConfirmOwner(const Context& ctx, std::uint64_t id);
  Result<json::Value> AddReview(const Context& ctx, const json::Value& review);
  Result<json::Value> AddReviewLike(const Context& ctx, std::uint64_t reviewID);
  Result<json::Value> DeleteReviewLike(const Context& ctx, std::uint64_t reviewID);
  Result<json::Value> GetReviews(const Context& ctx, std::uint64_t serverID);
  Result<json::Value> ServerFavoriteCreate(const Context& ctx, std::uint64_t serverID);
  Result<json::Value> ServerFavoriteGets(const Context& ctx);

  Result<UploadImageResponse> UploadServerImageFromBytes(const Context& ctx, std::string_view serverID,
                                                         std::string_view kind, std::string_view fileName,
                                                         std::string_view image);
  Result<UploadImageResponse> UploadServerImage(const Context& ctx, std::string_view serverID,
                                                std::string_view kind, const std::string& filePath);
  Result<UploadScreenshotsResponse> UploadServerScreenshots(const Context& ctx, std::string_view serverID,
                                                            const std::vector<std::string>& screenshots);
  // The reply record travels with the error of a refused edit, when the
  // catalog named one.
  struct UpdateServerResult {
    UpdateServerResponse record;
    std::optional<Error> err;
  };
  UpdateServerResult UpdateServer(const Context& ctx, std::string_view serverID, const UpdateServerDTO& card);
  Result<ServerModpackUpdateResponse> ServerUpdateModpack(const Context& ctx, std::uint64_t serverID,
                                                          const Modpack& pack);

  // ------------------------------------------------------------ internals
  // The bases to try: each trimmed, blanks skipped, exactly one "/" at the
  // end; BaseURL alone when none is left.
  std::vector<std::string> baseList() const;
  // The common request: body (JSON text, encoded once by the caller;
  // nullopt: none) to each
  // base in turn; a rejected token is renewed once and the request
  // repeated once at the base that answered.
  Result<http::Response> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body = std::nullopt);
  // Whether a reply says the token was rejected.
  static bool shouldRefreshAuthToken(int status, std::string_view body);
  // A usable token: the stored session's when another part of the
  // program renewed it meanwhile, else a fresh one from the account API.
  Result<std::string> refreshLauncherToken();

 private:
  Result<http::Response> attempt(const Context& ctx, std::string_view method, const std::string& url,
                                 const std::optional<std::string>& body);
  // The direct requests: one pass over the bases, no token renewal. build
  // fills the request for a URL.
  Result<http::Response> direct(const Context& ctx, std::string_view method, std::string_view path,
                                const std::string& contentType, const std::string& body);

  mutable std::mutex mu_;
  std::string token_;
};

// A server submission to each catalog endpoint in turn (10 s each); the
// token goes as Authorization only when not blank. No token renewal.
Result<Response> ServerAdd(const Context& ctx, const std::vector<std::string>& endpoints, std::string_view token,
                           std::string_view email, std::string_view address, std::string_view headDescription,
                           std::string_view fullDescription, const std::vector<std::string>& modes,
                           const std::vector<std::string>& miniGames, const std::vector<std::string>& options);
// The same to the process's catalog endpoints.
Result<Response> ServerAdd(const Context& ctx, std::string_view token, std::string_view email,
                           std::string_view address, std::string_view headDescription,
                           std::string_view fullDescription, const std::vector<std::string>& modes,
                           const std::vector<std::string>& miniGames, const std::vector<std::string>& options);

// One URL path segment: Go's path-segment escaping, and a segment of only
// dots written as escapes so that it cannot climb out of its route.
std::string pathSegment(std::string_view s);

}  // namespace kx::requests::server
