// The Modrinth client against a loopback Modrinth: retries and back-off,
// errors, the body cap, proxy-mode token refresh, download address forms,
// and the mappers over published replies.
#include <gtest/gtest.h>

#include <thread>

#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/mine/modload/mods/modrinth/api.h"
#include "modrinth_fake.h"
#include "platform/http/url.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::mine::modload::mods {
namespace {

using namespace std::chrono_literals;
using modrinth::APIStatus;
using testing::ClockScope;
using testing::RecordingClock;

std::string fixture(const std::string& name) {
  return kx::testing::Slurp(kx::testing::FixturesDir() + "/real/modrinth-api/" + name);
}

class ModrinthClient : public modload::testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    env.Set("MODRINTH_API_BASE_URL", mr.url("/v2/") + " ");
  }
  kx::testing::HttpServer mr;
  RecordingClock rec;
  ClockScope scope{&rec};
  const Context ctx = Context::Background();
};

TEST_F(ModrinthClient, RetriesAndErrors) {
  int calls = 0;
  mr.Handle("GET", "/v2/project/sodium-extra", [&](const auto&, auto& w) {
    if (++calls == 1) {
      w.Header().Set("Retry-After", "3");
      w.WriteHeader(503);
      return;
    }
    w.Write(fixture("project-sodium-extra.json"));
  });
  auto p = modrinth::getProject(ctx, " sodium-extra ");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Title, "Sodium Extra");
  EXPECT_FALSE(p->BodyURL.has_value());
  EXPECT_EQ(rec.Waits(), (std::vector<Duration>{3s}));

  mr.Reply("GET", "/v2/project/down", 503, "busy");
  auto down = modrinth::getProject(ctx, "down");
  ASSERT_FALSE(down);
  EXPECT_EQ(APIStatus(down.error()), 503);
  EXPECT_EQ(down.error().message(), "modrinth api error: 503 Service Unavailable: busy");
  EXPECT_EQ(mr.Hits("/v2/project/down"), 4);
  EXPECT_EQ(rec.Waits(), (std::vector<Duration>{3s, 500ms, 1s, 2s}));

  mr.Reply("GET", "/v2/version/gone", 404, "  " + std::string(600, 'x') + "  ");
  auto gone = modrinth::getVersion(ctx, "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(APIStatus(gone.error()), 404);
  EXPECT_EQ(gone.error().message(), "modrinth api error: 404 Not Found: " + std::string(500, 'x') + "...");
  EXPECT_EQ(mr.Hits("/v2/version/gone"), 1);
  EXPECT_EQ(rec.Waits().size(), 4u);

  // A server that asks for an hour is waited for a minute.
  int slow = 0;
  mr.Handle("GET", "/v2/project/slow", [&](const auto&, auto& w) {
    if (++slow == 1) {
      w.Header().Set("Retry-After", "3600");
      w.WriteHeader(429);
      return;
    }
    w.Write("{}");
  });
  ASSERT_TRUE(modrinth::getProject(ctx, "slow"));
  EXPECT_EQ(rec.Waits().back(), 60s);

  mr.Reply("GET", "/v2/project/bad", 200, "{not json");
  auto bad = modrinth::getProject(ctx, "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse modrinth response: ")) << bad.error().message();

  // Outside proxy mode a 401 is an error at once, with no token sent.
  mr.Reply("GET", "/v2/project/locked", 401, "");
  auto locked = modrinth::getProject(ctx, "locked");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "modrinth api error: 401 Unauthorized");
  EXPECT_EQ(mr.Requests().back().header.Get("Authorization"), "");
  EXPECT_EQ(mr.Requests().back().header.Get("User-Agent"), "KestrovaLauncher/1.0 (+https://kestrova.ru)");
  EXPECT_EQ(mr.Requests().back().header.Get("Accept"), "application/json");
}

TEST_F(ModrinthClient, ConnectionRefusedAndCancel) {
  int port;
  {
    kx::testing::HttpServer closed;
    port = closed.port();
  }
  env.Set("MODRINTH_API_BASE_URL", "http://127.0.0.1:" + std::to_string(port) + "/v2");
  auto r = modrinth::getProject(ctx, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(APIStatus(r.error()), 0);
  EXPECT_EQ(rec.Waits(), (std::vector<Duration>{500ms, 1s, 2s}));

  // A cancelled wait ends the call at once with the context's error.
  kx::testing::FakeClock fake;
  ClockScope real{&fake};
  auto [cctx, cancel] = WithCancel(Context::Background());
  std::optional<Status> got;
  std::thread t([&, c = cctx] { got = modrinth::getJSON(c, "/project/x", nullptr, nullptr); });
  ASSERT_TRUE(fake.WaitForSleepers(1));
  cancel();
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(Is(got->error(), ErrCanceled())) << got->error().message();
}

TEST_F(ModrinthClient, BodyOverTheCapIsRefused) {
  const std::string big(100 << 20, ' ');
  mr.Handle("GET", "/v2/project/huge", [&](const auto&, auto& w) { w.Write(big); });
  auto r = modrinth::getProject(ctx, "huge");
  ASSERT_FALSE(r);
  EXPECT_EQ(mr.Hits("/v2/project/huge"), 1);
  EXPECT_TRUE(rec.Waits().empty());
}

TEST_F(ModrinthClient, ProxyModeRefreshesOnce) {
  // Loopback stands in for the maker's zone: proxy mode on a local origin.
  testing::OriginsScope zone({.zoneDomains = {"127.0.0.1"}});
  env.Set("MODRINTH_API_BASE_URL", mr.url("/kestrova.ru/v2"));
  velkapi::auth::Session s;
  s.LauncherAccessToken = "old";
  s.RefreshToken = "R1";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());
  api.Reply("POST", "/user/refresh/launcher", 200, R"({"status":true,"LauncherToken":" new ","RefreshToken":"R2"})");
  std::vector<std::string> seen;
  mr.Handle("GET", "/kestrova.ru/v2/project/p", [&](const kx::testing::HttpRequest& r, auto& w) {
    seen.push_back(r.header.Get("Authorization"));
    if (r.header.Get("Authorization") != "Bearer new") {
      w.WriteHeader(401);
      return;
    }
    w.Write(R"({"id":"p"})");
  });
  ASSERT_TRUE(modrinth::IsProxyMode());
  auto p = modrinth::getProject(ctx, "p");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer old", "Bearer new"}));
  EXPECT_EQ(api.Hits("/user/refresh/launcher"), 1);
  EXPECT_EQ(modrinth::loadLauncherToken().value_or(""), "new");
  EXPECT_TRUE(rec.Waits().empty());

  // A second rejection refreshes once more and then stands.
  api.Reply("POST", "/user/refresh/launcher", 200, R"({"status":true,"LauncherToken":""})");
  mr.Reply("GET", "/kestrova.ru/v2/project/q", 401, "no");
  auto q = modrinth::getProject(ctx, "q");
  ASSERT_FALSE(q);
  EXPECT_EQ(APIStatus(q.error()), 401);
  EXPECT_EQ(api.Hits("/user/refresh/launcher"), 2);
  EXPECT_EQ(mr.Hits("/kestrova.ru/v2/project/q"), 1);
}

TEST_F(ModrinthClient, BaseAndProxySwitch) {
  env.Set("MODRINTH_API_BASE_URL", "");
  EXPECT_EQ(modrinth::apiBaseURL(), "https://api.modrinth.com/v2");
  EXPECT_FALSE(modrinth::IsProxyMode());
  ASSERT_TRUE(uimemory::Set("modrinth.useProxy", " Yes "));
  EXPECT_TRUE(modrinth::IsProxyMode());
  EXPECT_EQ(modrinth::apiBaseURL(), "https://mods.kestrova.ru/api/mods/modrinth/v2");
  env.Set("MODRINTH_API_BASE_URL", "https://mirror.example/v2/");
  EXPECT_FALSE(modrinth::IsProxyMode());
  EXPECT_EQ(modrinth::apiBaseURL(), "https://mirror.example/v2");
  env.Set("MODRINTH_API_BASE_URL", "");
  ASSERT_TRUE(uimemory::Set("modrinth.useProxy", "0"));
  EXPECT_FALSE(modrinth::IsProxyMode());
}

TEST_F(ModrinthClient, DownloadAddressForms) {
  const std::string cdn = "https://cdn.modrinth.com/data/AB/versions/V1/a b.jar";
  const std::string cdnEsc = "https://cdn.modrinth.com/data/AB/versions/V1/a%20b.jar";
  const std::string mirror = "https://mods.kestrova.ru/api/mods/modrinth/cdn/data/AB/versions/V1/a%20b.jar";
  const std::string fetchOfMirror = "https://mods.kestrova.ru/api/mods/modrinth/fetch?url=" + http::QueryEscape(mirror);
  struct Case {
    std::string in, want;
  } canon[] = {
      {"  " + cdnEsc + " ", cdnEsc},
      {mirror, cdnEsc},
      {fetchOfMirror, cdnEsc},
      {"https://x/api/mods/modrinth/fetch?url=" + http::QueryEscape(fetchOfMirror), cdnEsc},
      {"https://mods.kestrova.ru/api/mods/modrinth/cdn", "https://mods.kestrova.ru/api/mods/modrinth/cdn"},
      {" http://[::1 ", "http://[::1"},
      {"", ""},
  };
  for (const auto& c : canon) EXPECT_EQ(modrinth::CanonicalDownloadURL(c.in), c.want) << c.in;
  (void)cdn;
  // Wrappers nested without escaping, as a crafted index can: a few unwrap
  // completely, more stop at the limit, and a deep chain neither recurses
  // nor copies itself once per level.
  auto wrapped = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "https://x/api/mods/modrinth/fetch?url=";
    return s + "https://mods.kestrova.ru/api/mods/modrinth/cdn/data/AB/versions/V1/a.jar";
  };
  const int limit = modrinth::kMaxFetchWrappers;
  EXPECT_EQ(modrinth::CanonicalDownloadURL(wrapped(limit)), "https://cdn.modrinth.com/data/AB/versions/V1/a.jar");
  EXPECT_EQ(modrinth::CanonicalDownloadURL(wrapped(limit + 1)), wrapped(1));
  EXPECT_EQ(modrinth::CanonicalDownloadURL(wrapped(50000)), wrapped(50000 - limit));

  env.Set("MODRINTH_API_BASE_URL", "");
  const std::string withQuery = cdnEsc + "?k=1";
  auto direct = modrinth::downloadURLCandidates(withQuery, true);
  ASSERT_EQ(direct.size(), 3u);
  EXPECT_EQ(direct[0], withQuery);
  EXPECT_EQ(direct[1], mirror);  // the query is not carried
  EXPECT_EQ(direct[2], "https://mods.kestrova.ru/api/mods/modrinth/fetch?url=" + http::QueryEscape(withQuery));
  ASSERT_TRUE(uimemory::Set("modrinth.useProxy", "true"));
  auto proxied = modrinth::downloadURLCandidates(withQuery, true);
  EXPECT_EQ(proxied, (modrinth::Strings{direct[1], direct[2], direct[0]}));
  EXPECT_EQ(modrinth::downloadURLCandidates(withQuery, false), direct);
  auto other = modrinth::downloadURLCandidates("https://example.org/f.zip", true);
  EXPECT_EQ(other, (modrinth::Strings{"https://mods.kestrova.ru/api/mods/modrinth/fetch?url=" +
                                          http::QueryEscape("https://example.org/f.zip"),
                                      "https://example.org/f.zip"}));
  EXPECT_EQ(modrinth::RewriteDownloadURL(cdnEsc), mirror);
  ASSERT_TRUE(uimemory::Set("modrinth.useProxy", "0"));
  EXPECT_EQ(modrinth::RewriteDownloadURL(mirror), cdnEsc);
}

// A base laid out as the maker's mirror (a development mirror on loopback)
// is where the files come from as well; a base laid out otherwise, and no
// base at all, leave the addresses as they were.
TEST_F(ModrinthClient, AMirrorLaidOutBaseServesTheDownloads) {
  const std::string file = "/data/AB/versions/V1/a.jar";
  const std::string cdn = "https://cdn.modrinth.com" + file;
  const std::string dev = mr.url("/api/mods/modrinth");
  const std::string zone = "https://mods.kestrova.ru/api/mods/modrinth";
  auto forms = [&](const std::string& mirror) {
    return modrinth::Strings{mirror + "/cdn" + file, mirror + "/fetch?url=" + http::QueryEscape(cdn)};
  };
  struct Case {
    std::string env;
    bool proxyFirst;
    modrinth::Strings want;
  } cases[] = {
      {" " + dev + "/v2/ ", true, {forms(dev)[0], forms(dev)[1], cdn}},
      {dev + "/v2", false, {cdn, forms(dev)[0], forms(dev)[1]}},
      {"", true, {cdn, forms(zone)[0], forms(zone)[1]}},
      {mr.url("/v2"), true, {cdn, forms(zone)[0], forms(zone)[1]}},
      {dev + "/v2?k=1", true, {cdn, forms(zone)[0], forms(zone)[1]}},
      {dev + "/v2/extra", true, {cdn, forms(zone)[0], forms(zone)[1]}},
      {zone + "/v2", true, {forms(zone)[0], forms(zone)[1], cdn}},
  };
  for (const auto& c : cases) {
    env.Set("MODRINTH_API_BASE_URL", c.env);
    EXPECT_EQ(modrinth::downloadURLCandidates(cdn, c.proxyFirst), c.want) << "[" << c.env << "] " << c.proxyFirst;
  }

  // The file itself arrives from the development mirror, checked.
  const std::string bytes(3000, 'j');
  mr.Handle("GET", "/api/mods/modrinth/cdn" + file, [&](const auto&, auto& w) { w.Write(bytes); });
  env.Set("MODRINTH_API_BASE_URL", dev + "/v2");
  downloader::Manager dl{{.threads = 1, .queueCapacity = 10, .timings = testing::QuickRetries(), .clock = nullptr,
                          .transport = std::make_shared<testing::LoopbackOnly>()}};
  const std::string target = tmp / "mods/a.jar";
  auto st = DownloadFileWithURLs(dl, ctx, modrinth::downloadURLCandidates(cdn, true), target, "sha1",
                                 kx::testing::Sha1Hex(bytes), static_cast<std::int64_t>(bytes.size()), {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(kx::testing::Slurp(target), bytes);
  EXPECT_EQ(mr.Hits("/api/mods/modrinth/cdn" + file), 1);
  dl.Stop();
}

TEST_F(ModrinthClient, CallsAndMappersOverPublishedReplies) {
  mr.Handle("GET", "/v2/project/fALzjamp/version", [&](const kx::testing::HttpRequest& r, auto& w) {
    EXPECT_EQ(r.query, "game_versions=%5B%221.21.11%22%5D&include_changelog=false&loaders=%5B%22fabric%22%5D");
    w.Write(fixture("version-list-chunky-fabric.json"));
  });
  auto versions = modrinth::listProjectVersions(ctx, "fALzjamp", {"fabric"}, {"1.21.11"});
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_EQ(versions->size(), 1u);
  const auto& v = versions->front();
  auto cv = modrinth::mapVersionToContentVersion("mod", v);
  EXPECT_EQ(cv.FileName, "Chunky-Fabric-1.4.55.jar");
  EXPECT_EQ(cv.Size, 355288);
  EXPECT_EQ(cv.ReleaseType, "release");
  EXPECT_EQ(cv.SHA256, "");
  ASSERT_EQ(v.Dependencies.size(), 1u);
  EXPECT_FALSE(v.Dependencies[0].VersionID.has_value());
  EXPECT_EQ(v.Files[0].Hashes.SHA1, "19c34a23a5c1b2f6c73117b8eb4524b521e1926b");

  mr.Reply("GET", "/v2/search", 200, fixture("search-chunky.json"));
  http::Values q{{"query", "chunky"}};
  auto found = modrinth::searchProjects(ctx, q);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_FALSE(found->Hits.empty());
  auto card = modrinth::mapSearchHitToCard(found->Hits[0], "mod", false, "installable");
  EXPECT_EQ(card.ProjectID, "fALzjamp");
  EXPECT_EQ(card.Title, "Chunky");
  EXPECT_EQ(card.MinecraftVersions.front(), "1.21.10");
  EXPECT_NE(kx::json::Marshal(card).find(R"("updatedAt":"2026-07-23T04:22:27.486544+00:00")"), std::string::npos);

  mr.Reply("GET", "/v2/project/PtjYWJkn", 200, fixture("project-sodium-extra.json"));
  auto p = modrinth::getProject(ctx, "PtjYWJkn");
  ASSERT_TRUE(p);
  auto d = modrinth::mapProjectToDetails(&*p, " A, B ", {}, {}, false, "unknown");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ProjectURL, "https://modrinth.com/mod/sodium-extra");
  EXPECT_EQ(d->DescriptionHTML, "");
  EXPECT_EQ(d->Author, "A, B");
  EXPECT_EQ(d->IconURL, "https://cdn.modrinth.com/data/PtjYWJkn/0df4fb22a11e1dcb5e83cb0aadd275b571aca7a9_96.webp");

  EXPECT_FALSE(modrinth::VersionByFileSHA1(ctx, "  "));
  mr.Reply("GET", "/v2/version_file/abc", 200, R"({"id":"v"})");
  EXPECT_EQ(modrinth::VersionByFileSHA1(ctx, " ABC ").value_or(modrinth::Version{}).ID, "v");
  auto members = modrinth::getTeamMembers(ctx, " ");
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
}

TEST(ModrinthMappers, TypesFilesAndPages) {
  struct Case {
    const char *type, *content, *path;
  } cases[] = {{"shader", "shaderpack", "shader"}, {"plugin", "mod", "mod"},
               {"datapack", "datapack", "datapack"}, {"Modpack", "modpack", "modpack"},
               {"map", "unknown", "mod"}, {"resourcepack", "resourcepack", "resourcepack"}};
  for (const auto& c : cases) {
    EXPECT_EQ(modrinth::projectTypeToContentType(c.type), c.content) << c.type;
    EXPECT_EQ(modrinth::modrinthProjectPath(c.type), c.path) << c.type;
  }
  modrinth::Version v;
  EXPECT_EQ(modrinth::PrimaryFile(v), nullptr);
  auto empty = modrinth::mapVersionToContentVersion("mod", v);
  EXPECT_EQ(empty.FileName, "");
  EXPECT_EQ(empty.Size, 0);
  v.Files = {{.Filename = "first.jar", .Size = 1}, {.Filename = "second.jar", .Size = 2}};
  EXPECT_EQ(modrinth::mapVersionToContentVersion("mod", v).FileName, "first.jar");
  v.Files[1].Primary = true;
  EXPECT_EQ(modrinth::PrimaryFile(v)->Filename, "second.jar");
  modrinth::Project noKey;
  EXPECT_EQ(modrinth::modrinthProjectURL(&noKey), "");
  EXPECT_EQ(modrinth::modrinthProjectURL(nullptr), "");
  EXPECT_EQ(modrinth::backoffFor(0, " 0 "), 500ms);
  EXPECT_EQ(modrinth::backoffFor(6, ""), 8s);
}

}  // namespace
}  // namespace kx::mine::modload::mods
