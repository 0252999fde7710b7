// The page-bound auth service as the page reaches it: through the shell's
// bindings registry (no GTK), against the loopback fakes of the maker's
// API and of the Microsoft sign-in.
#include "backend/server/auth/service.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <set>

#include "backend/velkapi/auth/ms_fixture.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"

namespace kx::testing {
namespace {

using server::auth::AuthSimpleResponse;
using server::auth::AuthStatusResponse;
using server::auth::OfficialStatusResponse;
using velkapi::auth::Session;

class AuthServiceTest : public MicrosoftSignInTest {
 protected:
  void SetUp() override {
    MicrosoftSignInTest::SetUp();
    server::auth::clearAuthStatusCache();
    server::auth::resetServerLinkedOfficial();
    server::auth::resetShownSession();
    velkapi::ClearProfileCache();
    launcher::bindAuth(bindings, &svc);
    ServeProfile(R"({"status":true,"user":{"login":" maker-login ","avatar":"a.png","unofficial":)"
                 R"({"id":1,"user_id":2,"uuid":"uuid-unofficial","username":"Unofficial_Nick"}}})");
    maker.Reply("POST", "/user/registration", 200,
                R"({"status":true,"message":"registered","AccessToken":"reg-access","LauncherToken":"reg-launcher",)"
                R"("RefreshToken":"reg-refresh"})");
  }

  void ServeProfile(std::string body) {
    maker.Handle("GET", "/api/profile", [this, body](const HttpRequest& r, HttpResponseWriter& w) {
      const std::string auth = r.header.Get("Authorization");
      if (auth != "Bearer " + world.makerLauncher && auth != "Bearer stored-launcher") {
        w.WriteHeader(401);
        w.Write(R"({"status":false,"message":"invalid token"})");
        return;
      }
      w.Write(body);
    });
  }

  // The last request to path: a call ends with a read of the status,
  // which may ask the maker too.
  HttpRequest LastTo(std::string_view path) {
    const auto all = maker.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->path == path) return *it;
    ADD_FAILURE() << "nothing reached " << path;
    return {};
  }

  template <class T>
  T Call(const std::string& method, const std::string& args = "[]") {
    auto r = bindings.Call("auth", "Service", method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    T out;
    if (r) {
      EXPECT_TRUE(json::Unmarshal(*r, out)) << *r;
    }
    return out;
  }

  void StoreOfficial(std::int64_t expiresAt, const std::string& refresh) {
    Session s = ms::LoadSession().value_or(Session{});
    s.MicrosoftTenant = "consumers";
    s.MicrosoftRefreshToken = refresh;
    s.McAccessToken = world.mcAccess;
    s.McExpiresAt = expiresAt;
    s.Username = world.name;
    s.UUID = world.uuid;
    s.SaveSplit();
    s.Save();
  }
  void StoreMakerTokens(const std::string& launcher, const std::string& refresh) {
    Session s = ms::LoadSession().value_or(Session{});
    s.LauncherToken = launcher;
    s.RefreshToken = refresh;
    s.SaveSplit();
    s.Save();
  }
  static std::int64_t Later() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count() + 3600;
  }

  void TearDown() override {
    // A refresh the test set off may still run: it ends before the base
    // fixture puts the options, the session store and the environment back
    // under it (a soak saw the heap corrupted once in ten runs).
    service.reset();
    MicrosoftSignInTest::TearDown();
  }

  // The maker's accounts by launcher token; a token in refused is answered
  // as the server answers a revoked one.
  struct Accounts {
    std::mutex mu;
    std::map<std::string, std::string> byToken;
    std::set<std::string> refused;
    bool down = false;  // the server errs as one out of service does
  };
  std::shared_ptr<Accounts> ServeAccounts(std::map<std::string, std::string> loginByToken) {
    auto a = std::make_shared<Accounts>();
    for (const auto& [token, login] : loginByToken)
      a->byToken[token] = R"({"status":true,"user":{"login":")" + login + R"(","unofficial":{"id":1,"user_id":1,)"
                          R"("uuid":"uuid-)" + login + R"(","username":")" + login + R"("}}})";
    maker.Handle("GET", "/api/profile", [a](const HttpRequest& r, HttpResponseWriter& w) {
      std::string token = r.header.Get("Authorization");
      token = token.starts_with("Bearer ") ? token.substr(7) : "";
      std::lock_guard lk(a->mu);
      if (a->down) {
        w.WriteHeader(503);
        w.Write("service unavailable");
        return;
      }
      auto it = a->byToken.find(token);
      if (it == a->byToken.end() || a->refused.contains(token)) {
        w.WriteHeader(401);
        w.Write(R"({"status":false,"message":"invalid token"})");
        return;
      }
      w.Write(it->second);
    });
    return a;
  }

  // What the page of the window hears of the session, kept past the test
  // as the emitter may be copied by a task still running.
  struct Heard {
    std::mutex mu;
    std::vector<std::string> payloads;
    std::vector<std::string> Take() {
      std::lock_guard lk(mu);
      return std::exchange(payloads, {});
    }
  };
  std::shared_ptr<Heard> Listen() {
    auto heard = std::make_shared<Heard>();
    svc.SetEmitter([heard](const std::string& name, std::string payload) {
      if (name != server::auth::kSessionEvent) return;
      std::lock_guard lk(heard->mu);
      heard->payloads.push_back(std::move(payload));
    });
    return heard;
  }

  webview::Bindings bindings;
  std::unique_ptr<server::auth::Service> service = std::make_unique<server::auth::Service>();
  server::auth::Service& svc = *service;
};

TEST_F(AuthServiceTest, EveryMethodIsBound) {
  for (const char* m : {"AuthStatus", "LoginVelkAPI", "RegisterVelkAPI", "LoginMicrosoftAndVelkAPI", "RefreshVelkAPI",
                        "Logout", "OfficialStatus", "ClearProfileCache"}) {
    EXPECT_TRUE(bindings.Has("auth", "Service", m)) << m;
  }
}

TEST_F(AuthServiceTest, StatusWithinThreeSecondsIsComputedOnce) {
  StoreMakerTokens("stored-launcher", "");
  auto first = Call<AuthStatusResponse>("AuthStatus");
  EXPECT_TRUE(first.Authorized);
  EXPECT_FALSE(first.OflineMode);
  EXPECT_EQ(first.LauncherToken, "stored-launcher");
  EXPECT_EQ(first.ApiEndpoint, maker.url());
  EXPECT_EQ(first.Login, "maker-login");
  EXPECT_EQ(first.Username, "Unofficial_Nick");
  EXPECT_EQ(first.UUID, "uuid-unofficial");
  EXPECT_FALSE(first.OfficialAuthorized);

  // Concurrent and later calls share the one computation.
  auto a = std::async(std::launch::async, [&] { return Call<AuthStatusResponse>("AuthStatus"); });
  auto second = Call<AuthStatusResponse>("AuthStatus");
  EXPECT_EQ(json::Marshal(second), json::Marshal(first));
  EXPECT_EQ(json::Marshal(a.get()), json::Marshal(first));
  EXPECT_EQ(maker.Hits("/api/profile"), 1);

  EXPECT_EQ(*bindings.Call("auth", "Service", "ClearProfileCache", "[]"), "true");
  Call<AuthStatusResponse>("AuthStatus");
  EXPECT_EQ(maker.Hits("/api/profile"), 2);
}

TEST_F(AuthServiceTest, SignsInToTheMakerWithTheStoredMinecraftToken) {
  StoreOfficial(Later(), world.msRefresh);
  auto st = Call<AuthStatusResponse>("AuthStatus");
  EXPECT_TRUE(st.Authorized);
  EXPECT_EQ(st.LauncherToken, world.makerLauncher);
  EXPECT_TRUE(st.OfficialAuthorized);
  EXPECT_EQ(st.OfficialUsername, world.name);
  EXPECT_EQ(world.Seen(&MicrosoftWorld::mskeySeen), world.mcAccess);
  auto stored = ms::LoadSession();
  EXPECT_EQ(stored->AccessToken, world.makerAccess);
  EXPECT_EQ(stored->LauncherToken, world.makerLauncher);
  EXPECT_EQ(stored->LauncherAccessToken, world.makerLauncher);
  EXPECT_EQ(stored->RefreshToken, world.makerRefresh);
}

TEST_F(AuthServiceTest, LinkedOfficialWithoutSessionOnThisDevice) {
  ServeProfile(R"({"status":true,"user":{"login":"l","oficial_uuid":" linked-uuid ","official":)"
               R"({"id":1,"user_id":2,"uuid":"other","username":" Linked_Name "}}})");
  StoreMakerTokens("stored-launcher", "");
  auto st = Call<AuthStatusResponse>("AuthStatus");
  EXPECT_TRUE(st.Authorized);
  EXPECT_EQ(st.Username, "Linked_Name") << "the official game profile when there is no unofficial one";
  EXPECT_FALSE(st.OfficialAuthorized);
  EXPECT_TRUE(st.OfficialNeedsReauth);
  EXPECT_EQ(st.OfficialUsername, "Linked_Name");
  EXPECT_EQ(st.OfficialUUID, "linked-uuid");
  EXPECT_EQ(st.OfficialError, "microsoft session missing on this device");
  auto off = Call<OfficialStatusResponse>("OfficialStatus");
  EXPECT_EQ(json::Marshal(off),
            R"({"authorized":false,"username":"Linked_Name","uuid":"linked-uuid","needsReauth":true,)"
            R"("error":"microsoft session missing on this device"})");
  // Sign-out leaves the memo.
  Call<AuthSimpleResponse>("Logout");
  EXPECT_TRUE(Call<OfficialStatusResponse>("OfficialStatus").NeedsReauth);
}

TEST_F(AuthServiceTest, WhichSignInsKeepTheOfficialHalf) {
  StoreOfficial(Later(), world.msRefresh);
  auto login = Call<AuthSimpleResponse>("LoginVelkAPI", R"([" someone@x.ru ","secret-pass"])");
  EXPECT_TRUE(login.OK) << login.Message;
  EXPECT_EQ(login.AccessToken, world.makerLauncher);
  EXPECT_EQ(login.Message, "ok");
  EXPECT_EQ(ms::LoadSession()->McAccessToken, world.mcAccess) << "LoginVelkAPI keeps it";

  auto wrong = Call<AuthSimpleResponse>("LoginVelkAPI", R"(["someone@x.ru","wrong"])");
  EXPECT_FALSE(wrong.OK);
  EXPECT_TRUE(wrong.Message.starts_with("bad | raw=")) << wrong.Message;
  EXPECT_EQ(wrong.AccessToken, "");

  auto reg = Call<AuthSimpleResponse>("RegisterVelkAPI", R"(["  nick@x.ru ","pw",""])");
  EXPECT_TRUE(reg.OK);
  EXPECT_EQ(reg.AccessToken, "reg-launcher");
  EXPECT_NE(LastTo("/user/registration").body.find(R"("username":"nick")"), std::string::npos)
      << LastTo("/user/registration").body;
  EXPECT_EQ(ms::LoadSession()->McAccessToken, "") << "RegisterVelkAPI removes it";

  StoreOfficial(Later(), world.msRefresh);
  auto out = Call<AuthSimpleResponse>("Logout");
  EXPECT_TRUE(out.OK);
  EXPECT_EQ(out.ApiEndpoint, maker.url());
  EXPECT_EQ(ms::LoadSession()->McAccessToken, "");
  EXPECT_EQ(ms::LoadSession()->LauncherToken, "");

  StoreOfficial(Later(), world.msRefresh);
  SetOption([](ms::Options& o) { o.clientID = ""; });
  auto msLogin = Call<AuthSimpleResponse>("LoginMicrosoftAndVelkAPI");
  EXPECT_FALSE(msLogin.OK);
  EXPECT_EQ(msLogin.Code, "unknown");
  EXPECT_EQ(msLogin.Message, "Не удалось войти с помощью Microsoft");
  EXPECT_EQ(ms::LoadSession()->McAccessToken, "") << "LoginMicrosoftAndVelkAPI removes it first";
}

TEST_F(AuthServiceTest, RegistrationNames) {
  struct Case {
    std::string email, name, want;
  };
  for (const auto& c : {Case{"a.b@x.ru", " ", "a.b"}, Case{"@x.ru", "", "@x.ru"}, Case{"plain", "", "plain"},
                        Case{"a@x.ru", " Given ", "Given"}}) {
    auto r = Call<AuthSimpleResponse>("RegisterVelkAPI",
                                      json::Marshal(std::vector<std::string>{c.email, "pw", c.name}));
    EXPECT_TRUE(r.OK);
    EXPECT_NE(LastTo("/user/registration").body.find("\"username\":" + json::Marshal(c.want)), std::string::npos)
        << c.email << " " << LastTo("/user/registration").body;
  }
  const size_t before = maker.Requests().size();
  auto blank = Call<AuthSimpleResponse>("RegisterVelkAPI", R"([" ","pw","name"])");
  EXPECT_FALSE(blank.OK);
  EXPECT_EQ(json::Marshal(blank), R"({"ok":false,"accessToken":"","apiEndpoint":")" + maker.url() + "\"}");
  EXPECT_EQ(maker.Requests().size(), before);
}

TEST_F(AuthServiceTest, RefreshWithoutRefreshTokenSendsNothing) {
  StoreMakerTokens("stored-launcher", "");
  auto r = Call<AuthSimpleResponse>("RefreshVelkAPI");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "refresh token is empty");
  EXPECT_EQ(maker.Requests().size(), 0u);

  maker.Reply("POST", "/user/refresh/launcher", 200, R"({"status":true,"LauncherToken":" new-launcher ","RefreshToken":"rt2"})");
  maker.Reply("POST", "/user/refresh/access", 200, R"({"status":true,"AccessToken":"new-access"})");
  StoreMakerTokens("stored-launcher", "rt1");
  r = Call<AuthSimpleResponse>("RefreshVelkAPI");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.LauncherToken, "new-launcher");
  auto s = ms::LoadSession();
  EXPECT_EQ(s->AccessToken, "new-access");
  EXPECT_EQ(s->RefreshToken, "rt2");
  EXPECT_EQ(LastTo("/user/refresh/access").header.Get("Authorization"), "Bearer rt2");
}

TEST_F(AuthServiceTest, FailedBackgroundRefreshTellsThePage) {
  const std::int64_t past =
      std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count() - 10;
  StoreOfficial(past, "revoked");
  // The emitter is called on a copy taken before SetEmitter(nullptr) can
  // clear it: a refresh ending as the fixture is torn down calls it after
  // this test has returned, so it owns what it touches.
  auto got = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  auto once = std::make_shared<std::once_flag>();
  svc.SetEmitter([got, once](const std::string& name, std::string payload) {
    std::call_once(*once, [&] { got->set_value({name, payload}); });
  });
  svc.Startup(Context::Background());
  auto fut = got->get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [name, payload] = fut.get();
  EXPECT_EQ(name, "auth:official");
  OfficialStatusResponse off;
  ASSERT_TRUE(json::Unmarshal(payload, off));
  EXPECT_FALSE(off.Authorized);
  EXPECT_TRUE(off.NeedsReauth);
  EXPECT_TRUE(off.Error.starts_with("ms token http 400: ")) << off.Error;
  auto st = Call<AuthStatusResponse>("AuthStatus");
  EXPECT_TRUE(st.OfficialNeedsReauth);
  EXPECT_EQ(st.OfficialError, off.Error);
  svc.SetEmitter(nullptr);
  ms::ClearSession();
}

TEST_F(AuthServiceTest, MicrosoftSignInThroughTheService) {
  Follow();
  auto r = Call<AuthSimpleResponse>("LoginMicrosoftAndVelkAPI");
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.AccessToken, world.makerLauncher);
  EXPECT_EQ(r.Message, "velkapi ok (used mc_access_token)");
  auto st = Call<AuthStatusResponse>("AuthStatus");
  EXPECT_TRUE(st.Authorized);
  EXPECT_TRUE(st.OfficialAuthorized);
  EXPECT_EQ(st.OfficialUUID, world.uuid);
}

// Every way the signed-in account changes is heard once, with the account
// it changed to (or none); a way that ends on the account the status
// named before is not heard; and what is heard never holds a token.
TEST_F(AuthServiceTest, EveryChangeOfTheSignedInAccountIsHeardOnceWithoutAToken) {
  auto accounts = ServeAccounts({{world.makerLauncher, "alina"}, {"reg-launcher", "novichok"}, {"moved-launcher", "boris"}});
  auto refuse = [&](const std::string& token) {
    std::lock_guard lk(accounts->mu);
    accounts->refused.insert(token);
  };
  auto setDown = [&](bool down) {
    std::lock_guard lk(accounts->mu);
    accounts->down = down;
  };
  auto heard = Listen();
  struct Step {
    const char* what;
    std::function<void()> act;
    // The login heard; "" signed out; nullopt nothing heard.
    std::optional<std::string> want;
  };
  const std::vector<Step> steps = {
      {"the first read", [&] { Call<AuthStatusResponse>("AuthStatus"); }, std::nullopt},
      {"a refused sign-in while signed out", [&] { Call<AuthSimpleResponse>("LoginVelkAPI", R"(["a@x.ru","wrong"])"); },
       std::nullopt},
      {"a sign-in", [&] { Call<AuthSimpleResponse>("LoginVelkAPI", R"(["a@x.ru","secret-pass"])"); }, "alina"},
      {"a sign-in to the same account", [&] { Call<AuthSimpleResponse>("LoginVelkAPI", R"(["a@x.ru","secret-pass"])"); },
       std::nullopt},
      {"a refresh into another account",
       [&] {
         maker.Reply("POST", "/user/refresh/launcher", 200,
                     R"({"status":true,"LauncherToken":"moved-launcher","RefreshToken":"moved-refresh"})");
         EXPECT_TRUE(Call<AuthSimpleResponse>("RefreshVelkAPI").OK);
       },
       "boris"},
      {"a refused refresh of a refused token",
       [&] {
         refuse("moved-launcher");
         maker.Reply("POST", "/user/refresh/launcher", 200, R"({"status":false,"message":"expired"})");
         EXPECT_FALSE(Call<AuthSimpleResponse>("RefreshVelkAPI").OK);
       },
       ""},
      {"a registration", [&] { Call<AuthSimpleResponse>("RegisterVelkAPI", R"(["n@x.ru","pw","novichok"])"); }, "novichok"},
      {"a read that finds the session refused",
       [&] {
         refuse("reg-launcher");
         Call<bool>("ClearProfileCache");
         EXPECT_FALSE(Call<AuthStatusResponse>("AuthStatus").Authorized);
       },
       ""},
      {"a sign-in after it", [&] { Call<AuthSimpleResponse>("LoginVelkAPI", R"(["a@x.ru","secret-pass"])"); }, "alina"},
      // Out of reach, the status says "not signed in" and "offline": the
      // session is still there, and the page keeps the account it shows.
      {"a read while the server is out of service",
       [&] {
         setDown(true);
         Call<bool>("ClearProfileCache");
         const auto st = Call<AuthStatusResponse>("AuthStatus");
         EXPECT_TRUE(st.OflineMode);
         EXPECT_FALSE(st.Authorized);
       },
       std::nullopt},
      {"a read once it is back",
       [&] {
         setDown(false);
         Call<bool>("ClearProfileCache");
         EXPECT_TRUE(Call<AuthStatusResponse>("AuthStatus").Authorized);
       },
       std::nullopt},
      {"a refused sign-in while signed in", [&] { Call<AuthSimpleResponse>("LoginVelkAPI", R"(["a@x.ru","wrong"])"); }, ""},
      {"a sign-out while signed out", [&] { Call<AuthSimpleResponse>("Logout"); }, std::nullopt},
      {"a Microsoft sign-in",
       [&] {
         Follow();
         EXPECT_TRUE(Call<AuthSimpleResponse>("LoginMicrosoftAndVelkAPI").OK);
       },
       "alina"},
      {"a sign-out", [&] { Call<AuthSimpleResponse>("Logout"); }, ""},
  };
  std::vector<std::string> tokens = world.Secrets();
  for (const char* t : {"reg-access", "reg-launcher", "reg-refresh", "moved-launcher", "moved-refresh"}) tokens.push_back(t);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto got = heard->Take();
    if (!step.want) {
      EXPECT_EQ(got.size(), 0u) << (got.empty() ? "" : got.front());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    AuthStatusResponse ev;
    ASSERT_TRUE(json::Unmarshal(got[0], ev)) << got[0];
    EXPECT_EQ(ev.Authorized, !step.want->empty()) << got[0];
    EXPECT_EQ(ev.Login, *step.want) << got[0];
    EXPECT_EQ(ev.ApiEndpoint, maker.url());
    EXPECT_EQ(got[0].find("launcherToken"), std::string::npos) << got[0];
    for (const auto& t : tokens) EXPECT_EQ(got[0].find(t), std::string::npos) << t << " in " << got[0];
  }
  svc.SetEmitter(nullptr);
}

// A read of the status that began before a sign-out and read the account
// that left is made again: neither its caller nor a later read is handed
// that account, and the page hears the sign-out once.
TEST_F(AuthServiceTest, AStatusReadOverlappingASignOutNeverHandsOutTheAccountThatLeft) {
  ServeAccounts({{"stored-launcher", "alina"}});
  StoreMakerTokens("stored-launcher", "");
  auto heard = Listen();
  ASSERT_TRUE(Call<AuthStatusResponse>("AuthStatus").Authorized);

  // The next profile read is held until the sign-out has returned; it is
  // let go at the latest as the test ends, so the fake's thread can end.
  auto entered = std::make_shared<std::promise<void>>();
  auto enteredOnce = std::make_shared<std::once_flag>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag releaseOnce;
  auto let = [&] { std::call_once(releaseOnce, [&] { release.set_value(); }); };
  maker.Handle("GET", "/api/profile", [entered, enteredOnce, released](const HttpRequest&, HttpResponseWriter& w) {
    std::call_once(*enteredOnce, [&] { entered->set_value(); });
    released.wait();
    w.Write(R"({"status":true,"user":{"login":"alina"}})");
  });
  EXPECT_EQ(*bindings.Call("auth", "Service", "ClearProfileCache", "[]"), "true");
  auto read = std::async(std::launch::async, [&] { return Call<AuthStatusResponse>("AuthStatus"); });
  // Before the read is waited for as it goes out of scope.
  std::unique_ptr<void, std::function<void(void*)>> letAtEnd(this, [&](void*) { let(); });
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(Call<AuthSimpleResponse>("Logout").OK);
  EXPECT_EQ(heard->Take().size(), 1u) << "the sign-out is heard as it returns";

  let();
  const auto overlapped = read.get();
  EXPECT_FALSE(overlapped.Authorized) << overlapped.Login;
  EXPECT_FALSE(Call<AuthStatusResponse>("AuthStatus").Authorized) << "a later read within the status's lifetime";
  EXPECT_EQ(heard->Take().size(), 0u);
  svc.SetEmitter(nullptr);
}

}  // namespace
}  // namespace kx::testing
