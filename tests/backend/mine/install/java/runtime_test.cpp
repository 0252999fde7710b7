#include "backend/mine/install/java/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/mine/install/install_fixture.h"
#include "core/files.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "support/env.h"

namespace kx::mine::install::java {
namespace {

using namespace std::chrono_literals;
using kx::testing::Slurp;
using kx::testing::TempDir;
using testing::buildRuntimeArchive;
using testing::packageRecord;
using testing::run;

constexpr const char* kAssets = "/v3/assets/latest/17/hotspot";
constexpr const char* kBinary = "/v3/binary/latest/17/ga/linux/x64/jre/hotspot/normal/eclipse";
constexpr const char* kProbe = "/v3/info/available_releases";

class FakeSession : public SessionAccess {
 public:
  explicit FakeSession(SessionTokens t, std::vector<std::string> next = {}) : tokens_(std::move(t)), next_(next) {}
  SessionTokens Load() override {
    std::lock_guard l(mu_);
    return tokens_;
  }
  void Save(const SessionTokens& t) override {
    std::lock_guard l(mu_);
    tokens_ = t;
    ++saves;
  }
  Result<LauncherRefresh> RefreshLauncherToken(const std::string& refreshToken) override {
    // A round trip to the API takes a moment; concurrent callers overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard l(mu_);
    ++refreshes;
    lastRefreshToken = refreshToken;
    if (next_.empty()) return Fail("refresh launcher http 401: expired");
    auto t = next_.front();
    next_.erase(next_.begin());
    return LauncherRefresh{true, t, "r-" + t};
  }
  std::atomic<int> refreshes{0}, saves{0};
  std::string lastRefreshToken;

 private:
  std::mutex mu_;
  SessionTokens tokens_;
  std::vector<std::string> next_;
};

class JavaRuntimeTest : public testing::InstallFixture {
 protected:
  // The proxy's handler records into binaryAuth, which is gone before the
  // base's fakes are.
  void TearDown() override {
    proxy.srv.Close();
    InstallFixture::TearDown();
  }
  java::Options JavaOptions() {
    auto o = Options().java;
    o.manager = mgr.get();
    std::string root = gameRoot();
    o.gameDirectory = root;
    o.timings.directStall = 2s;
    o.timings.proxyStall = 2s;
    return o;
  }
  // The Adoptium API: probe, package record and binary.
  void serveAdoptium(const std::string& archive) {
    adoptium.srv.Reply("GET", kProbe, 200, R"({"available_releases":[8,11,17,21]})");
    adoptium.srv.Reply("GET", kAssets, 200, packageRecord(archive));
    adoptium.srv.Reply("GET", kBinary, 200, archive);
  }
  // The proxy: the same paths under its base, behind a bearer check.
  void serveProxy(const std::string& archive, std::vector<std::string> recordTokens,
                  std::vector<std::string> binaryTokens) {
    auto allowed = [](const std::vector<std::string>& ok, const kx::testing::HttpRequest& r) {
      for (auto& t : ok)
        if (r.header.Get("Authorization") == "Bearer " + t) return true;
      return false;
    };
    proxy.srv.Handle("GET", std::string("/api/java/adoptium") + kAssets,
                     [=](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
                       if (!allowed(recordTokens, r)) {
                         w.WriteHeader(401);
                         w.Write("bad token");
                         return;
                       }
                       w.Write(packageRecord(archive));
                     });
    proxy.srv.Handle("GET", std::string("/api/java/adoptium") + kBinary,
                     [=, this](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
                       std::lock_guard l(binMu);
                       binaryAuth.push_back(r.header.Get("Authorization"));
                       if (!allowed(binaryTokens, r)) {
                         w.WriteHeader(401);
                         w.Write("stale bearer");
                         return;
                       }
                       w.Write(archive);
                     });
  }
  std::string runtimeDir() const { return gameRoot() + "/java/17"; }
  std::string archivePath() const { return runtimeDir() + "/temurin-jre-17.tar.gz"; }

  std::mutex binMu;
  std::vector<std::string> binaryAuth;
};

TEST(NormalizeMajor, Table) {
  const std::pair<int, int> cases[] = {{1, 8}, {5, 8},   {8, 8},   {9, 17},  {11, 17}, {16, 17}, {17, 17},
                                       {18, 21}, {19, 21}, {20, 21}, {21, 21}, {22, 22}, {25, 25}};
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeMajor(in).value_or(-1), want) << in;
  for (int bad : {0, -1, -17}) {
    auto r = NormalizeMajor(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad java major: " + std::to_string(bad));
  }
}

TEST(StorageRoot, PackFoldersShareTheGameRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/.kestrova", "/home/u/.kestrova"},
      {"/home/u/.kestrova/modpacks/My Pack", "/home/u/.kestrova"},
      {" /home/u/.kestrova/ModPacks/p/ ", "/home/u/.kestrova"},
      {"/home/u/.kestrova/modpacks", "/home/u/.kestrova/modpacks"},
      {"/srv/games/other/p", "/srv/games/other/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StorageRoot(in), want) << in;
}

TEST(ProxyBase, EnvironmentThenPreferredZone) {
  kx::testing::EnvGuard env;
  env.Set("JAVA_API_BASE_URL", "  http://127.0.0.1:9/api/java/adoptium//  ");
  EXPECT_EQ(ProxyBase(Options{}), "http://127.0.0.1:9/api/java/adoptium");
  Options explicitBase;
  explicitBase.proxyBase = "http://proxy.test/x/";
  EXPECT_EQ(ProxyBase(explicitBase), "http://proxy.test/x");
  env.Set("JAVA_API_BASE_URL", " ");
  std::string zone = ProxyBase(Options{});
  EXPECT_TRUE(zone.starts_with("https://mp.")) << zone;
  EXPECT_TRUE(zone.ends_with("/api/java/adoptium")) << zone;
}

TEST(FindJavaExecutable, LastJavaUnderABinFolderInWalkOrder) {
  TempDir t;
  t.Write("a/bin/java", "1");
  t.Write("b/bin/java", "2");
  t.Write("b/lib/java", "not in bin");
  t.Write("c/bin/JAVA/readme", "a folder named java");
  t.Write("c/java", "no bin");
  auto r = FindJavaExecutable(t.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, t / "b/bin/java");
  TempDir empty;
  EXPECT_EQ(FindJavaExecutable(empty.path()).value_or("?"), "");
}

TEST_F(JavaRuntimeTest, ARuntimeArchiveIsVerifiedUnpackedAndRuns) {
  std::string archive = buildRuntimeArchive(tmp);
  serveAdoptium(archive);
  auto opts = JavaOptions();  // no session: only the direct candidate
  auto java = EnsureBundledJava(17, opts);
  ASSERT_TRUE(java) << java.error().message();
  EXPECT_EQ(*java, runtimeDir() + "/jdk-17.0.9+9-jre/bin/java");
  std::string version = run("'" + *java + "' -version 2>&1");
  EXPECT_NE(version.find("version \""), std::string::npos) << version;
  // One candidate: straight to the archive's own name, which is kept.
  EXPECT_TRUE(mgr->TaskSnapshot(archivePath()));
  EXPECT_FALSE(mgr->TaskSnapshot(archivePath() + ".try-0"));
  EXPECT_EQ(Slurp(archivePath()), archive);
  auto task = mgr->TaskSnapshot(archivePath());
  EXPECT_EQ(task->Task.HashType, "sha256");
  EXPECT_EQ(task->Task.Context->Kind, "java");
  EXPECT_EQ(task->Task.Context->Title, "Java runtime");
  // Majors 9 to 17 share the runtime; once present nothing is fetched.
  int hits = adoptium.Total();
  auto again = EnsureBundledJava(11, opts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *java);
  EXPECT_EQ(adoptium.Total(), hits);
  // A runtime folder without its executable is unpacked again from the kept
  // archive, without downloading.
  std::filesystem::remove_all(runtimeDir() + "/jdk-17.0.9+9-jre");
  auto unpacked = EnsureBundledJava(17, opts);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(adoptium.Total(), hits);
}

// The root and the manager come from the caller: without them nothing
// falls back to the settings or the process-wide manager.
TEST_F(JavaRuntimeTest, WithoutARootOrAManagerNothingIsFetched) {
  serveAdoptium(buildRuntimeArchive(tmp));
  auto blank = JavaOptions();
  blank.gameDirectory = " \t";
  auto noRoot = EnsureBundledJava(17, blank);
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().message(), "empty game directory");
  auto none = JavaOptions();
  none.manager = nullptr;
  auto noManager = EnsureBundledJava(17, none);
  ASSERT_FALSE(noManager);
  EXPECT_TRUE(Is(noManager.error(), downloader::ErrNoManager())) << noManager.error().message();
  EXPECT_EQ(adoptium.Total(), 0);
  EXPECT_FALSE(std::filesystem::exists(runtimeDir()));
}

TEST_F(JavaRuntimeTest, AnArchiveThatDoesNotMatchItsChecksumIsRefused) {
  std::string archive = buildRuntimeArchive(tmp);
  serveAdoptium(archive);
  adoptium.srv.Reply("GET", kBinary, 200, archive.substr(0, archive.size() / 2));
  auto java = EnsureBundledJava(17, JavaOptions());
  ASSERT_FALSE(java);
  EXPECT_TRUE(java.error().message().starts_with("java download failed (major=17): ")) << java.error().message();
  EXPECT_NE(java.error().message().find("hash mismatch (sha256)"), std::string::npos) << java.error().message();
  EXPECT_FALSE(std::filesystem::exists(archivePath()));
}

TEST_F(JavaRuntimeTest, AnArchiveWithoutAKnownChecksumIsRefused) {
  std::string archive = buildRuntimeArchive(tmp);
  serveAdoptium(archive);
  adoptium.srv.Reply("GET", kAssets, 200, R"([{"binary":{"package":{"checksum":"  ","size":1}}}])");
  auto java = EnsureBundledJava(17, JavaOptions());
  ASSERT_FALSE(java);
  EXPECT_EQ(java.error().message(), "java download failed (major=17): " + adoptium.url(kBinary) +
                                        ": no sha256 checksum known, archive refused");
  EXPECT_EQ(adoptium.Hits(kBinary), 0);
}

TEST_F(JavaRuntimeTest, ReachableAdoptiumGoesFirstOtherwiseTheProxy) {
  std::string archive = buildRuntimeArchive(tmp);
  struct Case {
    std::string name;
    bool adoptiumUp;
    const char* firstHost;
  };
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "adoptium reachable" : "adoptium down");
    testing::FakeHost a, p;
    a.srv.Reply("GET", kProbe, up ? 200 : 503, "{}");
    a.srv.Reply("GET", kAssets, 200, packageRecord(archive));
    a.srv.Reply("GET", kBinary, 200, archive);
    p.srv.Reply("GET", std::string("/api/java/adoptium") + kAssets, 200, packageRecord(archive));
    p.srv.Reply("GET", std::string("/api/java/adoptium") + kBinary, 200, archive);
    auto session = std::make_shared<FakeSession>(SessionTokens{.LauncherToken = " lt "});
    TempDir root;
    auto o = JavaOptions();
    o.adoptiumBase = a.url();
    o.proxyBase = p.url("/api/java/adoptium");
    o.session = session;
    std::string dir = root.path();
    o.gameDirectory = dir;
    auto java = EnsureBundledJava(17, o);
    ASSERT_TRUE(java) << java.error().message();
    // Two candidates: each goes to its own try name.
    std::string archiveAt = dir + "/java/17/temurin-jre-17.tar.gz";
    EXPECT_EQ(Slurp(archiveAt), archive);
    EXPECT_FALSE(std::filesystem::exists(archiveAt + ".try-0"));
    auto first = mgr->TaskSnapshot(archiveAt + ".try-0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Task.URL, up ? a.url(kBinary) : p.url(std::string("/api/java/adoptium") + kBinary));
    EXPECT_EQ(a.Hits(kBinary), up ? 1 : 0);
    EXPECT_EQ(p.Hits(std::string("/api/java/adoptium") + kBinary), up ? 0 : 1);
    if (!up) {
      auto req = p.srv.Requests();
      EXPECT_EQ(req.back().header.Get("Authorization"), "Bearer lt");
    }
  }
}

// A download the install gives up on is cancelled: it stops taking a
// worker and cannot place its file once the install has moved on.
TEST_F(JavaRuntimeTest, AStalledDownloadThatIsGivenUpIsCancelled) {
  std::string archive = buildRuntimeArchive(tmp);
  testing::FakeHost a, p;
  a.srv.Reply("GET", kProbe, 200, R"({"available_releases":[17]})");
  a.srv.Reply("GET", kAssets, 200, packageRecord(archive));
  a.srv.Handle("GET", kBinary, [&](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(archive.size()));
    w.Write(archive.substr(0, archive.size() / 2));
    w.Flush();
    w.Hang();
  });
  p.srv.Reply("GET", std::string("/api/java/adoptium") + kAssets, 200, packageRecord(archive));
  p.srv.Reply("GET", std::string("/api/java/adoptium") + kBinary, 200, archive);
  auto o = JavaOptions();
  o.adoptiumBase = a.url();
  o.proxyBase = p.url("/api/java/adoptium");
  o.session = std::make_shared<FakeSession>(SessionTokens{.LauncherToken = "lt"});
  auto java = EnsureBundledJava(17, o);
  ASSERT_TRUE(java) << java.error().message();
  EXPECT_EQ(Slurp(archivePath()), archive);
  auto given = mgr->TaskSnapshot(archivePath() + ".try-0");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Status, downloader::kStatusCanceled);
  EXPECT_EQ(mgr->Stats().ActiveDownloads, 0);
  EXPECT_FALSE(std::filesystem::exists(archivePath() + ".try-0"));
  EXPECT_EQ(a.Hits(kBinary), 1);
}

TEST_F(JavaRuntimeTest, A401GetsOneRefreshAndARetry) {
  std::string archive = buildRuntimeArchive(tmp);
  adoptium.srv.Reply("GET", kProbe, 500, "down");
  adoptium.srv.Reply("GET", kAssets, 500, "down");
  serveProxy(archive, {"t1", "t2"}, {"t2"});
  auto session = std::make_shared<FakeSession>(
      SessionTokens{.LauncherToken = "t1", .LauncherRefreshToken = "r1", .RefreshToken = "old"},
      std::vector<std::string>{"t2"});
  auto o = JavaOptions();
  o.session = session;
  auto java = EnsureBundledJava(17, o);
  ASSERT_TRUE(java) << java.error().message();
  EXPECT_EQ(session->refreshes.load(), 1);
  EXPECT_EQ(session->lastRefreshToken, "r1");
  auto stored = session->Load();
  EXPECT_EQ(stored.LauncherToken, "t2");
  EXPECT_EQ(stored.LauncherAccessToken, "t2");
  EXPECT_EQ(stored.RefreshToken, "r-t2");
  EXPECT_EQ(stored.LauncherRefreshToken, "r-t2");
  std::lock_guard l(binMu);
  ASSERT_FALSE(binaryAuth.empty());
  EXPECT_EQ(binaryAuth.front(), "Bearer t1");
  EXPECT_EQ(binaryAuth.back(), "Bearer t2");
  EXPECT_EQ(std::count(binaryAuth.begin(), binaryAuth.end(), "Bearer t2"), 1);
  // The direct candidate, without a checksum, was never downloaded.
  EXPECT_EQ(adoptium.Hits(kBinary), 0);
}

TEST_F(JavaRuntimeTest, ASecond401MovesOnToTheNextCandidate) {
  std::string archive = buildRuntimeArchive(tmp);
  adoptium.srv.Reply("GET", kProbe, 503, "down");
  adoptium.srv.Reply("GET", kAssets, 200, packageRecord(archive));
  adoptium.srv.Reply("GET", kBinary, 200, archive);
  serveProxy(archive, {"t1"}, {});
  auto session = std::make_shared<FakeSession>(SessionTokens{.LauncherToken = "t1", .RefreshToken = "r1"},
                                               std::vector<std::string>{"t2"});
  auto o = JavaOptions();
  o.session = session;
  auto java = EnsureBundledJava(17, o);
  ASSERT_TRUE(java) << java.error().message();
  EXPECT_EQ(session->refreshes.load(), 1);
  {
    std::lock_guard l(binMu);
    EXPECT_EQ(binaryAuth.back(), "Bearer t2");
  }
  EXPECT_EQ(adoptium.Hits(kBinary), 1);
  EXPECT_EQ(Slurp(archivePath()), archive);
  EXPECT_FALSE(std::filesystem::exists(archivePath() + ".try-0"));
  EXPECT_FALSE(std::filesystem::exists(archivePath() + ".try-1"));
}

TEST_F(JavaRuntimeTest, ConcurrentInstallsRefreshTheTokenOnce) {
  std::string archive = buildRuntimeArchive(tmp);
  adoptium.srv.Reply("GET", kProbe, 503, "down");
  adoptium.srv.Reply("GET", kAssets, 503, "down");
  serveProxy(archive, {"t2"}, {"t2"});
  auto session = std::make_shared<FakeSession>(SessionTokens{.LauncherToken = "t1", .RefreshToken = "r1"},
                                               std::vector<std::string>{"t2", "t3"});
  TempDir a, b;
  std::vector<Result<std::string>> results(2, Fail("not run"));
  {
    std::vector<std::jthread> installs;
    for (int i = 0; i < 2; ++i)
      installs.emplace_back([&, i] {
        auto o = JavaOptions();
        o.session = session;
        std::string dir = (i ? b : a).path();
        o.gameDirectory = dir;
        results[i] = EnsureBundledJava(17, o);
      });
  }
  for (auto& r : results) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(session->refreshes.load(), 1);
  EXPECT_EQ(session->Load().LauncherToken, "t2");
}

TEST_F(JavaRuntimeTest, AStalledDownloadMovesOnToTheNextCandidate) {
  std::string archive = buildRuntimeArchive(tmp);
  serveAdoptium(archive);
  adoptium.srv.Hang("GET", kBinary);
  serveProxy(archive, {"t1"}, {"t1"});
  auto o = JavaOptions();
  o.session = std::make_shared<FakeSession>(SessionTokens{.LauncherAccessToken = "t1"});
  o.timings.directStall = 300ms;
  auto java = EnsureBundledJava(17, o);
  ASSERT_TRUE(java) << java.error().message();
  EXPECT_EQ(adoptium.Hits(kBinary), 1);
  EXPECT_EQ(proxy.Hits(std::string("/api/java/adoptium") + kBinary), 1);
}

TEST_F(JavaRuntimeTest, NoCandidateSucceedsReportsEveryFailure) {
  adoptium.srv.Reply("GET", kProbe, 200, "{}");
  adoptium.srv.Reply("GET", kAssets, 200, packageRecord("x"));
  adoptium.srv.Reply("GET", kBinary, 404, "gone");
  auto o = JavaOptions();
  o.proxyBase = kx::testing::RefusedURL() + "/api/java/adoptium";
  o.session = std::make_shared<FakeSession>(SessionTokens{.LauncherToken = "t1"});
  auto java = EnsureBundledJava(8, o);
  ASSERT_FALSE(java);
  const std::string& text = java.error().message();
  EXPECT_TRUE(text.starts_with("java download failed (major=8): " + adoptium.url("/v3/binary/latest/8/"))) << text;
  // The proxy's record could not be read, so its fallback has no checksum.
  EXPECT_NE(text.find(" | " + o.proxyBase + "/v3/binary/latest/8/ga/linux/x64/jre/hotspot/normal/eclipse: "
                                            "no sha256 checksum known, archive refused"),
            std::string::npos)
      << text;
}

TEST_F(JavaRuntimeTest, TheDevicesAccountSessionSuppliesTheBearer) {
  // QA mode keeps the session in a file under the instances folder.
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_INSTANCES_DIR", tmp / "instances");
  velkapi::auth::Session stored;
  stored.Username = "player";
  stored.LauncherAccessToken = "from-store";
  stored.RefreshToken = "r0";
  ASSERT_TRUE(stored.SaveSplit());

  std::string archive = buildRuntimeArchive(tmp);
  adoptium.srv.Reply("GET", kProbe, 503, "down");
  adoptium.srv.Reply("GET", kAssets, 503, "down");
  serveProxy(archive, {"from-store"}, {"from-store"});
  auto o = JavaOptions();
  o.session = nullptr;  // the installed default: the account session
  auto java = EnsureBundledJava(17, o);
  ASSERT_TRUE(java) << java.error().message();
  {
    std::lock_guard l(binMu);
    EXPECT_EQ(binaryAuth, std::vector<std::string>{"Bearer from-store"});
  }

  // New tokens go back into the stored session; the rest of it stays.
  AccountSession()->Save(SessionTokens{"lt", "lt", "lr", "lr"});
  auto tokens = AccountSession()->Load();
  EXPECT_EQ(tokens.LauncherToken, "lt");
  EXPECT_EQ(tokens.LauncherRefreshToken, "lr");
  auto whole = velkapi::auth::microsoft::LoadSession();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Username, "player");
  EXPECT_EQ(whole->RefreshToken, "lr");
}

TEST_F(JavaRuntimeTest, APackFolderKeepsItsRuntimeUnderTheGameRoot) {
  std::string archive = buildRuntimeArchive(tmp);
  serveAdoptium(archive);
  auto o = JavaOptions();
  std::string pack = gameRoot() + "/modpacks/My Pack";
  std::filesystem::create_directories(pack);
  o.gameDirectory = pack;
  auto java = EnsureBundledJava(17, o);
  ASSERT_TRUE(java) << java.error().message();
  EXPECT_TRUE(java->starts_with(gameRoot() + "/java/17/")) << *java;
  EXPECT_FALSE(std::filesystem::exists(pack + "/java"));
}

}  // namespace
}  // namespace kx::mine::install::java
