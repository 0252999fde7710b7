#pragma once
// What the client-core tests share: a loopback fake of the maker's API
// selected as the endpoint, a session store in a private game folder (the
// file form, as QA mode keeps it), and a clock that records the pauses it
// is asked for instead of waiting them out.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/addons/config/config.h"
#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "core/clock.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::testing {

class RecordingClock final : public Clock {
 public:
  WallTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  SteadyClock::time_point SteadyNow() const override { return SteadyClock::time_point(Now().time_since_epoch()); }
  Status Sleep(const Context& ctx, Duration d) const override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<WallClock::duration>(d);
      hook = onSleep_;
    }
    if (hook) hook();
    return ctx.Check();
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  void Set(WallTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  // Runs at every sleep, before the context is looked at.
  void OnSleep(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    onSleep_ = std::move(fn);
  }

 private:
  mutable std::mutex mu_;
  mutable WallTime now_ = WallTime(std::chrono::seconds(1'700'000'000));
  mutable std::vector<Duration> sleeps_;
  std::function<void()> onSleep_;
};

// The fake API server as the selected endpoint, and the session store in a
// private game folder.
class APIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    SelectEndpoint(srv.url());
    savedDir = velkapi::auth::SetSessionStoreRoot(tmp / "game");
  }
  void TearDown() override { velkapi::auth::SetSessionStoreRoot(savedDir); }

  void SelectEndpoint(const std::string& base) {
    env.Set("VELKAPI_URL", base);
    config::ApplyQAOverrides();
  }

  // Stores s the way a sign-in does: every field, then the whole record.
  static void StoreSession(const velkapi::auth::Session& s) {
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }
  static velkapi::auth::Session StoredSession() {
    return velkapi::auth::microsoft::LoadSession().value_or(velkapi::auth::Session{});
  }
  static velkapi::auth::Session SignedIn(std::string launcherToken, std::string refreshToken = "") {
    velkapi::auth::Session s;
    s.LauncherToken = std::move(launcherToken);
    s.RefreshToken = std::move(refreshToken);
    return s;
  }

  // Answers "/user/refresh/launcher" with a new launcher and refresh token.
  void GrantRefresh(const std::string& token, const std::string& refresh = "R2") {
    srv.Reply("POST", "/user/refresh/launcher", 200,
              R"({"status":true,"LauncherToken":")" + token + R"(","RefreshToken":")" + refresh + R"("})");
  }

  // Answers path with the statuses in turn (the last one repeats), each
  // with its body.
  void Script(const std::string& method, const std::string& path,
              std::vector<std::pair<int, std::string>> replies) {
    auto state = std::make_shared<std::pair<std::mutex, size_t>>();
    srv.Handle(method, path, [state, replies](const HttpRequest&, HttpResponseWriter& w) {
      size_t i;
      {
        std::lock_guard lk(state->first);
        i = std::min(state->second++, replies.size() - 1);
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(replies[i].first);
      w.Write(replies[i].second);
    });
  }

  std::vector<HttpRequest> RequestsTo(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (auto& r : srv.Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  TempDir tmp;
  EnvGuard env;
  HttpServer srv;
  std::string savedDir;
};

}  // namespace kx::testing
