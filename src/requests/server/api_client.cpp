#include "requests/server/api_client.h"

#include "core/log.h"
#include "core/strings.h"

namespace kx::requests::server {

void APIClient::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

std::string APIClient::Token() const {
  std::lock_guard lk(mu_);
  return token_;
}

std::string joinBase(const std::string& base, const std::string& path) {
  std::string_view b = base, p = path;
  while (b.ends_with('/')) b.remove_suffix(1);
  while (p.starts_with('/')) p.remove_prefix(1);
  return std::string(b) + "/" + std::string(p);
}

Result<http::Response> APIClient::Do(const Context& ctx, const std::string& method, const std::string& path,
                                     const std::string& body) const {
  std::vector<std::string> bases = Bases ? Bases() : std::vector<std::string>{};
  if (bases.empty()) bases.push_back(BaseURL);
  const std::string token = strings::TrimSpace(Token());
  std::optional<Error> last;
  for (const std::string& base : bases) {
    http::Request req(ctx, method, joinBase(base, path));
    req.header.Set("Authorization", token);
    req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto resp = HTTP.Do(req);
    if (resp) return resp;
    // A request the caller gave up on is not retried elsewhere.
    if (ctx.Done()) return Fail(resp.error());
    log::Printf("monitoring %s: %v — пробую следующий адрес", base, resp.error());
    last = resp.error();
  }
  return Fail(last ? *last : Error("monitoring: no base url"));
}

}  // namespace kx::requests::server
