// The verified, resumable download of release packages against a loopback
// HTTPS fake that trusts a CA made for the test.
#include "update_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/files.h"
#include "core/strings.h"
#include "internal/releasesig/releasesig.h"
#include "support/digest.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/tempdir.h"
#include "support/tls_loopback.h"
#include "test_keys.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::EnvGuard;
using kx::testing::FakeClock;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;
using kx::testing::LogLines;
using kx::testing::Sha256Hex;
using kx::testing::Slurp;
using kx::testing::TempDir;
using kx::testing::TlsLoopback;
using namespace std::chrono_literals;

// A package host that honours "Range: bytes=N-" unless told otherwise,
// with faults for the first request.
class PackageHost {
 public:
  // Applies to the first /pkg request only: Cut sends half the body and drops the connection,
  // Stall sends half and then goes silent, Normal sends everything. Later requests are answered in
  // full, which lets a retry succeed.
  enum class First { Normal, Cut, Stall };
  std::string content;
  // With this set the Range header is passed over and the reply is a 200 with the whole body. It
  // also keeps always416 from having any effect, since that is looked at only for a range that is
  // honoured.
  std::atomic<bool> ignoreRange{false};
  std::atomic<bool> always416{false};
  // Any value but 0 is sent as the bare status of each /pkg reply, ahead of the range and fault
  // handling. It is atomic because a test changes it while the server is already running.
  std::atomic<int> failStatus{0};
  // Not atomic, so set it before the first request goes out.
  First first = First::Normal;

  // The handlers capture this, so a host must stay at one address for as long as its server runs.
  explicit PackageHost(std::string body) : content(std::move(body)) {
    srv.Handle("GET", "/pkg", [this](const HttpRequest& r, HttpResponseWriter& w) { serve(r, w); });
    // srv.url gives the plain HTTP address, so a client that came in over TLS is sent from HTTPS
    // down to HTTP.
    srv.Handle("GET", "/to-http", [this](const HttpRequest&, HttpResponseWriter& w) {
      w.Header().Set("Location", srv.url("/pkg"));
      w.WriteHeader(302);
    });
  }

  std::vector<HttpRequest> Requests() { return srv.Requests(); }
  // Blocks until the stalled first reply has sent its part.
  void WaitStalled() {
    // The predicate makes this return at once if the stall has already happened. With first set to
    // anything but Stall it would wait forever.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stalled_; });
  }

 private:
  void serve(const HttpRequest& r, HttpResponseWriter& w) {
    // Counts /pkg requests only. A redirect from /to-http does not use up the first-request fault.
    const int n = ++count_;
    if (failStatus) {
      w.WriteHeader(failStatus);
      return;
    }
    std::string_view body = content;
    const std::string range = r.header.Get("Range");
    if (!range.empty() && !ignoreRange) {
      // Skips the six characters of "bytes=", and stoll stops at the dash: "bytes=1000-" gives
      // 1000.
      const std::int64_t from = std::stoll(range.substr(6));
      // An offset equal to the size is refused too, because no byte is left to send. A client that
      // already holds all 200000 bytes and asks for "bytes=200000-" therefore gets a 416, not an
      // empty 206.
      if (always416 || from >= static_cast<std::int64_t>(content.size())) {
        w.WriteHeader(416);
        return;
      }
      body.remove_prefix(static_cast<size_t>(from));
      // The end position in Content-Range is inclusive, hence the size minus one. Resuming a
      // 3145728-byte package at its middle gives "bytes 1572864-3145727/3145728".
      w.Header().Set("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                         std::to_string(content.size()));
      w.WriteHeader(206);
    }
    // Announces the full remaining length even when a fault sends only half of it, which is how
    // the client can tell that a cut transfer is incomplete.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    if (n == 1 && first != First::Normal) {
      w.Write(body.substr(0, body.size() / 2));
      // Pushes the half body out before the fault, so the client has something to resume from.
      w.Flush();
      if (first == First::Cut) {
        w.CloseConnection();
        return;
      }
      {
        // The flag changes under the mutex, so WaitStalled cannot miss the notification between
        // testing it and going to sleep. Both must come before Hang, which holds the handler here.
        std::lock_guard lk(mu_);
        stalled_ = true;
      }
      cv_.notify_all();
      w.Hang();
      return;
    }
    w.Write(body);
  }

  // Declared before the server: its handler uses them until it is closed.
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;

 public:
  HttpServer srv;
  // Built from the port of srv, so it has to be declared after it.
  TlsLoopback tls{srv.port()};
};

// Makes the same bytes for the same length on each call. The i * 131 part alone repeats every 256
// bytes; adding i / 977 shifts the pattern as it goes on, so a resume at a wrong offset shows up
// in the comparison even if it is off by a multiple of 256. The first bytes are 0, 131 and 6 (262
// & 255).
std::string packageBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// The pairs are (downloaded, total) in order of arrival. The mutex is there because a download may
// run on another thread than the test that reads them.
struct Progress {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
};

// Gives each test its own signing key, folder and progress record. Env wires a host into the
// downloader, Artifact makes a correctly signed record for some content, and FinalPath tells where
// the result must land; tests then spoil one of these at a time.
class Download : public ::testing::Test {
 protected:
  // Packages are signed with a key of the test's own, let in by QA mode.
  Download() {
    qa_.Set("KESTROVA_QA", "1");
    qa_.Set("KESTROVA_QA_RELEASE_PUBKEY", key_.PublicBase64());
    // A value left in the outer environment would let plain HTTP through and upset the tests that
    // expect it to be refused.
    qa_.Unset("KESTROVA_QA_ALLOW_HTTP");
  }
  // The returned environment points into both the host and this fixture, so it must not outlive
  // either.
  UpdateEnv Env(PackageHost& host) {
    UpdateEnv env;
    env.transport = host.tls.Transport();
    env.updateDir = dir_ / "update";
    // Keeps the real-clock pauses between attempts negligible. Tests that look at the pauses set
    // their own value.
    env.timings.downloadRetryStep = 1ms;
    env.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(progress_.mu);
      // Other events may come through the same callback; their payloads need not have the two
      // fields read below.
      if (name != kLauncherUpdateProgressEvent) return;
      auto v = json::Value::parse(payload);
      progress_.reports.emplace_back(v["downloaded"].get<std::int64_t>(), v["total"].get<std::int64_t>());
    };
    return env;
  }
  // Size and digest are taken from content, which may differ from what the host serves.
  launcherArtifactRecord Artifact(const PackageHost& host, std::string_view content,
                                  std::string_view version = "1.2.0") const {
    launcherArtifactRecord a{.kind = "appimage", .platform = "linux", .architecture = "amd64",
                             .url = host.tls.url("/pkg"), .size = static_cast<std::int64_t>(content.size()),
                             .sha256 = Sha256Hex(content)};
    // The signature covers version, platform, kind, digest and size, but neither the url nor the
    // architecture. Tests can change those two afterwards and keep a valid signature; a change to
    // a signed field needs a new one.
    a.signature = Hex(key_.Sign(releasesig::Message(version, a.platform, a.kind, a.sha256, a.size)));
    return a;
  }
  // The partial file of a running download is this path with ".download" added, which is where
  // tests plant leftovers.
  std::string FinalPath(std::string_view version = "1.2.0") const {
    return dir_ / ("update/KestrovaLauncher-" + std::string(version) + "-linux-amd64.AppImage");
  }

  EnvGuard qa_;
  TestKey key_;
  TempDir dir_;
  Progress progress_;
};

TEST_F(Download, CutTransferResumesWithRange) {
  const std::string content = packageBytes(3 << 20);
  PackageHost host(content);
  host.first = PackageHost::First::Cut;
  UpdateEnv env = Env(host);
  LogLines log;
  // The tag has a leading "v" while the record was signed for "1.2.0" and FinalPath has no "v", so
  // the prefix must be gone before both the signature check and the file name.
  auto path = downloadLauncherArtifact(Context::Background(), env, "v1.2.0", ".AppImage", Artifact(host, content));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, FinalPath());
  EXPECT_EQ(Slurp(*path), content);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The AppImage has to be executable by its user, while the folder around it is closed to
  // everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(env.updateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(kx::FileExists(*path + ".download").value());
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header.Get("Range"), "");
  // The host cut the first reply after half of 3145728 bytes, so the second request must start at
  // 1572864.
  EXPECT_EQ(reqs[1].header.Get("Range"), "bytes=" + std::to_string(content.size() / 2) + "-");
  EXPECT_EQ(log.Matching("launcher update: попытка 1/5 скачивания не удалась: ").size(), 1u);
  // Reports never go backwards over the resume, and the last is complete.
  std::lock_guard lk(progress_.mu);
  ASSERT_FALSE(progress_.reports.empty());
  const auto n = static_cast<std::int64_t>(content.size());
  EXPECT_EQ(progress_.reports.back(), std::make_pair(n, n));
}

TEST_F(Download, ServerIgnoringRangeRewritesFromTheStart) {
  const std::string content = packageBytes(1 << 20);
  PackageHost host(content);
  host.ignoreRange = true;
  UpdateEnv env = Env(host);
  // The folder is normally made by the download itself; here it must exist earlier to hold the
  // planted partial file.
  ASSERT_TRUE(MkdirAll(env.updateDir, 0700));
  // A stale partial file that a 200 reply must overwrite, not extend.
  ASSERT_TRUE(WriteFile(FinalPath() + ".download", std::string(1000, 'x')));
  auto path = downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", Artifact(host, content));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(Slurp(*path), content);
  auto reqs = host.Requests();
  // One request is enough: the 200 is accepted as a fresh start within the same attempt. Bytes
  // appended after the 1000 stale ones would fail the size check and cost another request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Range"), "bytes=1000-");
}

// A 416 can mean that the partial file is complete, too long or unusable. The cases tell these
// apart by the number of requests, their ranges and the log line.
TEST_F(Download, RangeNotSatisfiable) {
  const std::string content = packageBytes(200'000);
  // wantRanges holds one entry per expected request, with an empty string for a request without a
  // Range header. A null wantLog skips the log check.
  struct Case {
    const char* name;
    std::string partial;
    bool always416;
    size_t wantRequests;
    std::vector<std::string> wantRanges;
    const char* wantLog;
  };
  // In the first case 200000 is not below the size, so the 416 leads to verifying the partial as
  // it stands. In the second, four extra bytes make it 200004 and the size check rejects it, which
  // starts a new download cycle. In the third, 5000 is a valid offset that the host refuses
  // anyway, so this counts as a failed attempt.
  const std::vector<Case> cases = {
      {"partial already whole: no transfer", content, false, 1, {"bytes=200000-"}, nullptr},
      {"partial longer than the release: second cycle from zero", content + "tail", false, 2,
       {"bytes=200004-", ""}, "launcher update: проверка скачанного не прошла (попытка 1/2): artifact size mismatch: "
                             "got=200004 want=200000"},
      {"416 for a short partial: deleted and fetched anew", content.substr(0, 5000), true, 2, {"bytes=5000-", ""},
       "launcher update: попытка 1/5 скачивания не удалась: частичный файл не совпадает с релизом — качаем заново"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHost host(content);
    host.always416 = c.always416;
    UpdateEnv env = Env(host);
    // The cases share one folder. A verified final file left by the previous case would be reused
    // without any request, so it is removed before the new partial is written.
    ASSERT_TRUE(MkdirAll(env.updateDir, 0700));
    ::unlink(FinalPath().c_str());
    ASSERT_TRUE(WriteFile(FinalPath() + ".download", c.partial));
    LogLines log;
    auto path = downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", Artifact(host, content));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(Slurp(*path), content);
    auto reqs = host.Requests();
    // Stops the test on a wrong count, since the loop below indexes wantRanges by request.
    ASSERT_EQ(reqs.size(), c.wantRequests);
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header.Get("Range"), c.wantRanges[i]);
    if (c.wantLog) {
      EXPECT_EQ(log.Matching(c.wantLog).size(), 1u);
    }
  }
}

TEST_F(Download, StallIsCancelledAndResumed) {
  const std::string content = packageBytes(2 << 20);
  PackageHost host(content);
  host.first = PackageHost::First::Stall;
  FakeClock clock;
  UpdateEnv env = Env(host);
  env.clock = &clock;
  env.timings.downloadRetryStep = 2s;
  LogLines log;
  // The download blocks on the fake clock, so it runs on its own thread while this one moves the
  // time.
  auto done = std::async(std::launch::async, [&] {
    return downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", Artifact(host, content));
  });
  // Moving the clock before the half body is out could end the attempt with nothing to resume
  // from.
  host.WaitStalled();
  // The watch's ticks go by on the fake clock until it gives up (a tick too
  // many is harmless: only ticks without growth count) ...
  while (!log.WaitFor("скачивание встало", 1ms)) {
    // Time moves only while something sleeps on the clock. The short log wait in the loop
    // condition serves as the exit test between ticks.
    if (clock.WaitForSleepers(1, 20ms)) clock.Advance(10s);
  }
  // ... then the pause before the retry; the watch of the second attempt
  // never sees the clock move.
  ASSERT_TRUE(log.WaitFor("попытка 1/5 скачивания не удалась"));
  // The failure line has been logged by now, so the sleeper expected here is the retry pause.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The first pause is one retry step, set to 2s above.
  clock.Advance(2s);
  auto path = done.get();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(Slurp(*path), content);
  EXPECT_EQ(log.Matching("launcher update: скачивание встало — обрываем попытку, будет повтор").size(), 1u);
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // How many bytes reached the partial file before the cancel is not fixed, so the test asks only
  // for a resume from somewhere past zero.
  EXPECT_TRUE(reqs[1].header.Get("Range").starts_with("bytes="));
  EXPECT_NE(reqs[1].header.Get("Range"), "bytes=0-");
}

// Sleeps of the clock are recorded and end at once.
class RecordingClock final : public Clock {
 public:
  WallTime Now() const override { return SystemClock().Now(); }
  SteadyClock::time_point SteadyNow() const override { return SystemClock().SteadyNow(); }
  // Returning the context's state instead of plain success keeps a cancelled download from going
  // on to another attempt.
  Status Sleep(const Context& ctx, Duration d) const override {
    std::lock_guard lk(mu);
    sleeps.push_back(d);
    return ctx.Check();
  }
  // Mutable because Sleep is const in the Clock interface yet has to record.
  mutable std::mutex mu;
  mutable std::vector<Duration> sleeps;
};

TEST_F(Download, FiveFailuresWithGrowingPauses) {
  const std::string content = packageBytes(1000);
  PackageHost host(content);
  host.failStatus = 503;
  RecordingClock clock;
  UpdateEnv env = Env(host);
  env.clock = &clock;
  // Env shortened the retry step to 1ms; this restores the default timings, which are what the
  // test is about.
  env.timings = UpdateTimings{};
  LogLines log;
  auto path = downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", Artifact(host, content));
  ASSERT_FALSE(path);
  const std::string url = host.tls.url("/pkg");
  EXPECT_EQ(path.error().message(), "не удалось скачать обновление за 5 попыток: download " + url + ": status=503");
  // The pause after attempt n is n times 2s. Five attempts have four pauses between them, and
  // nothing is slept after the last failure.
  EXPECT_EQ(clock.sleeps, (std::vector<Duration>{2s, 4s, 6s, 8s}));
  const auto lines = log.Matching("скачивания не удалась");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "launcher update: попытка 5/5 скачивания не удалась: download " + url + ": status=503");
  EXPECT_EQ(host.Requests().size(), 5u);
}

// A report goes out when the whole percentage changes or when 500ms have passed since the last
// report. The writes below bring the count to 10, 11, 21, 22, 23 and 24 of 1000; only 10 (1%), 21
// (2%) and 24 (still 2%, but 500ms later) are reported.
TEST(DownloadProgress, Throttling) {
  FakeClock clock;
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  progressCountingWriter pw;
  pw.clock = &clock;
  pw.progress = [&](std::int64_t d, std::int64_t t) { got.emplace_back(d, t); };
  pw.total = 1000;
  const std::string ten(10, 'x'), one(1, 'x');
  pw.Write(ten);  // 1%: first report
  pw.Write(one);  // still 1%
  pw.Write(ten);  // 2%
  pw.Write(one);
  clock.Advance(499ms);
  pw.Write(one);  // same percentage within the interval
  clock.Advance(1ms);
  pw.Write(one);  // interval passed
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 1000}, {21, 1000}, {24, 1000}}));

  // Without a total only the interval applies.
  got.clear();
  progressCountingWriter unknown;
  unknown.clock = &clock;
  unknown.progress = [&](std::int64_t d, std::int64_t t) { got.emplace_back(d, t); };
  // Fifty writes make 500 bytes at one instant, and only the first is reported. The write after
  // the interval brings the second report, at 510.
  for (int i = 0; i < 50; ++i) unknown.Write(ten);
  clock.Advance(500ms);
  unknown.Write(ten);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 0}, {510, 0}}));

  // The page event's percentage is capped and -1 without a total.
  std::vector<json::Value> events;
  UpdateEnv env;
  env.emit = [&](const std::string& name, std::string payload) {
    EXPECT_EQ(name, "launcher:update:progress");
    events.push_back(json::Value::parse(payload));
  };
  // 150 of 100 is held at 100 percent, a total of 0 gives -1, and 33 of 200 is 16.5, cut down to
  // 16.
  emitLauncherUpdateProgress(env, 150, 100);
  emitLauncherUpdateProgress(env, 7, 0);
  emitLauncherUpdateProgress(env, 33, 200);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json::Value({{"downloaded", 150}, {"total", 100}, {"percent", 100}}));
  EXPECT_EQ(events[1]["percent"], -1);
  EXPECT_EQ(events[2]["percent"], 16);
}

TEST_F(Download, VerifiedFinalFileIsReused) {
  const std::string content = packageBytes(4096);
  PackageHost host(content);
  UpdateEnv env = Env(host);
  ASSERT_TRUE(MkdirAll(env.updateDir, 0700));
  ASSERT_TRUE(WriteFile(FinalPath(), content, 0755));
  // A leftover partial beside a good final file must not set off a resume.
  ASSERT_TRUE(WriteFile(FinalPath() + ".download", "partial"));
  launcherArtifactRecord a = Artifact(host, content);
  // Manifests may write the digest in capitals, so the comparison with the file's own digest has
  // to ignore case.
  a.sha256 = strings::ASCIIToUpper(a.sha256);
  auto path = downloadLauncherArtifact(Context::Background(), env, "V1.2.0", ".AppImage", a);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, FinalPath());
  // Not even a connection was opened, so the file was accepted from disk alone.
  EXPECT_EQ(host.tls.Handshakes(), 0);
  EXPECT_TRUE(progress_.reports.empty());
}

TEST_F(Download, RefusedBeforeAnyRequest) {
  const std::string content = packageBytes(4096);
  PackageHost host(content);
  TestKey stranger;
  const std::string url = host.tls.url("/pkg");
  // Signed while the fixture's key still counts. Once the variable is unset below, this signature
  // belongs to an unknown key.
  const launcherArtifactRecord good = Artifact(host, content);
  // Only the keys built in count from here on.
  qa_.Unset("KESTROVA_QA_RELEASE_PUBKEY");
  auto signedBy = [&](const TestKey& k, launcherArtifactRecord a) {
    a.signature = Hex(k.Sign(releasesig::Message("1.2.0", a.platform, a.kind, a.sha256, a.size)));
    return a;
  };
  // Returns a copy of the good record with one change, leaving the original intact for the other
  // cases.
  auto with = [&](auto change) {
    launcherArtifactRecord a = good;
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    launcherArtifactRecord a;
    std::string want;
  };
  // The size and url cases expect their own messages although the signature no longer matches a
  // key, so those checks must come before the signature check. The signature cases depend on the
  // build: without a built-in key each one ends in the same "no key" message, whatever the
  // signature looks like.
  const std::vector<Case> cases = {
      {"signed by a stranger", signedBy(stranger, good),
       releasesig::Keys({}).empty() ? "в сборке нет ключа подписи релизов"
                                    : "подпись пакета appimage 1.2.0 (linux) не сходится ни с одним ключом"},
      {"signature in no known form", with([](auto& a) { a.signature = "not a signature"; }),
       releasesig::Keys({}).empty() ? "в сборке нет ключа подписи релизов" : "подпись пакета в неизвестном формате"},
      {"size 0", with([](auto& a) { a.size = 0; }), "artifact rejected: manifest is missing size"},
      {"negative size", with([](auto& a) { a.size = -1; }), "artifact rejected: manifest is missing size"},
      {"no url", with([](auto& a) { a.url = " "; }), "artifact url is empty"},
      {"plain http", with([&](auto& a) { a.url = host.srv.url("/pkg"); }),
       "artifact url must be https: " + host.srv.url("/pkg")},
      {"payload without signature", with([](auto& a) {
         a.kind = "payload";
         a.signature.clear();
       }),
       releasesig::Keys({}).empty() ? "в сборке нет ключа подписи релизов" : "пакет не подписан"},
      // A build without a key refuses an unsigned package as it refuses a
      // signed one.
      {"appimage without signature", with([](auto& a) { a.signature.clear(); }),
       releasesig::Keys({}).empty() ? "в сборке нет ключа подписи релизов" : "пакет не подписан"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateEnv env = Env(host);
    auto path = downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", c.a);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), c.want);
  }
  // Checked once after all the cases, so a connection made by any one of them fails the test.
  EXPECT_EQ(host.tls.Handshakes(), 0);
  EXPECT_TRUE(host.Requests().empty());
}

TEST_F(Download, SignedWithTheQAKeyAndPlainHTTPInQA) {
  const std::string content = packageBytes(10'000);
  PackageHost host(content);
  // A second key takes the place of the fixture's, so the signature that Artifact makes with key_
  // no longer counts here.
  TestKey qa;
  EnvGuard guard;
  guard.Set("KESTROVA_QA", "1");
  guard.Set("KESTROVA_QA_RELEASE_PUBKEY", qa.PublicBase64());
  guard.Set("KESTROVA_QA_ALLOW_HTTP", "1");
  UpdateEnv env = Env(host);
  launcherArtifactRecord a = Artifact(host, content);
  a.url = host.srv.url("/pkg");
  // Even with HTTP allowed by the environment, the url is refused as long as there is no
  // signature. The refusal names the url, not the absent signature.
  a.signature.clear();
  // Unsigned over plain HTTP: refused even in QA mode.
  auto path = downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", a);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "artifact url must be https: " + a.url);
  // Given in Base64 where Artifact uses hex, so both spellings must be understood.
  a.signature = Base64(qa.Sign(releasesig::Message("1.2.0", "linux", "appimage", a.sha256, a.size)), true, false);
  path = downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", a);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(Slurp(*path), content);
}

TEST_F(Download, HostileVersionStaysInsideTheFolder) {
  const std::string content = packageBytes(3000);
  PackageHost host(content);
  UpdateEnv env = Env(host);
  // Signed for the raw version string: cleaning applies to the file name and not to the signed
  // message.
  launcherArtifactRecord a = Artifact(host, content, "../../x");
  a.architecture = "../x86_64/..";
  auto path = downloadLauncherArtifact(Context::Background(), env, "../../x", "/../.AppImage", a);
  ASSERT_TRUE(path) << path.error().message();
  // Each slash turns into an underscore while the dots stay: "../../x" becomes ".._.._x" and the
  // suffix "/../.AppImage" becomes "_.._.AppImage". With no separator left, the result is a single
  // name inside the folder.
  EXPECT_EQ(*path, env.updateDir + "/KestrovaLauncher-.._.._x-linux-.._x86_64_.._.._.AppImage");
  // The same inputs name the same file, so a later run finds it.
  auto again = downloadLauncherArtifact(Context::Background(), env, "../../x", "/../.AppImage", a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  // The second call found the first one's file and asked the host for nothing.
  EXPECT_EQ(host.Requests().size(), 1u);
  const std::pair<const char*, const char*> names[] = {
      {"", "_"}, {".", "_"}, {"..", "_"}, {"1.2.0+b-1_x", "1.2.0+b-1_x"}, {"a/b\\c d\xc3\xa9", "a_b_c_d__"}};
  // An empty name or one of dots alone would mean the folder itself or its parent, so it becomes
  // an underscore. Replacement works byte by byte, which is why the two-byte UTF-8 letter at the
  // end yields two underscores.
  for (auto [in, want] : names) EXPECT_EQ(safeNameComponent(in), want) << in;
}

TEST_F(Download, RedirectsStayOnHTTPS) {
  const std::string content = packageBytes(3000);
  PackageHost host(content);
  UpdateEnv env = Env(host);
  launcherArtifactRecord a = Artifact(host, content);
  // The url is not part of the signed message, so the record remains valid and the refusal comes
  // from the redirect alone.
  a.url = host.tls.url("/to-http");
  auto path = downloadLauncherArtifact(Context::Background(), env, "1.2.0", ".AppImage", a);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message().find("redirect to non-https url refused: " + host.srv.url("/pkg")),
            std::string::npos)
      << path.error().message();
  EXPECT_EQ(host.srv.Hits("/pkg"), 0);

  // Nothing here creates the "bin" folder, so downloadFile has to make it before it can write.
  const std::string dest = dir_ / "bin/updater";
  auto st = downloadFile(Context::Background(), env, host.tls.url("/to-http"), dest);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("redirect to non-https url refused"), std::string::npos);
  st = downloadFile(Context::Background(), env, host.srv.url("/pkg"), dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download url must be https: " + host.srv.url("/pkg"));
  // Must be checked before the download below: requests over TLS end up in the same server and
  // would count as hits too.
  EXPECT_EQ(host.srv.Hits("/pkg"), 0);
  st = downloadFile(Context::Background(), env, host.tls.url("/pkg"), dest);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Slurp(dest), content);
  host.failStatus = 404;
  // The destination still holds the earlier good download, yet the status must be reported as an
  // error.
  st = downloadFile(Context::Background(), env, host.tls.url("/pkg"), dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download " + host.tls.url("/pkg") + ": status=404");
}

// The digest is compulsory, whereas a size of 0 counts as not given and is skipped. Blanks and
// letter case in the digest are ignored when comparing, but the error message quotes it as it was
// written, including the leading blank.
TEST(DownloadFiles, UpdaterCheck) {
  TempDir dir;
  // These are 23 bytes, the number expected in the size mismatch message.
  const std::string body = "#!/bin/sh\necho updater\n";
  const std::string path = dir.Write("updater", body);
  const std::string sum = Sha256Hex(body);
  struct Case {
    const char* name;
    updaterFileRecord rec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"size and digest", {.size = static_cast<std::int64_t>(body.size()), .sha256 = sum}, ""},
      {"upper-case digest, no size", {.sha256 = " " + strings::ASCIIToUpper(sum) + " "}, ""},
      {"size differs", {.size = 3, .sha256 = sum}, "updater size mismatch: got=23 want=3"},
      {"no digest", {.size = static_cast<std::int64_t>(body.size())}, "updater rejected: list is missing sha256"},
      {"nothing at all", {}, "updater rejected: list is missing sha256"},
      {"digest differs", {.sha256 = " " + std::string(64, 'a')},
       "updater sha256 mismatch: got=" + sum + " want= " + std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verifyDownloadedUpdater(path, c.rec);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // A file that cannot be read is a failure too, not a pass.
  EXPECT_FALSE(verifyDownloadedUpdater(dir / "missing", {.sha256 = sum}));
}

TEST(DownloadFiles, ArtifactCheckAndSuffixes) {
  TempDir dir;
  const std::string body = "package";
  const std::string path = dir.Write("p", body);
  const std::string empty = dir.Write("e", "");
  struct Case {
    std::string path;
    launcherArtifactRecord a;
    std::string want;
  };
  // The checks run in a fixed order: empty file, size, absent digest, digest. The empty file is
  // refused although its size and digest both match the record, because it is taken for a broken
  // transfer that is worth repeating. For a file with content, size 0 means the size is unknown.
  const std::vector<Case> cases = {
      {path, {.size = 7, .sha256 = Sha256Hex(body)}, ""},
      {path, {.size = 0, .sha256 = Sha256Hex(body)}, ""},
      {empty, {.size = 0, .sha256 = Sha256Hex("")}, "artifact is empty (0 bytes): загрузка оборвалась, повтор"},
      {path, {.size = 8, .sha256 = Sha256Hex(body)}, "artifact size mismatch: got=7 want=8"},
      {path, {.size = 7, .sha256 = "  "}, "artifact rejected: manifest is missing sha256"},
      {path, {.size = 7, .sha256 = "00"}, "artifact sha256 mismatch: got=" + Sha256Hex(body) + " want=00"},
  };
  for (const auto& c : cases) {
    auto st = verifyDownloadedLauncherArtifact(c.path, c.a);
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
  // Known kinds decide the suffix regardless of blanks and case. For others it comes from the last
  // path segment of the url, or of downloadUrl if url is empty: "K.Tar.GZ" gives ".GZ" with its
  // case kept, and "a.b/kestrova" gives ".bin" because the dot is in a folder name.
  const std::pair<launcherArtifactRecord, const char*> suffixes[] = {
      {{.kind = " AppImage"}, ".AppImage"}, {{.kind = "deb"}, ".deb"},         {{.kind = "RPM"}, ".rpm"},
      {{.kind = "standalone"}, ".run"},     {{.kind = "macos"}, ".zip"},       {{.kind = "payload"}, ".zip"},
      {{.kind = "setup"}, ".exe"},          {{.kind = "nsis"}, ".exe"},
      {{.kind = "tarball", .url = "https://h/a.b/K.Tar.GZ"}, ".GZ"},
      {{.kind = "x", .downloadUrl = "https://h/a.b/kestrova"}, ".bin"},
  };
  for (const auto& [a, want] : suffixes) EXPECT_EQ(artifactDownloadSuffix(a), want) << a.kind;
}

TEST(DownloadFiles, NamedExecutableFromAZipMadeByPython) {
  TempDir dir;
  const std::string zip = dir / "u.zip";
  // The doubled backslashes leave "\n" in the command for Python to turn into newlines. The
  // archive holds a decoy file, a directory entry and the wanted program in capitals inside a
  // folder.
  kx::testing::ShellOutput("python3 -c \"import zipfile; z = zipfile.ZipFile('" + zip +
                           "', 'w', zipfile.ZIP_DEFLATED); z.writestr('README', 'x'); z.writestr('bin/', ''); "
                           "z.writestr('bin/UPDATER', '#!/bin/sh\\necho hi\\n' * 100); z.close()\"");
  const std::string dest = dir / "out/updater";
  ASSERT_TRUE(MkdirAll(dir / "out"));
  ASSERT_TRUE(WriteFile(dest + ".sha256", "stale"));
  // Names are compared by the last part of the entry's path and without regard to case, so
  // "updater" finds "bin/UPDATER".
  auto st = extractNamedExecutableFromZip(zip, {"kestrova-updater", "updater"}, dest);
  ASSERT_TRUE(st) << st.error().message();
  std::string want;
  for (int i = 0; i < 100; ++i) want += "#!/bin/sh\necho hi\n";
  EXPECT_EQ(Slurp(dest), want);
  struct stat s{};
  ASSERT_EQ(::stat(dest.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  EXPECT_TRUE(isExecutableFile(dest));
  // Directories normally carry execute bits as well, so the mode alone cannot decide.
  EXPECT_FALSE(isExecutableFile(dir / "out"));
  EXPECT_FALSE(kx::FileExists(dest + ".extract").value());
  EXPECT_FALSE(kx::FileExists(dest + ".sha256").value()) << "replaceFile drops the old digest";
  // "bin" exists in the archive only as a directory entry, which must not pass for an executable.
  st = extractNamedExecutableFromZip(zip, {"bin", "install"}, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "executable not found in zip (searched: bin, install)");
  auto exeDir = executableDir();
  ASSERT_TRUE(exeDir);
  // The running test binary is itself the known executable in that folder, so the test depends on
  // its being named test_update.
  EXPECT_TRUE(isExecutableFile(*exeDir + "/test_update"));
}

}  // namespace
}  // namespace kx::launcher::testing
