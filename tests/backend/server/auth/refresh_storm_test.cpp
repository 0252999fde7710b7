// Every part of the program that meets a rejected launcher token renews it
// through the one renewal of the process: against a fake of the maker's
// API that rotates refresh tokens and, as such servers do, revokes the
// whole family when a spent refresh token comes back, five callers meeting
// a 401 together must cost one refresh and leave the user signed in.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/server/filesync/service.h"
#include "backend/velkapi/auth/microsoft/launcher_refresh.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "backend/velkapi/relay/client.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;

std::string wsAccept(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sha);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, sha, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The maker's API as far as these callers go: launcher tokens that expire
// when renewed, refresh tokens that work once, a reused one revoking all.
class RotatingAPI {
 public:
  // rejectedFirst: how many 401s are held back until all have arrived, so
  // every caller has read the old session before anyone renews.
  RotatingAPI(HttpServer& srv, int rejectedFirst) : waitFor_(rejectedFirst) {
    srv.Handle("POST", "/user/refresh/launcher", [this](const HttpRequest& r, HttpResponseWriter& w) {
      refresh(r, w);
    });
    srv.Handle("GET", "/api/ws", [this](const HttpRequest& r, HttpResponseWriter& w) {
      if (!authorize(r, w)) return;
      w.WriteRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                 wsAccept(r.header.Get("Sec-WebSocket-Key")) + "\r\n\r\n");
      {
        std::lock_guard lk(mu_);
        ++upgraded_;
      }
      cv_.notify_all();
      w.Hang();
    });
    srv.Handle("GET", "/api/profile", [this](const HttpRequest& r, HttpResponseWriter& w) {
      if (!authorize(r, w)) return;
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true,"user":{"id":7,"username":"alex"}})");
    });
    srv.Handle("POST", "/api/relay/create", [this](const HttpRequest& r, HttpResponseWriter& w) {
      if (!authorize(r, w)) return;
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"session_id":"s-1"})");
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
  std::string Launcher() {
    std::lock_guard lk(mu_);
    return launcher_;
  }
  std::string Refresh() {
    std::lock_guard lk(mu_);
    return refresh_;
  }
  // Bearers the fake accepted, by path.
  std::multiset<std::string> Accepted(const std::string& path) {
    std::lock_guard lk(mu_);
    std::multiset<std::string> out;
    for (auto& [p, t] : accepted_)
      if (p == path) out.insert(t);
    return out;
  }
  bool WaitUpgrades(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return upgraded_ >= n; });
  }

 private:
  bool authorize(const HttpRequest& r, HttpResponseWriter& w) {
    const std::string bearer = std::string(strings::TrimPrefix(r.header.Get("Authorization"), "Bearer "));
    std::unique_lock lk(mu_);
    if (!revoked_ && bearer == launcher_) {
      accepted_.emplace_back(r.path, bearer);
      return true;
    }
    if (held_ < waitFor_) {
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lk, 30s, [&] { return held_ >= waitFor_; });
    }
    lk.unlock();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write(R"({"status":false,"message":"invalid token"})");
    return false;
  }

  void refresh(const HttpRequest& r, HttpResponseWriter& w) {
    const std::string bearer = std::string(strings::TrimPrefix(r.header.Get("Authorization"), "Bearer "));
    w.Header().Set("Content-Type", "application/json");
    std::lock_guard lk(mu_);
    ++refreshes_;
    if (revoked_ || bearer != refresh_) {
      if (spent_.count(bearer)) revoked_ = true;
      w.WriteHeader(401);
      w.Write(R"({"status":false,"message":"refresh token is not valid"})");
      return;
    }
    spent_.insert(bearer);
    ++generation_;
    launcher_ = "L" + std::to_string(generation_);
    refresh_ = "R" + std::to_string(generation_);
    w.Write(R"({"status":true,"LauncherToken":")" + launcher_ + R"(","RefreshToken":")" + refresh_ + R"("})");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const int waitFor_;
  int held_ = 0;
  int refreshes_ = 0;
  int generation_ = 0;
  int upgraded_ = 0;
  bool revoked_ = false;
  // "L0" was issued before the test and has expired by now.
  std::string launcher_ = "expired";
  std::string refresh_ = "R0";
  std::set<std::string> spent_;
  std::vector<std::pair<std::string, std::string>> accepted_;
};

class RefreshStorm : public APIFixture {};

TEST_F(RefreshStorm, FiveCallersMeetingA401TogetherCostOneRefresh) {
  RotatingAPI api(srv, 5);
  velkapi::auth::Session s = SignedIn("L0", "R0");
  s.AccessToken = "A0";
  s.LauncherAccessToken = "L0";
  s.Username = "alex";
  StoreSession(s);

  // The shared WebSocket: its dial meets the 401 and dials again.
  velkapi::friends::sharedWSManager shared;
  std::promise<void> sharedUp;
  std::once_flag once;
  velkapi::friends::WSCallbacks cb;
  cb.OnConnect = [&] { std::call_once(once, [&] { sharedUp.set_value(); }); };
  auto unsubscribe = shared.RegisterSharedCallbacks({}, cb);

  server::filesync::Service packSync;
  auto packSocket = std::async(std::launch::async, [&] { return packSync.dialWS(Context::Background()); });
  auto relay = std::async(std::launch::async, [] {
    return velkapi::relay::CreateRelayWithContext(Context::Background(), "world", "1.20.1", 25565, std::nullopt,
                                                 "offline", "friends");
  });
  auto generic = [] {
    return velkapi::profile::DoJSON<velkapi::profile::ProfileResponse>(Context::Background(), "GET", "/api/profile");
  };
  auto first = std::async(std::launch::async, generic);
  auto second = std::async(std::launch::async, generic);

  auto sock = packSocket.get();
  ASSERT_TRUE(sock) << sock.error().message();
  auto made = relay.get();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->session_id, "s-1");
  for (auto* f : {&first, &second}) {
    auto p = f->get();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->user.id, 7u);
  }
  ASSERT_EQ(sharedUp.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(api.WaitUpgrades(2));

  EXPECT_EQ(api.Refreshes(), 1) << "one renewal for the whole process";
  EXPECT_FALSE(api.Revoked());
  EXPECT_EQ(api.Accepted("/api/ws"), (std::multiset<std::string>{"L1", "L1"}));
  EXPECT_EQ(api.Accepted("/api/relay/create"), (std::multiset<std::string>{"L1"}));
  EXPECT_EQ(api.Accepted("/api/profile"), (std::multiset<std::string>{"L1", "L1"}));

  velkapi::auth::Session stored = StoredSession();
  EXPECT_EQ(stored.LauncherToken, "L1");
  EXPECT_EQ(stored.LauncherAccessToken, "L1") << "the generic transport sends this one first";
  EXPECT_EQ(stored.RefreshToken, "R1");
  EXPECT_EQ(stored.AccessToken, "A0");
  EXPECT_EQ(stored.Username, "alex");
  EXPECT_EQ(stored.RefreshToken, api.Refresh());

  // Still signed in: the next call goes through without another renewal.
  auto after = generic();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(api.Refreshes(), 1);
  unsubscribe();
  shared.Stop();
  (*sock)->Close();
}

// A renewal writes the token fields only, onto the session as it is when
// the renewal ends; a session cleared meanwhile is never brought back.
TEST_F(RefreshStorm, RenewalKeepsOtherFieldsAndNeverRevivesASignedOutSession) {
  namespace ms = velkapi::auth::microsoft;
  RotatingAPI api(srv, 0);
  velkapi::auth::Session s = SignedIn("L0", "R0");
  StoreSession(s);
  // Another part of the program changes the official account meanwhile.
  velkapi::auth::Session edited = StoredSession();
  edited.Username = "steve";
  StoreSession(edited);

  auto t = ms::RenewLauncherToken(Context::Background(), srv.url(), "L0");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "L1");
  EXPECT_EQ(StoredSession().Username, "steve");

  // A caller still holding the old bearer gets the new one without asking.
  auto again = ms::RenewLauncherToken(Context::Background(), srv.url(), "L0");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "L1");
  EXPECT_EQ(api.Refreshes(), 1);

  // Signed out: nothing to renew with, and nothing is written.
  ms::ClearVelkAPITokens();
  auto out = ms::RenewLauncherToken(Context::Background(), srv.url(), "L1");
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ms::ErrNoRefreshToken()));
  EXPECT_EQ(StoredSession().LauncherToken, "");
  EXPECT_EQ(api.Refreshes(), 1);

}

}  // namespace
}  // namespace kx::testing
