#include "backend/velkapi/authlib/ensure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/tempdir.h"
#include "backend/velkapi/authlib/jar_fixture.h"

namespace kx::velkapi::authlib {
namespace {

using namespace std::chrono_literals;
using kx::testing::FakeClock;
using kx::testing::HttpServer;
using kx::testing::Slurp;
using kx::testing::TempDir;
using testing::makeJar;

// Log lines written while the test runs.
class LogCapture {
 public:
  LogCapture() { log::SetCaptureSink(&LogCapture::add, this); }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string all() {
    std::string s;
    for (auto& l : lines()) s += l + "\n";
    return s;
  }

 private:
  static void add(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lk(c->mu_);
    c->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Jars of the JDK's `jar` tool.
struct Jars {
  std::string v129 = makeJar("v129", "1.2.9", "one");
  std::string v129b = makeJar("v129b", "1.2.9", "another");
  std::string v130 = makeJar("v130", "1.3.0", "two");
  std::string v130b = makeJar("v130b", "1.3.0", "three");
  std::string none = makeJar("none", std::nullopt);
};
const Jars& jars() {
  static Jars j;
  return j;
}

std::int64_t mtimeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

class JarManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(jars().v129.empty());
    prevJar = SetEmbeddedJar(jars().v129);
    prevClock = SetClock(&clock);
    jar = tmp / "game/cache/authlib.jar";
  }
  void TearDown() override {
    SetEmbeddedJar(prevJar);
    SetClock(prevClock);
  }
  // The server offers what `info` says and serves `bytes`.
  void offer(std::string info, std::string bytes) {
    srv.Reply("GET", "/download/server/file/info", 200, std::move(info));
    srv.Reply("GET", "/download/server/file", 200, std::move(bytes));
  }
  static std::string describe(const std::string& version, const std::string& bytes, bool withSum = true,
                              bool withSize = true) {
    json::Value v = {{"name", "authlib-injector"}, {"version", version}, {"path", "authlib.jar"}};
    if (withSum) v["sha256"] = sha256Hex(bytes);
    if (withSize) v["size"] = bytes.size();
    return v.dump();
  }
  state readState() {
    state st;
    EXPECT_TRUE(json::Unmarshal(Slurp(statePath(jar)), st)) << Slurp(statePath(jar));
    return st;
  }

  TempDir tmp;
  FakeClock clock;
  HttpServer srv;
  std::string jar;
  std::string_view prevJar;
  const Clock* prevClock = nullptr;
  LogCapture logs;
};

TEST_F(JarManagerTest, FirstRunWritesTheCarriedJarRecordsItAndAsksTheServer) {
  offer(describe("1.2.9", jars().v129), "");
  auto info = EnsureJar(Context::Background(), "  " + jar + " ", srv.url() + "/");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (Info{"1.2.9", std::int64_t(jars().v129.size()), sha256Hex(jars().v129), "embedded"}));
  EXPECT_EQ(Slurp(jar), jars().v129);
  state st = readState();
  EXPECT_EQ(st.Version, "1.2.9");
  EXPECT_EQ(st.SHA256, info->SHA256);
  EXPECT_EQ(st.Size, info->Size);
  EXPECT_EQ(st.MTime, mtimeOf(jar));
  EXPECT_EQ(st.Source, "embedded");
  EXPECT_EQ(st.CheckedAt, 1'700'000'000);
  EXPECT_TRUE(st.CheckOK);
  EXPECT_EQ(st.ServerVersion, "1.2.9");
  EXPECT_EQ(srv.Hits("/download/server/file/info"), 1);
  EXPECT_EQ(srv.Hits("/download/server/file"), 0);
  auto req = srv.Requests().front();
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  EXPECT_EQ(req.header.Get("Authorization"), "");
  // Keys in file order, two-space indent.
  EXPECT_EQ(Slurp(statePath(jar)).substr(0, 16), "{\n  \"version\": \"");
  // Checked: nothing more is asked within the day.
  clock.Advance(23h);
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, srv.url()));
  EXPECT_EQ(srv.Hits("/download/server/file/info"), 1);
  clock.Advance(1h);
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, srv.url()));
  EXPECT_EQ(srv.Hits("/download/server/file/info"), 2);
  auto [at, ok] = LastCheck(jar);
  EXPECT_TRUE(ok);
  EXPECT_EQ(at, clock.Now() - (clock.Now().time_since_epoch() % 1s));
  EXPECT_FALSE(std::filesystem::exists(jar + ".part"));
  EXPECT_FALSE(std::filesystem::exists(statePath(jar) + ".tmp"));
}

// What is on disk before the call, what the server offers, and what must
// be in place after.
TEST_F(JarManagerTest, WorkingCopyAndServerOffers) {
  const auto& J = jars();
  struct Case {
    const char* what;
    std::optional<std::string> onDisk;  // working copy before; none: missing
    std::string info;                   // server's description ("" : 404)
    std::string served;                 // bytes of the download
    std::string wantJar;                // working copy after
    std::string wantSource;
    bool wantCheckOK;
    int wantDownloads;
    std::string wantLog;  // a line containing this ("" : none expected)
  };
  const std::string big(kMaxJarBytes + 1, 'x');
  const std::string exact(kMaxJarBytes, 'x');
  const Case cases[] = {
      {"0-byte copy replaced", "", "", "", J.v129, "embedded", false, 0, ""},
      {"copy without version replaced", J.none, "", "", J.v129, "embedded", false, 0,
       "нет Implementation-Version в манифесте (не authlib-injector?) — заменяем встроенным 1.2.9"},
      {"newer copy stays", J.v130, describe("1.3.0", J.v130), "", J.v130, "cached", true, 0, ""},
      {"foreign passport is a failed check", std::nullopt, R"({"name":"other","version":"9.0.0"})", "", J.v129,
       "embedded", false, 0, "неожиданный паспорт \"other\""},
      {"same version offered", std::nullopt, describe("1.2.9", J.v129), "", J.v129, "embedded", true, 0, ""},
      {"other version, same checksum", std::nullopt, describe("1.3.0", J.v129), "", J.v129, "embedded", true, 0,
       ""},
      {"newer version downloaded", std::nullopt, describe("1.3.0", J.v130), J.v130, J.v130, "server", true, 1,
       "обновлён до 1.3.0 с velkapi"},
      {"manifest 1.2.9 for an announced 1.3.0", std::nullopt, describe("1.3.0", J.v129b), J.v129b, J.v129,
       "embedded", false, 1, "версия в манифесте 1.2.9 ≠ 1.3.0 из паспорта"},
      {"checksum mismatch", std::nullopt, describe("1.3.0", J.v130b), J.v130, J.v129, "embedded", false, 1,
       "sha256 не совпал: " + sha256Hex(J.v130) + " ≠ " + sha256Hex(J.v130b)},
      {"size mismatch", std::nullopt,
       json::Value{{"version", "1.3.0"}, {"sha256", sha256Hex(J.v130)}, {"size", J.v130.size() + 1}}.dump(), J.v130,
       J.v129, "embedded", false, 1, "размер не совпал: " + std::to_string(J.v130.size())},
      {"over 16 MiB", std::nullopt, describe("1.3.0", big), big, J.v129, "embedded", false, 1,
       "jar больше 16 МиБ"},
      {"exactly 16 MiB passes the cap", std::nullopt, describe("1.3.0", exact), exact, J.v129, "embedded", false, 1,
       "нет Implementation-Version"},
      // Mend: no checksum or no size, no download.
      {"offer without checksum", std::nullopt, describe("1.3.0", J.v130, false, true), J.v130, J.v129, "embedded",
       false, 0, "без sha256 и размера"},
      {"offer without size", std::nullopt, describe("1.3.0", J.v130, true, false), J.v130, J.v129, "embedded", false,
       0, "без sha256 и размера"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    jar = dir / "cache/authlib.jar";
    if (c.onDisk) dir.Write("cache/authlib.jar", *c.onDisk);
    srv.Reply("GET", "/download/server/file/info", c.info.empty() ? 404 : 200, c.info);
    srv.Reply("GET", "/download/server/file", 200, c.served);
    int before = srv.Hits("/download/server/file");
    size_t logBefore = logs.lines().size();
    auto info = EnsureJar(Context::Background(), jar, srv.url());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(Slurp(jar), c.wantJar);
    EXPECT_EQ(info->Source, c.wantSource);
    EXPECT_EQ(info->SHA256, sha256Hex(c.wantJar));
    state st = readState();
    EXPECT_EQ(st.CheckOK, c.wantCheckOK);
    EXPECT_EQ(st.SHA256, info->SHA256);
    EXPECT_EQ(st.CheckedAt, 1'700'000'000);
    EXPECT_EQ(srv.Hits("/download/server/file") - before, c.wantDownloads);
    EXPECT_FALSE(std::filesystem::exists(jar + ".download"));
    EXPECT_FALSE(std::filesystem::exists(jar + ".part"));
    auto lines = logs.lines();
    std::string newLines;
    for (size_t i = logBefore; i < lines.size(); ++i) newLines += lines[i] + "\n";
    if (!c.wantLog.empty()) {
      EXPECT_NE(newLines.find(c.wantLog), std::string::npos) << newLines;
    }
  }
}

TEST_F(JarManagerTest, AZeroByteCopyIsReplacedWithOneLogLine) {
  tmp.Write("game/cache/authlib.jar", "");
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, ""));
  int mentions = 0;
  for (auto& l : logs.lines()) mentions += l.find("authlib-injector:") != std::string::npos;
  EXPECT_EQ(mentions, 1) << logs.all();
  EXPECT_NE(logs.all().find("authlib.jar: пустой файл — заменяем встроенным 1.2.9"), std::string::npos);
}

TEST_F(JarManagerTest, FastPathServesTheStateUntilTheFileIsTouched) {
  tmp.Write("game/cache/authlib.jar", jars().v130);
  srv.Reply("GET", "/download/server/file/info", 200, describe("1.3.0", jars().v130));
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, srv.url()));
  // The state says "server" now; an unchanged file is not read again.
  state st = readState();
  st.Source = "server";
  saveState(jar, st);
  auto again = EnsureJar(Context::Background(), jar, srv.url());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Source, "server");
  // A new modification time makes it inspect and hash the file again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, jar.c_str(), times, 0), 0);
  auto touched = EnsureJar(Context::Background(), jar, srv.url());
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->Source, "cached");
  EXPECT_EQ(readState().Source, "cached");
  EXPECT_EQ(readState().MTime, 1'600'000'000'000'000'005);
}

TEST_F(JarManagerTest, FailedChecksComeBackAfterAnHour) {
  srv.Reply("GET", "/download/server/file/info", 503, "busy");
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, srv.url()));
  EXPECT_FALSE(readState().CheckOK);
  EXPECT_NE(logs.all().find("velkapi не ответил про версию (http 503) — повторим через час"), std::string::npos);
  clock.Advance(59min);
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, srv.url()));
  EXPECT_EQ(srv.Hits("/download/server/file/info"), 1);
  clock.Advance(1min);
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, srv.url()));
  EXPECT_EQ(srv.Hits("/download/server/file/info"), 2);
  auto [at, ok] = LastCheck(jar);
  EXPECT_FALSE(ok);
  EXPECT_NE(at, WallTime{});
}

TEST_F(JarManagerTest, BlankBaseNeverChecks) {
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, "  / "));
  EXPECT_EQ(readState().CheckedAt, 0);
  EXPECT_EQ(LastCheck(jar), (std::pair<WallTime, bool>{WallTime{}, false}));
  EXPECT_EQ(LastCheck(tmp / "nowhere/authlib.jar"), (std::pair<WallTime, bool>{WallTime{}, false}));
}

TEST_F(JarManagerTest, UpdatesComeOnlyOverHTTPSOrLoopback) {
  struct Case {
    std::string url;
    bool trusted;
  };
  const Case cases[] = {
      {"https://api.example.net", true},      {"HTTPS://api.example.net/x", true},
      {"http://127.0.0.1:8080", true},        {"http://127.9.9.9", true},
      {"http://localhost:1", true},           {"http://[::1]:80", true},
      {"http://api.example.net", false},      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},             {"http://127.0.0.1.example.net", false},
      {"https://", false},                    {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updateChannelTrusted(c.url), c.trusted) << c.url;

  // A plain-http base elsewhere is never asked and counts as a failed check.
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, "http://192.0.2.1"));
  EXPECT_FALSE(readState().CheckOK);
  EXPECT_NE(readState().CheckedAt, 0);
  // A redirect off the trusted channel is not followed.
  TempDir other;
  jar = other / "authlib.jar";
  srv.Reply("GET", "/download/server/file/info", 200, describe("1.3.0", jars().v130));
  srv.Reply("GET", "/download/server/file", 302, "", http::Header{{"Location", "http://192.0.2.1/evil.jar"}});
  ASSERT_TRUE(EnsureJar(Context::Background(), jar, srv.url()));
  EXPECT_EQ(Slurp(jar), jars().v129);
  EXPECT_FALSE(readState().CheckOK);
  EXPECT_NE(logs.all().find("redirect to untrusted http://192.0.2.1/evil.jar"), std::string::npos) << logs.all();
}

TEST_F(JarManagerTest, OlderCopyThatCannotBeReplacedStaysInUse) {
  SetEmbeddedJar(jars().v130);
  tmp.Write("game/cache/authlib.jar", jars().v129);
  // The ".part" name is taken by a folder, so writing the carried jar fails.
  std::filesystem::create_directories(jar + ".part/x");
  auto info = EnsureJar(Context::Background(), jar, "");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "1.2.9");
  EXPECT_EQ(Slurp(jar), jars().v129);
  EXPECT_NE(logs.all().find("не удалось записать " + jar), std::string::npos);
  // Without a usable copy the same failure fails the call.
  ::unlink(jar.c_str());
  auto none = EnsureJar(Context::Background(), jar, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("authlib.jar: записать встроенный: open " + jar + ".part"))
      << none.error().message();
}

TEST_F(JarManagerTest, CallErrors) {
  EXPECT_EQ(EnsureJar(Context::Background(), "  ", "").error().message(), "authlib.jar: пустой путь");
  SetEmbeddedJar(jars().none);
  EXPECT_EQ(EnsureJar(Context::Background(), jar, "").error().message(),
            "authlib.jar: встроенный jar без версии (сборка лаунчера повреждена)");
  tmp.Write("file", "x");
  EXPECT_FALSE(EnsureJar(Context::Background(), tmp / "file/authlib.jar", ""));
}

TEST_F(JarManagerTest, WarmUpAndLaunchAtOnceLeaveAValidState) {
  srv.Handle("GET", "/download/server/file/info", [](const auto&, auto& w) {
    w.Sleep(20ms);
    w.Write(describe("1.3.0", jars().v130));
  });
  srv.Reply("GET", "/download/server/file", 200, jars().v130);
  std::vector<Result<Info>> got(2, Fail("not run"));
  {
    std::jthread a([&] { got[0] = EnsureJar(Context::Background(), jar, srv.url()); });
    std::jthread b([&] { got[1] = EnsureJar(Context::Background(), jar, srv.url()); });
  }
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->Version, "1.3.0");
  EXPECT_EQ(got[1]->Version, "1.3.0");
  EXPECT_EQ(srv.Hits("/download/server/file"), 1);
  state st = readState();
  EXPECT_EQ(st.Version, "1.3.0");
  EXPECT_EQ(st.SHA256, sha256Hex(Slurp(jar)));
  EXPECT_EQ(st.Size, std::int64_t(Slurp(jar).size()));
  EXPECT_EQ(st.MTime, mtimeOf(jar));
  EXPECT_EQ(st.Source, "server");
}

TEST(CheckDue, Table) {
  const WallTime now{std::chrono::seconds(1'000'000)};
  struct Case {
    std::int64_t checkedAt;
    bool ok;
    bool due;
  };
  const Case cases[] = {
      {0, true, true},          {-5, false, true},           {1'000'001, true, true},
      {1'000'000 - 86399, true, false}, {1'000'000 - 86400, true, true},
      {1'000'000 - 3599, false, false}, {1'000'000 - 3600, false, true},
  };
  for (const auto& c : cases) {
    state st;
    st.CheckedAt = c.checkedAt;
    st.CheckOK = c.ok;
    EXPECT_EQ(st.checkDue(now), c.due) << c.checkedAt << " " << c.ok;
  }
}

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1}, {"1.2", "1.2.0", 0},   {"1.02", "1.2", 0},   {"", "0.0.1", -1},
      {"", "0.0", 0},         {" 1.3 ", "1.2.9", 1}, {"1.2.b", "1.2.a", 1}, {"1.2.a", "1.2.a", 0},
      {"1.2.a", "1.2.9", 1},  {"0.0.0", "1.2.8", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ManifestVersion, ReadsOnlyARealManifestLine) {
  const auto& J = jars();
  EXPECT_EQ(ManifestVersion(J.v129), "1.2.9");
  EXPECT_EQ(ManifestVersion(J.none), "");
  EXPECT_EQ(ManifestVersion("not a zip"), "");
  EXPECT_EQ(ManifestVersion(""), "");
  // The carried agent names its own version.
  SetEmbeddedJar({});
  EXPECT_EQ(EmbeddedInfo().Version, "0.0.0");
  EXPECT_EQ(EmbeddedInfo().Source, "embedded");
  EXPECT_EQ(EmbeddedInfo().SHA256, sha256Hex(EmbeddedJar()));
}

}  // namespace
}  // namespace kx::velkapi::authlib
