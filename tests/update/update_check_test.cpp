// The release check against loopback fakes of the maker's API and file CDN.
#include "update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/strings.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::EnvGuard;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;
using kx::testing::LogLines;
using kx::testing::TempDir;
using namespace std::chrono_literals;

// Collects emitted events under a lock. All returns a copy, so a test can look through it without
// holding the mutex.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// An environment that reaches only the given API base.
UpdateEnv testEnv(const std::string& apiBase, Events* events = nullptr) {
  // Everything the check reads from its surroundings is replaced here, so the machine running the
  // tests has no say in the result. Tests override single fields afterwards.
  UpdateEnv env;
  env.apiBase = [apiBase] { return apiBase; };
  env.endpoints = [] { return std::map<std::string, std::string>{}; };
  // The blanks are deliberate: the version must be trimmed before it is sent or compared.
  env.runningVersion = [] { return std::string(" 0.5.5 "); };
  env.loadSession = [] { return Result<velkapi::auth::Session>(velkapi::auth::Session{}); };
  // Keeps the pause between attempts short, so the retry test does not spend seconds waiting.
  env.timings.fetchRetryStep = 1ms;
  // The handler keeps the raw pointer, so the Events object must outlive the environment. Without
  // one, emit is left as it was.
  if (events)
    env.emit = [events](const std::string& name, std::string payload) {
      std::lock_guard lk(events->mu);
      events->seen.emplace_back(name, std::move(payload));
    };
  // An unreadable file means an unknown distribution, for which deb is preferred to rpm.
  env.osReleasePath = "/nonexistent/os-release";
  env.executable = [] { return std::string("/opt/kestrova/kestrova"); };
  return env;
}

TEST(ReleaseCheck, RetriesWithGrowingLimitsAndTwoLogLines) {
  // Declared before the fake: its handler uses it until the fake is closed.
  std::atomic<int> calls{0};
  HttpServer srv;
  srv.Handle("GET", "/j", [&](const HttpRequest&, HttpResponseWriter& w) {
    // Attempts one and two get a 503 and the third succeeds, so a single call goes through every
    // time limit.
    if (++calls < 3) {
      w.WriteHeader(503);
      w.Write("busy");
      return;
    }
    w.Write(R"({"version":"1.0.0"})");
  });
  UpdateEnv env = testEnv(srv.url());
  std::vector<Duration> limits;
  // Wraps the real getter and notes how much time the context has left when an attempt begins,
  // which is how the limits become visible.
  JSONGetter recording = [&](const Context& ctx, const UpdateEnv& e, const std::string& url, const JSONSink& into) {
    limits.push_back(*ctx.Remaining());
    return getJSON(ctx, e, url, into);
  };
  LogLines log;
  latestLauncherReleaseResponse got;
  const std::string url = srv.url("/j");
  auto st = fetchJSONResilient(Context::Background(), env, url, jsonInto(got), recording);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.version, "1.0.0");
  ASSERT_EQ(limits.size(), 3u);
  const Duration want[] = {15s, 25s, 40s};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_LE(limits[i], want[i]);
    // Some time has passed by the moment the limit is read, so up to five seconds less is
    // accepted: the first attempt must lie above 10s and at most at 15s. The three ranges do not
    // overlap.
    EXPECT_GT(limits[i], want[i] - 5s);
  }
  const auto lines = log.Matching("launcher update: попытка");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "launcher update: попытка 1 для " + url + " не удалась (GET " + url +
                          ": status=503 body=busy) — повторяем");
  EXPECT_TRUE(lines[1].starts_with("launcher update: попытка 2 для " + url));

  // Three failures: the third error comes back, and no third retry line.
  calls = -10;
  LogLines log2;
  // Starting from -10, the three attempts count to -9, -8 and -7, all below 3, so each one gets
  // the 503.
  st = fetchJSONResilient(Context::Background(), env, url, jsonInto(got), getJSON);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GET " + url + ": status=503 body=busy");
  // Two lines for three attempts: the last failure is returned to the caller instead of being
  // announced as a retry.
  EXPECT_EQ(log2.Matching("повторяем").size(), 2u);
}

TEST(ReleaseCheck, ErrorBodyIsCutAndDecodeErrorsNamed) {
  HttpServer srv;
  // Two blanks and 4094 times 'a' fill exactly 4096 bytes, and the 'b's begin after that. The
  // expected message has every 'a' and no 'b', so the body is cut at 4096 bytes first and trimmed
  // afterwards; trimming first would let two 'b's in.
  const std::string body = "  " + std::string(4094, 'a') + std::string(906, 'b');
  srv.Reply("GET", "/missing", 404, body);
  srv.Reply("GET", "/broken", 200, "{not json");
  UpdateEnv env = testEnv(srv.url());
  latestLauncherReleaseResponse got;
  auto st = getJSON(Context::Background(), env, srv.url("/missing"), jsonInto(got));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GET " + srv.url("/missing") + ": status=404 body=" + std::string(4094, 'a'));
  st = getJSON(Context::Background(), env, srv.url("/broken"), jsonInto(got));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("decode " + srv.url("/broken") + ": ")) << st.error().message();
  // The parser's own error stays attached as the cause, beside the text that names the address.
  EXPECT_NE(st.error().cause(), nullptr);
}

TEST(ReleaseCheck, BearerFromLauncherTokenThenAccessToken) {
  HttpServer srv;
  // The reply already names a package, so no manifest is looked up and each case makes exactly one
  // request.
  srv.Reply("GET", "/updates/latest", 200, R"({"status":true,"version":"0.5.5","linuxDebUrl":"https://x/a.deb"})");
  struct Case {
    const char* name;
    // A Result rather than a plain session, so that a failed load can be a case too: the check
    // then goes on without the header.
    Result<velkapi::auth::Session> session;
    std::string want;  // "" for no header
  };
  const std::vector<Case> cases = {
      {"launcher token", velkapi::auth::Session{.AccessToken = "acc", .LauncherToken = " lt "}, "Bearer lt"},
      {"blank launcher token", velkapi::auth::Session{.AccessToken = " acc ", .LauncherToken = "  "}, "Bearer acc"},
      {"no tokens", velkapi::auth::Session{}, ""},
      {"no session", Result<velkapi::auth::Session>(std::unexpected(Error("store locked"))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateEnv env = testEnv(srv.url());
    env.loadSession = [&c] { return c.session; };
    // The server keeps the requests of earlier cases, so each case counts from where the last one
    // ended.
    const size_t before = srv.Requests().size();
    auto latest = fetchLatestLauncherRelease(Context::Background(), env);
    ASSERT_TRUE(latest) << latest.error().message();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const HttpRequest& r = reqs.back();
    EXPECT_EQ(r.header.Get("Authorization"), c.want);
    // Get gives an empty string both for a missing header and for an empty one; counting the
    // values tells them apart.
    EXPECT_EQ(r.header.Values("Authorization").size(), c.want.empty() ? 0u : 1u);
    EXPECT_EQ(r.header.Get("Accept"), "application/json");
    EXPECT_EQ(r.query, "current=0.5.5&platform=linux&architecture=amd64");
  }
}

TEST(ReleaseCheck, ManifestFallbackTurnsApiIntoCdn) {
  // The fake answers for every name under localhost, which resolves to
  // loopback without any name server.
  HttpServer srv;
  const std::string port = std::to_string(srv.port());
  // The reply has neither a version nor a package, so both must come from the manifest. The key's
  // leading slashes must collapse into one.
  srv.Reply("GET", "/updates/latest", 200,
            R"({"status":true,"channel":"","isTester":true,"runningChannel":" beta ","manifestKey":"//releases/0.6.0/manifest.json"})");
  // Of the three files, notes.txt has no type and no known extension, so it is dropped and two
  // artifacts remain. The first has no type either, but its path gives both the kind and the
  // architecture.
  srv.Reply("GET", "/releases/0.6.0/manifest.json", 200, R"({
    "version":"0.6.0","channel":"stable","builds":[
      {"platform":"linux","files":[
        {"type":"","path":"dist/Kestrova-x86_64.AppImage","download_path":"/files/k.AppImage","size":10,"sha256":" AB ","signature":" sig "},
        {"type":"DEB","path":"dist/kestrova_arm64.deb","download_path":"https://mirror.example/k.deb","size":11,"sha256":"cd"},
        {"type":"","path":"notes.txt","size":1,"sha256":"ef"}]}]})");
  Events events;
  UpdateEnv env = testEnv("http://api.localhost:" + port + "/", &events);
  // The first endpoint repeats the API base. The second is not this fake, and the manifest has to
  // be found without needing it.
  env.endpoints = [&] {
    return std::map<std::string, std::string>{{"0", "http://api.localhost:" + port}, {"1", "http://127.0.0.1:1"}};
  };
  LogLines log;
  auto latest = fetchLatestLauncherRelease(Context::Background(), env);
  ASSERT_TRUE(latest) << latest.error().message();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/releases/0.6.0/manifest.json");
  // The "api" label of the host becomes "cdn" and the port is kept.
  EXPECT_EQ(reqs[1].header.Get("Host"), "cdn.localhost:" + port);
  EXPECT_EQ(reqs[1].header.Get("Authorization"), "");
  EXPECT_EQ(latest->version, "0.6.0");
  EXPECT_EQ(latest->channel, "stable");
  ASSERT_EQ(latest->artifacts.size(), 2u);
  const auto& a = latest->artifacts[0];
  EXPECT_EQ(a.kind, "appimage");
  EXPECT_EQ(a.architecture, "amd64");
  // A relative download path is resolved against the manifest's host, while the absolute one of
  // the second artifact is kept as it is.
  EXPECT_EQ(a.url, "http://cdn.localhost:" + port + "/files/k.AppImage");
  EXPECT_EQ(a.sha256, "AB");
  EXPECT_EQ(a.signature, "sig");
  EXPECT_EQ(a.size, 10);
  EXPECT_EQ(latest->artifacts[1].kind, "deb");
  EXPECT_EQ(latest->artifacts[1].architecture, "arm64");
  EXPECT_EQ(latest->artifacts[1].url, "https://mirror.example/k.deb");
  EXPECT_EQ(log.Matching("launcher update manifest: loaded 2 artifacts from http://cdn.localhost:" + port +
                         "/releases/0.6.0/manifest.json")
                .size(),
            1u);
  // The tester hears about the channels once, with the manifest's channel
  // not yet known at that point.
  auto seen = events.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "launcher:channel");
  // Compared as parsed values, so the order of the keys in the payload does not matter.
  EXPECT_EQ(json::Parse<json::Value>(seen[0].second).value(),
            json::Value({{"isTester", true}, {"runningChannel", "beta"}, {"latestChannel", ""}}));

  // The deb built for arm64 never fits; the AppImage is not wanted outside
  // an AppImage, so the status falls back to nothing at all.
  EXPECT_FALSE(selectLauncherArtifact(env, *latest));
}

TEST(ReleaseCheck, ManifestFailuresLeaveTheReplyAlone) {
  HttpServer srv;
  // Two sources are given: an address wrapped in blanks, which has to be trimmed, and a key that
  // is resolved on the cdn host. The address is tried first.
  srv.Reply("GET", "/updates/latest", 200,
            R"({"status":true,"version":"0.6.0","manifestUrl":" )" + srv.url("/m1") + R"( ","manifestKey":"m2"})");
  srv.Reply("GET", "/m1", 200, R"({"version":"0.6.0","builds":[]})");
  Events events;
  UpdateEnv env = testEnv("http://api.localhost:" + std::to_string(srv.port()), &events);
  LogLines log;
  auto latest = fetchLatestLauncherRelease(Context::Background(), env);
  // A failed manifest lookup does not fail the check: the reply comes back as the API sent it,
  // without artifacts.
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_TRUE(latest->artifacts.empty());
  EXPECT_TRUE(events.All().empty()) << "no tester, no channel event";
  // m1 has no builds, m2 (on the cdn host) is missing: the last error is
  // logged once.
  auto skipped = log.Matching("launcher update manifest: native artifact enrichment skipped: GET ");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("/m2: status=404"), std::string::npos) << skipped[0];
  EXPECT_EQ(log.Matching("launcher update manifest: fetch failed:").size(), 1u);

  // A reply naming only the Windows installer has a native artifact.
  latestLauncherReleaseResponse win;
  win.windowsNsisUrl = "https://x/setup.exe";
  EXPECT_TRUE(latestHasNativeArtifacts(win));
  latestLauncherReleaseResponse none;
  // A field holding just blanks counts as absent.
  none.linuxDebUrl = "  ";
  EXPECT_FALSE(latestHasNativeArtifacts(none));
  // The function itself reports why it could not add anything. The check above turned such an
  // error into a log line.
  EXPECT_EQ(enrichLatestWithManifestArtifacts(Context::Background(), env, &none).error().message(),
            "manifest url and manifest key are empty");
  EXPECT_EQ(enrichLatestWithManifestArtifacts(Context::Background(), env, nullptr).error().message(),
            "latest response is nil");
}

TEST(ReleaseCheck, AddressRules) {
  // The host's "api" label is replaced by "cdn", a host with neither label gets "cdn" put in
  // front, and one that already has it stays. Ports are kept, a base without a scheme gets https,
  // and leading slashes of the key become one. An empty base, or a key with nothing but blanks and
  // slashes, gives no address.
  const std::pair<std::pair<const char*, const char*>, const char*> cdn[] = {
      {{"https://api.kestrova.ru", "/a/m.json"}, "https://cdn.kestrova.ru/a/m.json"},
      {{"https://API.kestrova.ru:8443", "m.json"}, "https://cdn.kestrova.ru:8443/m.json"},
      {{"https://cdn.velkapi.net", "m.json"}, "https://cdn.velkapi.net/m.json"},
      {{"https://velkapi.net", " m.json "}, "https://cdn.velkapi.net/m.json"},
      {{"velkapi.net", "m.json"}, "https://cdn.velkapi.net/m.json"},
      {{"http://api.localhost:81", "///m.json"}, "http://cdn.localhost:81/m.json"},
      {{"", "m.json"}, ""},
      {{"https://api.kestrova.ru", " / "}, ""},
  };
  for (auto [in, want] : cdn) EXPECT_EQ(cdnManifestURL(in.first, in.second), want) << in.first << " " << in.second;

  struct FileCase {
    launcherManifestFile f;
    std::string url, kind, arch;
  };
  const std::string m = "https://cdn.kestrova.ru/releases/m.json";
  // download_path wins over path unless it is blank. The kind comes from the extension of the last
  // path element, so the dot in "dir.v2/setup" does not count. When a name holds two
  // architectures, arm64 wins, as in "k-aarch64-amd64.deb".
  const FileCase files[] = {
      {{.path = "a/K.AppImage", .download_path = "files/K.AppImage"}, "https://cdn.kestrova.ru/files/K.AppImage",
       "appimage", ""},
      {{.path = "https://h/x86_64/k.rpm"}, "https://h/x86_64/k.rpm", "rpm", "amd64"},
      {{.path = "k-aarch64-amd64.deb"}, "https://cdn.kestrova.ru/k-aarch64-amd64.deb", "deb", "arm64"},
      {{.path = "dir.v2/setup"}, "https://cdn.kestrova.ru/dir.v2/setup", "", ""},
      {{.path = "w/K.EXE", .download_path = "  "}, "https://cdn.kestrova.ru/w/K.EXE", "nsis", ""},
      {{.path = "b.zip"}, "https://cdn.kestrova.ru/b.zip", "zip", ""},
      {{}, "", "", ""},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.f.path);
    EXPECT_EQ(manifestFileDownloadURL(m, c.f), c.url);
    EXPECT_EQ(artifactKindFromPath(c.f.path), c.kind);
    EXPECT_EQ(manifestFileArch(c.f), c.arch);
  }
  // A relative path has no host to be joined to when the manifest's address cannot be parsed.
  EXPECT_EQ(manifestFileDownloadURL("not a url", {.path = "x.deb"}), "");

  UpdateEnv env = testEnv(" https://api.kestrova.ru/ ");
  env.endpoints = [] {
    return std::map<std::string, std::string>{{"0", "https://api.kestrova.ru"}, {"1", "https://velkapi.net/ "}};
  };
  // Three inputs give two results: the base comes first, blanks and closing slashes are removed,
  // and the endpoint that equals the base is dropped.
  EXPECT_EQ(endpointURLCandidates(env), (std::vector<std::string>{"https://api.kestrova.ru", "https://velkapi.net"}));
  latestLauncherReleaseResponse l;
  l.manifestUrl = "https://cdn.kestrova.ru/r/m.json";
  l.manifestKey = "r/m.json";
  // The key on the first base gives the same address as manifestUrl, so it is listed once; the
  // second base adds its own cdn address.
  EXPECT_EQ(manifestURLCandidates(env, l),
            (std::vector<std::string>{"https://cdn.kestrova.ru/r/m.json", "https://cdn.velkapi.net/r/m.json"}));
}

TEST(ReleaseCheck, OfferAndStatus) {
  UpdateEnv env = testEnv("https://api.kestrova.ru");
  struct Case {
    const char* version;
    bool rollback;
    bool offered;
  };
  // The running version is 0.5.5. An older one is offered only as a rollback, and the same version
  // is not offered even then. Parts are compared as numbers, so 0.5.10 is newer although it sorts
  // lower as text. A leading v in either case is ignored.
  for (const Case& c : {Case{"0.5.4", true, true}, Case{"v0.5.4", true, true}, Case{"0.5.4", false, false},
                        Case{"0.5.10", false, true}, Case{"V0.5.5", true, false}, Case{"V0.5.5", false, false},
                        Case{"0.6", false, true}}) {
    latestLauncherReleaseResponse l;
    l.version = c.version;
    l.rollback = c.rollback;
    EXPECT_EQ(launcherUpdateOffered(env, l), c.offered) << c.version << " rollback=" << c.rollback;
  }

  latestLauncherReleaseResponse l;
  l.status = true;
  l.version = " 0.6.0 ";
  l.releaseId = "r1";
  l.manifestUrl = " https://cdn/m.json ";
  l.mandatory = true;
  // With a manifest address but no package the mode is "legacy". updateAvailable stays false
  // although 0.6.0 is above 0.5.5, so this conversion alone does not decide the offer. The empty
  // artifact fields are left out of the JSON.
  LauncherUpdateStatus s = launcherStatusFromLatest(env, l);
  EXPECT_EQ(json::Marshal(s),
            R"({"status":true,"updateAvailable":false,"currentVersion":"0.5.5","latestVersion":"0.6.0","releaseId":"r1","manifestUrl":"https://cdn/m.json","updateMode":"legacy","mandatory":true})");
  // A package that fits this system turns the mode to "native". The distribution is unknown and
  // deb would be preferred, but rpm is taken because it is the one present.
  l.linuxRpmUrl = "https://cdn/k.rpm";
  l.linuxRpmSha256 = " ff ";
  s = launcherStatusFromLatest(env, l);
  EXPECT_EQ(s.updateMode, "native");
  EXPECT_EQ(s.artifactKind, "rpm");
  EXPECT_EQ(s.artifactUrl, "https://cdn/k.rpm");
  EXPECT_EQ(s.artifactSha256, "ff");
  l.linuxRpmUrl.clear();
  l.manifestUrl.clear();
  // The rpm's digest is still set, but without an address it does not count as a package. With the
  // manifest address gone as well, no way to update is left and the mode is empty.
  EXPECT_EQ(launcherStatusFromLatest(env, l).updateMode, "");
  EXPECT_EQ(json::Marshal(LauncherUpdateStatus{}), R"({"status":false,"updateAvailable":false,"currentVersion":""})");
}

TEST(ReleaseCheck, KindsAndPasses) {
  TempDir dir;
  // The ID is capitalised here, so the match must ignore case. The openSUSE file below has a
  // suffix after the family name and must still count as rpm-based.
  const std::string fedora = dir.Write("fedora", "NAME=\"Fedora Linux\"\nID=Fedora\nVERSION_ID=39\n");
  const std::string suse = dir.Write("suse", "NAME=\"openSUSE Leap\"\nID=opensuse-leap\n");
  const std::string debian = dir.Write("debian", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n");
  using A = launcherArtifactRecord;
  const A deb{.kind = "deb", .url = "https://c/k.deb"};
  // The capitals and the trailing blank check that kinds are normalised before they are compared.
  const A rpm{.kind = "RPM ", .url = "https://c/k.rpm"};
  const A appimage{.kind = "appimage", .architecture = "x86_64", .url = "https://c/k.AppImage"};
  struct Case {
    const char* name;
    std::string osRelease;
    std::string appImageEnv;
    std::string exe;
    latestLauncherReleaseResponse latest;
    std::string wantURL;  // "" for none
    std::string wantArch;
  };
  auto with = [](std::vector<A> arts) {
    latestLauncherReleaseResponse l;
    l.artifacts = std::move(arts);
    return l;
  };
  // Mixes the two forms a reply can have: a listed rpm and a deb given in its own flat field. On
  // Debian the order of kinds decides, not the form.
  latestLauncherReleaseResponse rpmAndFlatDeb = with({rpm});
  rpmAndFlatDeb.linuxDebUrl = "https://c/flat.deb";
  // The single package is a deb, but its address contains "aarch64", so it does not fit. The flat
  // rpm is then chosen although Debian prefers deb.
  latestLauncherReleaseResponse single;
  single.artifactKind = "deb";
  single.artifactUrl = "https://c/aarch64/k.deb";
  single.linuxRpmUrl = "https://c/flat.rpm";
  // An artifact with no architecture, "all" or "universal" comes back as amd64, while one that
  // names x86_64 keeps its spelling. An installation running as an AppImage takes nothing but an
  // AppImage, so a release with just deb and rpm gives it no artifact.
  const std::vector<Case> cases = {
      {"debian: deb before rpm", debian, "", "/usr/bin/kestrova", with({rpm, deb}), "https://c/k.deb", "amd64"},
      {"fedora in any case: rpm first", fedora, "", "/usr/bin/kestrova", with({deb, rpm}), "https://c/k.rpm", "amd64"},
      {"suse: rpm first", suse, "", "/usr/bin/kestrova", with({deb, rpm}), "https://c/k.rpm", "amd64"},
      {"unreadable os-release: deb first", "/nonexistent", "", "/usr/bin/kestrova", with({rpm, deb}),
       "https://c/k.deb", "amd64"},
      {"AppImage from the environment", debian, " /home/u/K.AppImage ", "/tmp/.mount/kestrova", with({deb, rpm}), "",
       ""},
      {"AppImage by the executable's name", debian, "", "/home/u/Kestrova.APPIMAGE",
       with({deb, appimage, rpm}), "https://c/k.AppImage", "x86_64"},
      {"same kind twice, first without url", debian, "", "/usr/bin/kestrova",
       with({A{.kind = "deb", .url = " "}, A{.kind = "deb", .downloadUrl = "https://c/second.deb"}}),
       "https://c/second.deb", "amd64"},
      {"flat deb wins over listed rpm", debian, "", "/usr/bin/kestrova", rpmAndFlatDeb, "https://c/flat.deb", "amd64"},
      {"arm64 and amd64 in one path is arm64", debian, "", "/usr/bin/kestrova",
       with({A{.kind = "deb", .architecture = archFromText("https://c/k-arm64-amd64.deb"),
               .url = "https://c/k-arm64-amd64.deb"},
             A{.kind = "deb", .architecture = "aarch64", .url = "https://c/arm.deb"},
             A{.kind = "deb", .url = "https://c/k2.deb"}}),
       "https://c/k2.deb", "amd64"},
      {"all and universal count as unknown", debian, "", "/usr/bin/kestrova",
       with({A{.kind = "deb", .architecture = "all", .url = "https://c/all.deb"}}), "https://c/all.deb", "amd64"},
      {"universal", debian, "", "/usr/bin/kestrova",
       with({A{.kind = "rpm", .architecture = "Universal", .url = "https://c/u.rpm"}}), "https://c/u.rpm", "amd64"},
      {"another platform never fits", debian, "", "/usr/bin/kestrova",
       with({A{.kind = "deb", .platform = "windows", .url = "https://c/w.deb"},
             A{.kind = "deb", .platform = " LINUX ", .url = "https://c/l.deb"}}),
       "https://c/l.deb", "amd64"},
      {"payload is never picked", debian, "", "/usr/bin/kestrova",
       with({A{.kind = "payload", .url = "https://c/p.zip"}}), "", ""},
      {"single-package fields read their architecture from the url", debian, "", "/usr/bin/kestrova", single,
       "https://c/flat.rpm", "amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // APPIMAGE is set or removed for every case. A value left from the shell or from the case
    // before would turn a package installation into an AppImage one.
    EnvGuard guard;
    if (c.appImageEnv.empty()) {
      guard.Unset("APPIMAGE");
    } else {
      guard.Set("APPIMAGE", c.appImageEnv);
    }
    UpdateEnv env = testEnv("https://api.kestrova.ru");
    env.osReleasePath = c.osRelease;
    // The lambda holds its own copy of the path, so it does not depend on the table row.
    env.executable = [exe = c.exe] { return exe; };
    auto got = selectLauncherArtifact(env, c.latest);
    if (c.wantURL.empty()) {
      // The failure message is evaluated only when the check fails, that is when got has a value,
      // so the dereference is valid there.
      EXPECT_FALSE(got) << artifactURL(*got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(artifactURL(*got), c.wantURL);
    EXPECT_EQ(got->architecture, c.wantArch);
  }
  // x86_64 is normalised to amd64, and there is a single pass on Linux: no second architecture is
  // tried.
  EXPECT_EQ(launcherArtifactArchPasses("linux", "x86_64", true), (std::vector<launcherArchPass>{{"amd64", true}}));
}

TEST(ReleaseCheck, PlainHTTPOnlyForQAWithOne) {
  struct Case {
    const char* qa;
    const char* allow;
    bool want;
  };
  // Both variables are needed. QA may be "1" or "true", but the HTTP switch accepts just "1", with
  // blanks around it allowed, so "true" and "yes" leave plain HTTP refused.
  for (const Case& c : {Case{"1", "1", true}, Case{"true", " 1 ", true}, Case{"1", "true", false},
                        Case{"1", "yes", false}, Case{"1", "", false}, Case{"0", "1", false}, Case{"", "1", false}}) {
    EnvGuard env;
    env.Set("KESTROVA_QA", c.qa);
    env.Set("KESTROVA_QA_ALLOW_HTTP", c.allow);
    EXPECT_EQ(qaAllowsPlainHTTP(), c.want) << "QA=" << c.qa << " ALLOW=" << c.allow;
  }
}

}  // namespace
}  // namespace kx::launcher::testing
