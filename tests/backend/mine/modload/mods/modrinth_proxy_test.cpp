// Which Modrinth is in force and with which bearer: the switch words, the
// base address and who receives the launcher token, one refresh for
// rejections that arrive together, and the direct-access probe against the
// public host name inside a private network namespace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "modrinth_fake.h"
#include "platform/proc/process.h"
#include "support/netns.h"
#include "support/tls_front.h"

namespace kx::mine::modload::mods {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ModrinthProxy : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    // Overrides whatever the shell running the tests had set, so a developer's own base address
    // cannot decide a result.
    env.Set("MODRINTH_API_BASE_URL", "");
  }
  // Every file under the session store's folder with its bytes.
  // What the game folder stores; the renewal's empty lock files hold no
  // data and stay once a renewal has taken them.
  std::map<std::string, std::string> StoredFiles() {
    // Keyed by path, so two snapshots compare equal whatever order the directory iterator walks
    // in.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "game")) {
      if (e.is_regular_file() && e.path().extension() != ".lock") out[e.path()] = kx::testing::Slurp(e.path());
    }
    return out;
  }
  kx::testing::HttpServer mr;
  testing::RecordingClock rec;
  // Must stay below rec: members are destroyed in reverse order, so the client gets its former
  // clock back before rec is gone.
  testing::ClockScope scope{&rec};
  const Context ctx = Context::Background();
};

// The host of a given base outranks the stored switch: "0" with a zone host is still proxy mode,
// and "1" with a mirror elsewhere is direct. A zone itself and a host under it both count, in
// either letter case, while a name that merely ends in the same letters does not. The address
// comes back trimmed and without its final slash, but with its letter case kept.
TEST_F(ModrinthProxy, SwitchWordsAndBaseDecideProxyMode) {
  struct Case {
    std::optional<std::string> stored;  // the switch as stored; none: never written
    std::string env;
    bool proxy;
    std::string base;
  } cases[] = {
      {std::nullopt, "", false, "https://api.modrinth.com/v2"},
      {" Yes ", "", true, "https://mods.kestrova.ru/api/mods/modrinth/v2"},
      {"ON", "", true, "https://mods.kestrova.ru/api/mods/modrinth/v2"},
      {"0", "", false, "https://api.modrinth.com/v2"},
      {"enabled", "", false, "https://api.modrinth.com/v2"},
      // A base outside the zones is direct whatever the switch says.
      {"1", " https://mirror.example/v2/ ", false, "https://mirror.example/v2"},
      {"0", "https://mods.kestrova.ru/api/mods/modrinth/v2", true, "https://mods.kestrova.ru/api/mods/modrinth/v2"},
      {"0", "https://MODS.VELKAPI.NET/x/", true, "https://MODS.VELKAPI.NET/x"},
      {"0", "https://velkapi.net/v2", true, "https://velkapi.net/v2"},
      // Naming a zone elsewhere than the host does not make it the mirror.
      {"1", "https://other.example/?x=kestrova.ru", false, "https://other.example/?x=kestrova.ru"},
      {"1", "https://kestrova.ru.other.example/v2", false, "https://kestrova.ru.other.example/v2"},
      {"1", "https://notkestrova.ru/v2", false, "https://notkestrova.ru/v2"},
      {"1", "https://u:p@other.example/kestrova.ru/v2", false, "https://u:p@other.example/kestrova.ru/v2"},
  };
  for (const auto& c : cases) {
    // Each row writes or removes the switch as well as the variable, so it is judged on its own
    // pair and rows can be reordered.
    if (c.stored) {
      ASSERT_TRUE(uimemory::Set("modrinth.useProxy", *c.stored));
    } else {
      ASSERT_TRUE(uimemory::Delete("modrinth.useProxy"));
    }
    env.Set("MODRINTH_API_BASE_URL", c.env);
    EXPECT_EQ(modrinth::IsProxyMode(), c.proxy) << c.stored.value_or("<none>") << " " << c.env;
    EXPECT_EQ(modrinth::apiBaseURL(), c.base) << c.env;
  }
}

TEST_F(ModrinthProxy, BaseNamingAZoneOutsideItsHostGetsNoToken) {
  // There has to be a token that could be sent, or the missing header below would prove nothing.
  SignIn("secret");
  env.Set("MODRINTH_API_BASE_URL", mr.url("/mods.kestrova.ru/v2"));
  mr.Reply("GET", "/mods.kestrova.ru/v2/project/p", 200, R"({"id":"p"})");
  ASSERT_TRUE(modrinth::getProject(ctx, "p"));
  ASSERT_EQ(mr.Requests().size(), 1u);
  EXPECT_EQ(mr.Requests()[0].header.Get("Authorization"), "");
}

TEST_F(ModrinthProxy, BearerPrefersLauncherTokenThenLauncherAccessThenAccess) {
  // Makes the loopback server count as a zone, without which the client would send it no bearer.
  // The former origins return when the test ends.
  testing::OriginsScope zone({.zoneDomains = {"127.0.0.1"}});
  env.Set("MODRINTH_API_BASE_URL", mr.url("/v2"));
  mr.Reply("GET", "/v2/project/p", 200, R"({"id":"p"})");
  struct Case {
    std::string launcher, launcherAccess, access, want;
  } cases[] = {
      {" LT ", "LAT", "AT", "Bearer LT"},
      {"  ", "LAT", "AT", "Bearer LAT"},
      {"", " ", "AT", "Bearer AT"},
  };
  // Tokens are trimmed before they are judged: " LT " is sent as "Bearer LT", while a launcher
  // token of two spaces counts as missing and gives way to "LAT".
  for (const auto& c : cases) {
    velkapi::auth::Session s;
    s.LauncherToken = c.launcher;
    s.LauncherAccessToken = c.launcherAccess;
    s.AccessToken = c.access;
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
    ASSERT_TRUE(modrinth::getProject(ctx, "p"));
    // The server keeps the requests of earlier rows too, so this row's request is the last one.
    EXPECT_EQ(mr.Requests().back().header.Get("Authorization"), c.want);
  }

  // No token at all fails before anything is sent.
  velkapi::auth::Session none;
  none.Username = "x";
  ASSERT_TRUE(none.SaveSplit());
  ASSERT_TRUE(none.Save());
  // The rows above have already left requests behind, so the check is that the count does not
  // grow.
  size_t before = mr.Requests().size();
  auto r = modrinth::getProject(ctx, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launcher token is empty");
  EXPECT_EQ(mr.Requests().size(), before);
}

TEST_F(ModrinthProxy, RejectionsTogetherMakeOneRefresh) {
  testing::OriginsScope zone({.zoneDomains = {"127.0.0.1"}});
  env.Set("MODRINTH_API_BASE_URL", mr.url("/v2"));
  velkapi::auth::Session s;
  s.LauncherToken = "old";
  s.RefreshToken = "R1";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());

  std::mutex mu;
  std::condition_variable cv;
  int rejected = 0;
  // Decides by the bearer alone: "old" is turned away and counted, "new" gets the project. The
  // count changes under the mutex because the two calls may be handled on different threads.
  mr.Handle("GET", "/v2/project/p", [&](const kx::testing::HttpRequest& r, auto& w) {
    if (r.header.Get("Authorization") == "Bearer new") return w.Write(R"({"id":"p"})");
    {
      std::lock_guard lk(mu);
      ++rejected;
    }
    cv.notify_all();
    w.WriteHeader(401);
  });
  // The refresh answers only once both callers were turned away, so both
  // hold the same rejected token when they ask for a new one.
  api.Handle("POST", "/user/refresh/launcher", [&](const auto&, auto& w) {
    std::unique_lock lk(mu);
    // The time limit turns a missing second rejection into a failed expectation instead of a test
    // that hangs.
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return rejected >= 2; }));
    w.Write(R"({"status":true,"LauncherToken":"new","RefreshToken":"R2"})");
  });
  // Each thread fills its own slot, and the slots are read only after both joins, so they need no
  // lock.
  std::optional<Result<modrinth::Project>> a, b;
  std::thread ta([&] { a = modrinth::getProject(ctx, "p"); });
  std::thread tb([&] { b = modrinth::getProject(ctx, "p"); });
  ta.join();
  tb.join();
  // The first test asks whether the thread stored a result, the second whether that result is a
  // success; the message is read only for a stored failure.
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message() : "");
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().message() : "");
  EXPECT_EQ(api.Hits("/user/refresh/launcher"), 1);
  // Two callers, each turned away once with "old" and served once with "new", make four requests.
  EXPECT_EQ(mr.Hits("/v2/project/p"), 4);
  // Read back from the store: the refresh token must be replaced along with the launcher token, so
  // that the next renewal uses R2 and not the spent R1.
  auto saved = velkapi::auth::microsoft::LoadSession();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->LauncherToken, "new");
  EXPECT_EQ(saved->RefreshToken, "R2");
}

TEST_F(ModrinthProxy, RefreshFailuresSaveNothing) {
  velkapi::auth::Session s;
  s.LauncherAccessToken = "LAT";
  s.RefreshToken = "R1";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());
  const auto before = StoredFiles();
  // Two empty snapshots would also compare equal, so the session must really be on disk first.
  ASSERT_FALSE(before.empty());

  // A success status with a blank token is still a failure, and the R9 that came with it must not
  // replace R1.
  api.Reply("POST", "/user/refresh/launcher", 200, R"({"status":true,"LauncherToken":"  ","RefreshToken":"R9"})");
  auto r = modrinth::refreshLauncherToken("LAT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refresh launcher token failed");
  EXPECT_EQ(StoredFiles(), before);

  // The reverse case: a usable token does not count when the status is false.
  api.Reply("POST", "/user/refresh/launcher", 200, R"({"status":false,"LauncherToken":"T"})");
  r = modrinth::refreshLauncherToken("LAT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refresh launcher token failed");
  EXPECT_EQ(StoredFiles(), before);
  // Both failures came from the server's answers, one request each; the next call must leave this
  // count alone because it stops at the missing refresh token.
  EXPECT_EQ(api.Hits("/user/refresh/launcher"), 2);

  velkapi::auth::Session noRefresh;
  noRefresh.LauncherAccessToken = "LAT";
  ASSERT_TRUE(noRefresh.SaveSplit());
  ASSERT_TRUE(noRefresh.Save());
  r = modrinth::refreshLauncherToken("LAT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launcher refresh token is empty");
  EXPECT_EQ(api.Hits("/user/refresh/launcher"), 2);
}

// ---------------------------------------------------------------- probe

constexpr const char* kProbeEnv = "KX_MODRINTH_PROBE_WANT";

// Runs this binary's probe child inside ns; its output on failure.
std::string runProbeChild(const kx::testing::NetNamespace& ns, const std::string& want) {
  proc::Command cmd;
  // Resolves to the test binary now running, so the child has the same code as its parent.
  cmd.path = fs::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=ModrinthProbeChild.DISABLED_Probe", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kProbeEnv) + "=" + want};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  ScopedContext limit(Context::Background(), 120s);
  auto res = proc::Run(limit, ns.Wrap(std::move(cmd)));
  if (res) {
    // By default a gtest run whose filter matches nothing also exits with success, so a renamed
    // child test would go unnoticed without this look at the summary.
    if (res->stdoutData.find("[  PASSED  ] 1 test") == std::string::npos) return res->stdoutData;
    return "";
  }
  // A child that exits with a failure carries its captured output in the error; other errors, such
  // as a failed start, have just a message.
  if (auto* e = As<proc::ExitError>(res.error())) return e->stdoutData + e->stderrData;
  return res.error().message();
}

TEST(ModrinthProbe, PublicHostAnswersOrNot) {
  ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "the probe runs need root for a network namespace";
  kx::testing::TestCA ca({"api.modrinth.com"});
  kx::testing::TempDir certs;
  ASSERT_TRUE(ca.WriteBundle(certs.path() + "/ca.pem"));
  auto ns = kx::testing::NetNamespace::Create({.hosts = {"api.modrinth.com"}, .caBundle = certs.path() + "/ca.pem"});
  ASSERT_TRUE(ns) << ns.error().message();
  auto fd = (*ns)->Listen(443);
  ASSERT_TRUE(fd) << fd.error().message();
  // Ends TLS on port 443 with a certificate from the test CA, whose bundle the namespace is given,
  // and passes requests for the host to the plain HTTP fake.
  kx::testing::TlsFront front(*fd, ca);
  // Declared before the fake: its handler uses them until the fake is closed.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int status = 200;
  // From here to the end of the test this name hides the modrinth namespace.
  kx::testing::HttpServer modrinth;
  front.Route("api.modrinth.com", modrinth.port());

  modrinth.Handle("GET", "/v2/tag/game_version", [&](const kx::testing::HttpRequest& r, auto& w) {
    EXPECT_EQ(r.header.Get("Accept"), "application/json");
    EXPECT_EQ(r.header.Get("User-Agent"), "KestrovaLauncher/1.0 (+https://kestrova.ru)");
    std::unique_lock lk(mu);
    if (status == 0) {
      // Keeps the request open so that the child runs into its own time limit. Waiting on cv gives
      // up the mutex, which lets the test set release.
      cv.wait_for(lk, 120s, [&] { return release; });
      return;
    }
    // The body is the same for 200 and 503, so the probe can tell them apart by status alone.
    w.WriteHeader(status);
    w.Write(R"([{"version":"1.20.1","version_type":"release"}])");
  });

  EXPECT_EQ(runProbeChild(**ns, "reachable"), "");
  {
    std::lock_guard lk(mu);
    status = 503;
  }
  EXPECT_EQ(runProbeChild(**ns, "unreachable"), "");
  {
    std::lock_guard lk(mu);
    status = 0;  // never answers
  }
  EXPECT_EQ(runProbeChild(**ns, "silent"), "");
  {
    // Frees the handler still holding the silent child's request; otherwise it would sit there
    // until its 120 seconds are over.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // One request per child: neither the 503 nor the silence makes the probe ask again.
  EXPECT_EQ(modrinth.Hits("/v2/tag/game_version"), 3);
  front.Close();
}

// The probe as the product runs it, inside the namespace made above.
TEST(ModrinthProbeChild, DISABLED_Probe) {
  const char* want = std::getenv(kProbeEnv);
  ASSERT_NE(want, nullptr) << "runs only as the child of ModrinthProbe";
  // Whatever the base, the probe asks the public host.
  ::setenv("MODRINTH_API_BASE_URL", "http://127.0.0.1:9/v2", 1);
  auto start = SteadyClock::now();
  auto r = modrinth::CheckDirectAccess(Context::Background());
  auto took = SteadyClock::now() - start;
  const std::string w = want;
  // The probe has three outcomes: true for a good answer, false for a 503, and an error when no
  // answer comes.
  if (w == "reachable") {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
  } else if (w == "unreachable") {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  } else {
    EXPECT_FALSE(r);
    // The lower bound shows that the probe waited for an answer and did not fail at once, as a
    // refused connection would; the upper one shows that it gives up by itself.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 60s);
  }
}

}  // namespace
}  // namespace kx::mine::modload::mods
