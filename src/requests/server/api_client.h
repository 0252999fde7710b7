#pragma once
// The client of the maker's server-catalog service. Every request carries
// the page's token (trimmed) as the whole Authorization value and tries
// the catalog's base URLs in order, moving to the next after a transport
// failure. The catalog operations come with the hosting and server catalog
// subsystem, which builds them on Do.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/http/client.h"

namespace kx::requests::server {

class APIClient {
 public:
  // The catalog endpoint followed by "/".
  std::string BaseURL;
  // Every request's client.
  http::Client HTTP;
  // The base URLs to try, in order; nullptr: BaseURL alone.
  std::function<std::vector<std::string>()> Bases;

  APIClient() = default;
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  void SetToken(std::string token);
  std::string Token() const;

  // method on path (relative to each base) with a JSON body (may be
  // empty). The first answer from any base is returned whatever its
  // status; when every base fails in transport, the last failure.
  Result<http::Response> Do(const Context& ctx, const std::string& method, const std::string& path,
                            const std::string& body = "") const;

 private:
  mutable std::mutex mu_;
  std::string token_;
};

// The catalog base URL with a single "/" before path.
std::string joinBase(const std::string& base, const std::string& path);

}  // namespace kx::requests::server
