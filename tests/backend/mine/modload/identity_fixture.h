#pragma once
// What the tests of edit rights and of the store's updates share: a
// loopback fake of the maker's API selected as the endpoint, the session
// and the UI memory in the test's own folder, and an injected clock under
// both identity caches.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/addons/config/endpoint.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/identity.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/profile.h"
#include "core/log.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::mine::modload::testing {

// Collects the process log while alive.
class LogLines {
 public:
  LogLines() { log::SetCaptureSink(&LogLines::sink, this); }
  ~LogLines() { log::SetCaptureSink(nullptr, nullptr); }
  int Count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* me = static_cast<LogLines*>(self);
    std::lock_guard lk(me->mu_);
    me->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    env.Set("VELKAPI_URL", api.url());
    config::ApplyQAOverrides();
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "game");
    savedMemory = uimemory::SetBaseDirFunc([this]() -> Result<std::string> { return tmp / "settings"; });
    uimemory::Close();
    savedClock = SetIdentityClock(&clock);
    resetIdentityCaches();
    velkapi::ClearProfileCache();
  }
  void TearDown() override {
    resetIdentityCaches();
    velkapi::ClearProfileCache();
    SetIdentityClock(savedClock);
    uimemory::Close();
    uimemory::SetBaseDirFunc(savedMemory);
    velkapi::auth::SetSessionStoreRoot(savedRoot);
  }

  static void SignIn(const std::string& launcherToken = "T") {
    velkapi::auth::Session s;
    s.LauncherToken = launcherToken;
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }

  // "/api/profile" answers with status and body until changed.
  void Profile(int status, std::string body) {
    api.Reply("GET", "/api/profile", status, std::move(body));
  }
  void PublicID(std::int64_t id) {
    Profile(200, R"({"status":true,"user":{"login":"me","public_id":)" + std::to_string(id) + "}}");
  }
  // Signed in as id, the id cached and the profile cache forgotten.
  void SignedInAs(std::int64_t id) {
    SignIn();
    PublicID(id);
    ASSERT_EQ(CurrentPublicID(Context::Background()).value_or(0), id);
  }
  int ProfileHits() const { return api.Hits("/api/profile"); }

  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  kx::testing::HttpServer api;
  kx::testing::FakeClock clock;
  std::string savedRoot;
  kv::DirFunc savedMemory;
  const Clock* savedClock = nullptr;
};

}  // namespace kx::mine::modload::testing
