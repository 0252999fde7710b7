#pragma once
// The browser sign-in: OAuth 2.0 authorization code with PKCE (S256) in the
// system browser, a loopback page that receives the redirect and shows the
// progress, then the code exchange, the Xbox chain and the stored official
// session; and the sign-in to the maker's service with the Minecraft token
// that follows it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::auth::microsoft {

// ---------------------------------------------------------------- PKCE

// n bytes of the system's secure random source as unpadded base64url.
Result<std::string> randB64URL(size_t n);
// Unpadded base64url of the SHA-256 of the verifier's bytes.
std::string pkceChallengeS256(std::string_view verifier);
std::string base64URLEncode(std::string_view bytes);
// Unpadded base64url; padded as a second try.
Result<std::string> base64URLDecode(std::string_view text);

std::string buildMicrosoftAuthorizeURL(std::string_view tenant, std::string_view clientID,
                                       std::string_view redirectURI, std::string_view scope, std::string_view state,
                                       std::string_view challenge);

// ---------------------------------------------------------------- progress

struct loginProgress {
  std::string State = "waiting";
  std::string Username;
  std::string Text;
  std::int64_t At = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = loginProgress;
    return fields(field("state", &R::State), field("username", &R::Username, omitempty),
                  field("text", &R::Text, omitempty), field("at", &R::At));
  }
};

void setLoginProgress(std::string_view state, std::string_view username, std::string_view text);
loginProgress getLoginProgress();

// ---------------------------------------------------------------- loopback server

// What the loopback handlers see of a request and write back.
struct PageRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
};
struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  void Set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};
using PageHandler = std::function<void(const PageRequest&, PageResponse&)>;

// A small HTTP/1.1 server on one loopback listener: every request gets
// one answer and the connection is closed.
class LoginServer {
 public:
  ~LoginServer();
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;
  // Listens on 127.0.0.1:port and serves in the background.
  static Result<std::shared_ptr<LoginServer>> Listen(int port, PageHandler handler);
  int Port() const;
  // Stops accepting and cuts the open connections; idempotent.
  void Close();
  bool Closed() const;

  struct Impl;

 private:
  LoginServer() = default;
  std::shared_ptr<Impl> impl_;
};

// The server the page of the latest sign-in is on.
void rememberLoginServer(const std::shared_ptr<LoginServer>& s);
std::shared_ptr<LoginServer> rememberedLoginServer();
void closeLoginServerLater(const std::shared_ptr<LoginServer>& s, std::chrono::nanoseconds delay);

struct pickedListener {
  std::string candidate;
  int port = 0;
};
// The queues of a waiting sign-in: each takes one item.
struct LoginQueues;

struct startedLoginServer {
  std::string redirectURI;
  std::shared_ptr<LoginServer> server;
};
Result<startedLoginServer> startLoginServerWithFallback(const Context& ctx, const std::vector<std::string>& candidates,
                                                        std::string state, std::shared_ptr<LoginQueues> queues);

// ---------------------------------------------------------------- page

void serveLoginStatus(const PageRequest& req, PageResponse& w);
void serveLoginPage(PageResponse& w, std::string_view state, std::string_view text);
std::string htmlEscape(std::string_view text);

// "xdg-open" with the URL as its one argument, not waited for.
kx::Status openBrowser(std::string_view url);

// ---------------------------------------------------------------- sign-in

Result<Session> LoginMicrosoftPKCE(const Context& ctx);

struct MojangAndVelkAPIResult {
  std::optional<Session> session;
  bool ok = false;
  std::string message;
  std::optional<kx::Error> err;
};
MojangAndVelkAPIResult LoginMojangAndVelkAPI(const Context& ctx, std::string_view base);

}  // namespace kx::velkapi::auth::microsoft
