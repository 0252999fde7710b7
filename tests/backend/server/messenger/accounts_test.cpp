// The messenger follows the account the moment it changes: two accounts of
// a loopback fake of the maker's API, signed in and out through the auth
// page service, the messenger driven through its own page bindings.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/addons/connectivity/monitor.h"
#include "backend/server/auth/service.h"
#include "backend/server/messenger/cache.h"
#include "backend/server/messenger/service.h"
#include "backend/server/messenger/store.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"
#include "platform/kv/kv.h"
#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "service_bindings.h"

namespace kx::server::messenger {
namespace {

using namespace std::chrono_literals;

struct Account {
  std::string email, launcher, refresh;
  std::uint64_t id;
};
const Account kA{"a@example.org", "LA", "RA", 1};
const Account kB{"b@example.org", "LB", "RB", 2};

std::string storeKey(std::uint64_t uid) { return std::string(32, static_cast<char>('0' + uid)); }

class TwoAccounts : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    srv.Handle("POST", "/user/auth", [](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      struct Body {
        std::string email;
        static constexpr auto json_fields() { return json::fields(json::field("email", &Body::email)); }
      };
      const auto b = json::Parse<Body>(r.body).value_or(Body{});
      w.Header().Set("Content-Type", "application/json");
      for (const Account* a : {&kA, &kB}) {
        if (b.email != a->email) continue;
        w.Write(R"({"status":true,"message":"ok","AccessToken":"A-)" + a->launcher + R"(","LauncherToken":")" +
                a->launcher + R"(","RefreshToken":")" + a->refresh + R"("})");
        return;
      }
      w.Write(R"({"status":false,"message":"no such user"})");
    });
    srv.Handle("GET", "/api/profile", [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      const Account* a = byBearer(r);
      {
        std::unique_lock lk(mu);
        profileGate.wait(lk, [this] { return !holdProfile; });
      }
      w.Header().Set("Content-Type", "application/json");
      if (Down()) {
        w.WriteHeader(503);
        w.Write("down");
        return;
      }
      if (!a) {
        w.WriteHeader(401);
        w.Write(R"({"status":false,"message":"invalid token"})");
        return;
      }
      w.Write(R"({"status":true,"user":{"id":)" + std::to_string(a->id) + "}}");
    });
    srv.Handle("POST", "/api/msg/conversations/5/messages",
               [this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
                 struct Body {
                   std::string client_message_id;
                   static constexpr auto json_fields() {
                     return json::fields(json::field("client_message_id", &Body::client_message_id));
                   }
                 };
                 const auto b = json::Parse<Body>(r.body).value_or(Body{});
                 bool down;
                 {
                   std::lock_guard lk(mu);
                   down = offline;
                   if (!down) sent.emplace_back(b.client_message_id, r.header.Get("Authorization"));
                 }
                 w.Header().Set("Content-Type", "application/json");
                 if (down) {
                   w.WriteHeader(503);
                   w.Write("down");
                   return;
                 }
                 w.Write(R"({"status":true,"message":{"id":1,"client_message_id":)" +
                         json::Marshal(b.client_message_id) + R"(},"created":true})");
               });

    cache = std::make_shared<Cache>(CacheOptions{
        .dataDir = [this]() -> Result<std::string> { return tmp / "data"; },
        .fetchUID = nullptr,  // the real request to the fake's "/api/profile"
        .ensureKey = [](const std::string& name) -> Result<std::string> {
          return storeKey(static_cast<std::uint64_t>(name.back() - '0'));
        },
        .settings = [] { return CacheSettings{}; },
        .openFolder = nullptr,
        .clock = &clock});
    ServiceOptions o;
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.dataDir = [this]() -> Result<std::string> { return tmp / "data"; };
    o.clock = &clock;
    o.ws = &ws;
    o.monitor = &monitor;
    o.cache = cache;
    svc = std::make_unique<Service>(std::move(o));
    launcher::bindMessenger(bindings, svc.get());
    launcher::bindAuth(bindings, &auth);
  }
  void TearDown() override {
    svc.reset();
    srv.Close();
    APIFixture::TearDown();
  }

  const Account* byBearer(const kx::testing::HttpRequest& r) {
    const std::string bearer(strings::TrimPrefix(r.header.Get("Authorization"), "Bearer "));
    for (const Account* a : {&kA, &kB})
      if (bearer == a->launcher) return a;
    return nullptr;
  }
  std::string Call(std::string_view service, std::string_view method, std::string_view args) {
    auto r = bindings.Call(service, "Service", method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? *r : "";
  }
  void SignIn(const Account& a) {
    const std::string r = Call("auth", "LoginVelkAPI", "[" + json::Marshal(a.email) + R"(,"pw"])");
    ASSERT_NE(r.find(R"("ok":true)"), std::string::npos) << r;
  }
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  void SetOffline(bool on) {
    std::lock_guard lk(mu);
    offline = on;
  }
  // The whole API, the profile too, answers nothing but 503.
  void SetDown(bool on) {
    std::lock_guard lk(mu);
    down = on;
    offline = on;
  }
  bool Down() {
    std::lock_guard lk(mu);
    return down;
  }
  // While held, a profile request waits in the fake: an answer that comes
  // back meanwhile did not wait on it.
  void HoldProfile(bool on) {
    {
      std::lock_guard lk(mu);
      holdProfile = on;
    }
    profileGate.notify_all();
  }

  std::mutex mu;
  bool offline = false;
  bool down = false;
  bool holdProfile = false;
  std::condition_variable profileGate;
  std::vector<std::pair<std::string, std::string>> sent;  // client message id, Authorization
  testing::RecordingClock clock;
  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  webview::Bindings bindings;
  server::auth::Service auth;
  std::shared_ptr<Cache> cache;
  std::unique_ptr<Service> svc;
};

TEST_F(TwoAccounts, TheStoreFollowsSignInAndSignOutAtOnce) {
  SignIn(kA);
  ASSERT_EQ(Call("messenger", "SaveSync", R"([[{"id":70}],[],3])"), "null");
  EXPECT_NE(Call("messenger", "LocalConversations", "[]").find(R"("id":70)"), std::string::npos);
  EXPECT_EQ(Call("messenger", "KnownSeqs", "[]"), R"({"70":0})");

  SignIn(kB);
  EXPECT_EQ(Call("messenger", "LocalConversations", "[]"), "[]") << "the first read after the switch";
  EXPECT_EQ(Call("messenger", "KnownSeqs", "[]"), "{}");
  EXPECT_NE(Call("messenger", "CacheInfo", "[]").find(R"("root":")" + (tmp / "data/Messenger/2") + R"(")"),
            std::string::npos);
  ASSERT_EQ(Call("messenger", "SaveSync", R"([[{"id":80}],[],9])"), "null");

  // B's store is open and holds its file; the sign-out lets it go before
  // it returns.
  EXPECT_FALSE(store::openStore(tmp / "data/Messenger/2", storeKey(2))) << "held while B is signed in";
  Call("auth", "Logout", "[]");
  EXPECT_EQ(cache->cacheStore(), nullptr);
  auto b = store::openStore(tmp / "data/Messenger/2", storeKey(2));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE((*b)->conversations());
  ASSERT_EQ((*b)->conversations()->size(), 1u);
  EXPECT_EQ((*b)->conversations()->front().id, 80u);
  (void)(*b)->close();
  EXPECT_EQ(Call("messenger", "LocalConversations", "[]"), "null") << "signed out: no store answers";

  // A's store took nothing of B's.
  auto a = store::openStore(tmp / "data/Messenger/1", storeKey(1));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ((*a)->conversations()->size(), 1u);
  EXPECT_EQ((*a)->conversations()->front().id, 70u);
  EXPECT_EQ((*a)->since(), 3);
  (void)(*a)->close();
  cache->Wait();
}

TEST_F(TwoAccounts, AMessageQueuedByAIsNeverSentWithBsToken) {
  SignIn(kA);
  SetOffline(true);
  // What the sign-in started in the background is over before the count.
  svc->WaitBackground();
  // Offline and the account id not learned yet: the answer comes from the
  // outbox write, without waiting on a profile request or a pause first.
  // The background learning of the owner may ask for the profile at any
  // time after the write, so the fake holds that request instead of the
  // test counting it.
  HoldProfile(true);
  const auto sleptBefore = clock.Sleeps().size();
  const std::string queued = Call("messenger", "SendMessage", R"([5,"from-a",0,"hi","",0])");
  EXPECT_NE(queued.find(R"("queued":true)"), std::string::npos) << queued;
  Duration slept{};
  for (size_t i = sleptBefore; i < clock.Sleeps().size(); ++i) slept += clock.Sleeps()[i];
  EXPECT_LT(slept, 100ms);
  HoldProfile(false);
  svc->WaitBackground();  // the owner is learned behind the answer
  ASSERT_EQ(svc->Outbox()->size(), 1u);
  EXPECT_EQ(svc->Outbox()->front().OwnerID, kA.id);

  SignIn(kB);
  SetOffline(false);
  EXPECT_EQ(Call("messenger", "Outbox", "[]"), "[]") << "B sees none of A's queue";
  Call("messenger", "FlushOutbox", "[]");
  Call("messenger", "RetryOutbox", R"([""])");
  Call("messenger", "DropOutbox", R"(["from-a"])");
  svc->WaitBackground();
  EXPECT_TRUE(Sent().empty()) << Sent().front().second;

  // B's own message goes with B's token.
  EXPECT_NE(Call("messenger", "SendMessage", R"([5,"from-b",0,"hi","",0])").find(R"("queued":false)"),
            std::string::npos);

  // Back as A, the queued message goes out, with A's token.
  SignIn(kA);
  Call("messenger", "FlushOutbox", "[]");
  svc->WaitBackground();
  const std::vector<std::pair<std::string, std::string>> want = {{"from-b", "Bearer LB"}, {"from-a", "Bearer LA"}};
  EXPECT_EQ(Sent(), want);
}

// Down from before the first message: the account cannot be named while the
// API is down, so the item waits without an owner, is shown as queued, and goes out
// with the account's token once the API answers again.
TEST_F(TwoAccounts, AMessageWrittenBeforeTheAccountIsKnownIsSentWhenTheAPIComesBack) {
  SignIn(kA);
  SetDown(true);
  const std::string queued = Call("messenger", "SendMessage", R"([5,"while-down",0,"hi","",0])");
  EXPECT_NE(queued.find(R"("queued":true)"), std::string::npos) << queued;
  svc->WaitBackground();
  auto waiting = svc->Outbox();
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->front().ClientMessageID, "while-down");
  EXPECT_EQ(waiting->front().OwnerID, 0u);
  EXPECT_EQ(waiting->front().Status, "pending");
  Call("messenger", "FlushOutbox", "[]");
  EXPECT_TRUE(Sent().empty());

  SetDown(false);
  Call("messenger", "FlushOutbox", "[]");
  svc->WaitBackground();
  const std::vector<std::pair<std::string, std::string>> want = {{"while-down", "Bearer LA"}};
  EXPECT_EQ(Sent(), want);
  EXPECT_EQ(Call("messenger", "Outbox", "[]"), "[]");
}

// The outbox file could not be written the first time but could after the
// send failed: the message is in the outbox, so it is queued, and a retype
// would send it twice.
TEST_F(TwoAccounts, AnItemWrittenOnTheSecondTryIsQueued) {
  SignIn(kA);
  const std::string db = tmp / "data/cache/messenger.db";
  {
    ASSERT_TRUE(MkdirAll(tmp / "data/cache", 0755));
    auto made = kv::Store::Open(db, {.mode = 0600});
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE((*made)->Close());
  }
  // Another window process holds the file's lock until the send fails.
  const std::string marker = tmp / "locked";
  const std::string cmd =
      "python3 -c 'import fcntl,sys,pathlib; f=open(sys.argv[1],\"rb\"); fcntl.flock(f, fcntl.LOCK_EX); "
      "pathlib.Path(sys.argv[2]).touch(); sys.stdin.read()' " + db + " " + marker;
  FILE* holder = ::popen(cmd.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  while (::access(marker.c_str(), F_OK) != 0) ASSERT_EQ(::waitpid(-1, nullptr, WNOHANG), 0) << "holder ended";
  srv.Handle("POST", "/api/msg/conversations/5/messages", [&](const kx::testing::HttpRequest&,
                                                                 kx::testing::HttpResponseWriter& w) {
    if (holder) ::pclose(std::exchange(holder, nullptr));  // the lock goes with the process
    w.WriteHeader(503);
    w.Write("down");
  });

  const std::string r = Call("messenger", "SendMessage", R"([5,"late-write",0,"hi","",0])");
  EXPECT_NE(r.find(R"("queued":true)"), std::string::npos) << r;
  ASSERT_TRUE(svc->Outbox());
  ASSERT_EQ(svc->Outbox()->size(), 1u);
  EXPECT_EQ(svc->Outbox()->front().ClientMessageID, "late-write");
  EXPECT_EQ(svc->Outbox()->front().Attempts, 1);
  svc->WaitBackground();
  if (holder) ::pclose(holder);
}

}  // namespace
}  // namespace kx::server::messenger
