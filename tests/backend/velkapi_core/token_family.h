#pragma once
// A fake of the maker's API whose launcher and access tokens are renewed
// from one refresh token that works once, as servers that rotate refresh
// tokens do: a spent one coming back revokes every token of the family.
// It serves "/api/profile" with the launcher token and the authentication
// service's "/mine/authserver/validate" with the access token.
//
// Two renewals that each think they are the only one send their refreshes
// together: the first refresh waits a moment for a second before it is
// answered, so a second one spending the same refresh token is seen
// however the two are scheduled. With holdRejections set, that many
// rejected profile reads wait for each other, so that every caller holds
// the old token before any renews it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/strings.h"
#include "support/http_server.h"

namespace kx::testing {

class TokenFamily {
 public:
  explicit TokenFamily(HttpServer& srv, int holdRejections = 0) : holdRejections_(holdRejections) {
    srv.Handle("POST", "/user/refresh/launcher",
               [this](const HttpRequest& r, HttpResponseWriter& w) { refresh(r, w, "LauncherToken"); });
    srv.Handle("POST", "/user/refresh/access",
               [this](const HttpRequest& r, HttpResponseWriter& w) { refresh(r, w, "AccessToken"); });
    srv.Handle("GET", "/api/profile", [this](const HttpRequest& r, HttpResponseWriter& w) { profile(r, w); });
    srv.Handle("POST", "/mine/authserver/validate", [this](const HttpRequest& r, HttpResponseWriter& w) {
      std::lock_guard lk(mu_);
      const bool ok = !revoked_ && r.body.find("\"" + access_ + "\"") != std::string::npos;
      w.WriteHeader(ok ? 204 : 403);
    });
  }

  int Refreshes() {
    std::lock_guard lk(mu_);
    return refreshes_;
  }
  bool Revoked() {
    std::lock_guard lk(mu_);
    return revoked_;
  }
  std::string Refresh() {
    std::lock_guard lk(mu_);
    return refresh_;
  }
  std::string Access() {
    std::lock_guard lk(mu_);
    return access_;
  }
  std::string Launcher() {
    std::lock_guard lk(mu_);
    return launcher_;
  }
  // Launcher tokens the profile reads were let through with.
  std::multiset<std::string> Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // Runs inside the next refresh of the access token, before it answers.
  void DuringAccessRefresh(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    during_ = std::move(fn);
  }

 private:
  static std::string bearer(const HttpRequest& r) {
    return std::string(strings::TrimPrefix(r.header.Get("Authorization"), "Bearer "));
  }

  void profile(const HttpRequest& r, HttpResponseWriter& w) {
    std::unique_lock lk(mu_);
    w.Header().Set("Content-Type", "application/json");
    if (!revoked_ && bearer(r) == launcher_) {
      accepted_.insert(launcher_);
      w.Write(R"({"status":true,"user":{"id":7,"username":"alina"}})");
      return;
    }
    ++rejected_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return rejected_ >= holdRejections_; });
    w.WriteHeader(401);
    w.Write(R"({"status":false,"message":"invalid token"})");
  }

  void refresh(const HttpRequest& r, HttpResponseWriter& w, const std::string& member) {
    const std::string token = bearer(r);
    std::function<void()> during;
    {
      std::unique_lock lk(mu_);
      ++refreshes_;
      cv_.notify_all();
      if (refreshes_ == 1) cv_.wait_for(lk, std::chrono::milliseconds(1500), [&] { return refreshes_ >= 2; });
      if (member == "AccessToken") during = std::exchange(during_, nullptr);
    }
    if (during) during();
    std::lock_guard lk(mu_);
    w.Header().Set("Content-Type", "application/json");
    if (revoked_ || token != refresh_) {
      if (spent_.count(token)) revoked_ = true;
      w.WriteHeader(401);
      w.Write(R"({"status":false,"message":"refresh token is not valid"})");
      return;
    }
    spent_.insert(token);
    ++generation_;
    const bool access = member == "AccessToken";
    const std::string fresh = (access ? "A" : "L") + std::to_string(generation_);
    (access ? access_ : launcher_) = fresh;
    refresh_ = "R" + std::to_string(generation_);
    w.Write(R"({"status":true,")" + member + R"(":")" + fresh + R"(","RefreshToken":")" + refresh_ + R"("})");
  }

  const int holdRejections_;
  std::mutex mu_;
  std::condition_variable cv_;
  int rejected_ = 0;
  int refreshes_ = 0;
  int generation_ = 0;
  bool revoked_ = false;
  // What the stored session holds ("L0", "A0", "R0") has expired but for
  // the refresh token.
  std::string launcher_ = "L-expired";
  std::string access_ = "A-expired";
  std::string refresh_ = "R0";
  std::set<std::string> spent_;
  std::multiset<std::string> accepted_;
  std::function<void()> during_;
};

}  // namespace kx::testing
