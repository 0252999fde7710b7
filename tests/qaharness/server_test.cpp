// The QA control server in process, with operations of the test's own:
// start and stop, the control file, the token guard, the envelope, health,
// metrics, quit and the event log read back over loopback HTTP.
#include "internal/app/qaharness/server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/goformat.h"
#include "platform/net/net.h"
#include "internal/app/qaharness/events.h"
#include "platform/webview/eventbus.h"
#include "qaharness/qa_client.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kx::app::qaharness {
namespace {

using namespace std::chrono_literals;
using testing::QAClient;
using testing::QAReply;
using kx::testing::Slurp;
using kx::testing::TempDir;

// The letters are lower case, so an upper-cased copy can show that the token's value is compared
// exactly, while the header's name is not.
constexpr const char* kToken = "s3cr3t-token";

// Polls every 2 ms until the condition holds or the limit passes. The condition is tested before
// the clock, so one that already holds succeeds even with a limit of zero.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gives each test its own folder and at most one running server. The server's state belongs to the
// process, so tests must not leave one running.
class QAServer : public ::testing::Test {
 protected:
  // Runs after each test, including those that have already stopped the server themselves, so Stop
  // has to accept being called again.
  void TearDown() override { Stop(); }

  // Starts the server with the shared token and control file, then makes the client. The order
  // matters because the port is known only once the server is listening.
  Status StartWith(Bindings b, std::function<std::map<std::string, json::Value>()> info = nullptr) {
    KX_CHECK(Start(Options{.Version = "9.9.9-qa", .ControlFile = control, .Token = kToken, .Info = std::move(info)}, b));
    client = QAClient(runningPort(), kToken);
    return Ok();
  }

  TempDir tmp;
  // The path goes through nested folders of the test's own temporary folder.
  std::string control = tmp / "ctl/sub/control.json";
  QAClient client;
};

// Starts over an older control file to show that it is replaced and not merged, and that stopping
// leaves the new one in place.
TEST_F(QAServer, WritesTheControlFileWholeAndLeavesItAfterStop) {
  (void)tmp.Write("ctl/sub/control.json", R"({"pid": 1, "port": 2, "version": "old", "started_at": "x", "extra": 1})");
  ASSERT_TRUE(StartWith({}));
  const std::string text = Slurp(control);
  auto info = json::Value::parse(text);
  EXPECT_EQ(info["pid"], ::getpid());
  EXPECT_EQ(info["port"], client.port());
  EXPECT_EQ(info["version"], "9.9.9-qa");
  // This key was only in the older file.
  EXPECT_FALSE(info.contains("extra"));
  // The brace, the line break and the two spaces take offsets 0 to 3, so the first key's quote
  // stands at 4.
  EXPECT_EQ(text.find("\"pid\""), 4u) << "indented by two spaces: " << text;
  EXPECT_LT(text.find("\"pid\""), text.find("\"port\""));
  EXPECT_LT(text.find("\"version\""), text.find("\"started_at\""));
  EXPECT_NE(text.back(), '\n');
  // The file is readable by other users, as the mode checked below shows, so the token must not
  // appear in it.
  EXPECT_EQ(text.find(kToken), std::string::npos);
  // No temporary file may remain beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(control + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(control.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((tmp / "ctl/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Stop();
  EXPECT_EQ(Slurp(control), text);
  // The client reports status 0 when it gets no HTTP reply at all, here because the port is
  // closed.
  EXPECT_EQ(client.Get("/health").status, 0) << "nothing listens after Stop";
}

// A refused start must have no side effects: it writes no file, registers no port and does not
// disturb a server already running.
TEST_F(QAServer, StartRefusesASecondServerBlankValuesAndAFolderItCannotMake) {
  ASSERT_TRUE(StartWith({}));
  const int port = runningPort();
  // The options are valid in themselves, so the only ground for refusal is the server already
  // running.
  auto second = Start(Options{.Version = "v", .ControlFile = tmp / "other.json", .Token = "t"}, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "qaharness: уже запущен");
  EXPECT_EQ(runningPort(), port);
  EXPECT_EQ(client.Get("/health").status, 200) << "the first keeps serving";
  EXPECT_FALSE(std::filesystem::exists(tmp / "other.json"));
  Stop();

  struct Case {
    std::string file, token, wantPrefix;
  };
  (void)tmp.Write("blocker", "a file where a folder should be");
  // A token or a path made of blanks counts as missing. The third path leads through an ordinary
  // file, so its folder cannot be made. That message ends with the system's own text, which is why
  // only prefixes are compared.
  const std::vector<Case> cases = {
      {tmp / "c.json", "  \t", "qaharness: нужны токен и путь control-файла"},
      {" ", "t", "qaharness: нужны токен и путь control-файла"},
      {tmp / "blocker/ctl/control.json", "t", "qaharness: control dir: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto st = Start(Options{.Version = "v", .ControlFile = c.file, .Token = c.token}, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.wantPrefix)) << st.error().message();
    EXPECT_EQ(runningPort(), 0) << "nothing registered";
    EXPECT_FALSE(std::filesystem::exists(tmp / "c.json"));
  }
  // A start after those failures works.
  EXPECT_TRUE(StartWith({}));
}

// Sends each header variant to each path and expects 401 with the same body for every wrong one,
// whatever the path would have answered.
TEST_F(QAServer, TheTokenGuardsEveryPathWhateverTheHeaderNameCase) {
  // The operations run on the server's threads while the test waits for its reply, so the counter
  // is atomic.
  std::atomic<int> calls{0};
  Bindings b;
  b.AuthStatus = [&] {
    ++calls;
    return Outcome{};
  };
  b.Quit = [&] { ++calls; };
  ASSERT_TRUE(StartWith(b));
  // A status of 0 stands for any answer but 401, since the paths answer differently once the token
  // is accepted.
  struct Probe {
    std::string header;
    std::optional<std::string> token;
    int status;
  };
  // The wrong tokens include one of the right length, one a character too long, one a character
  // too short, an empty one and one that differs only in case. The last two probes change only the
  // spelling of the header's name and must pass.
  const std::vector<Probe> probes = {
      {"", std::nullopt, 401},
      {"X-QA-Token", "wrong-token!", 401},
      {"X-QA-Token", std::string(kToken) + "x", 401},
      {"X-QA-Token", std::string(kToken).substr(1), 401},
      {"X-QA-Token", "", 401},
      {"x-qa-token", "S3CR3T-TOKEN", 401},
      {"x-qa-token", kToken, 0},
      {"X-QA-TOKEN", kToken, 0},
  };
  // An unknown path and a method the path does not take are included. They too must answer 401, so
  // the token is checked before the route.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"GET", "/health"}, {"GET", "/nothing"}, {"POST", "/quit"}, {"GET", "/auth/status"}, {"DELETE", "/events"}};
  for (const auto& p : probes) {
    for (const auto& [method, path] : paths) {
      // With the right token this would run the quit operation, which also raises the counter and
      // would spoil the total below.
      if (p.status == 0 && path == "/quit") continue;
      SCOPED_TRACE(p.header + "=" + p.token.value_or("<none>") + " " + method + " " + path);
      QAReply r = client.Do(method, path, "", p.header, p.token);
      if (p.status == 401) {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "{\"error\":\"bad qa token\",\"ok\":false}\n");
        EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
      } else {
        EXPECT_NE(r.status, 401);
      }
    }
  }
  // Eight variants over five paths make many requests, but only the two accepted ones reach
  // /auth/status, once each.
  EXPECT_EQ(calls.load(), 2) << "only the two right tokens reached /auth/status";
}

// Follows results, errors and both together from a binding to the reply: the status code, the
// order of keys, the escaping and the refusals that never reach a binding.
TEST_F(QAServer, OperationsAnswerWithTheEnvelope) {
  std::atomic<bool> loginCalled{false};
  std::string seenOp, seenBody;
  size_t bigBody = 0;
  Bindings b;
  b.Login = [&](const std::string& e, const std::string& p) {
    loginCalled = true;
    return Outcome::Of(json::Value{{"email", e}, {"password", p}});
  };
  // Returns a result and an error together. Its keys are out of alphabetical order on purpose, to
  // show that the server passes a raw result on without sorting it.
  b.Profile = [] { return Outcome{json::Raw{R"({"z":1,"a":"<b>&"})"}, Error("profile failed")}; };
  // The error carries its own status, and the reply uses 409 in place of the 500 given for plain
  // errors.
  b.GetSettings = [] { return Outcome::Err(httpError(409, Error("conflict"))); };
  b.UpdateSettings = [&](std::string_view body) {
    bigBody = body.size();
    return Outcome::Of(body.size());
  };
  b.Msg = [&](std::string_view op, std::string_view body) {
    seenOp = op;
    seenBody = body;
    if (op != "read") return Outcome::Err(Error("unknown: " + std::string(op)));
    return Outcome{json::Raw{R"({"read":true})"}, std::nullopt};
  };
  ASSERT_TRUE(StartWith(b));

  auto login = client.Post("/auth/login", R"({"email":"a@b","password":"pw","more":1})");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.json()["ok"], true);
  // The extra key "more" in the body is ignored and does not cause an error.
  EXPECT_EQ(login.json()["result"], (json::Value{{"email", "a@b"}, {"password", "pw"}}));
  EXPECT_TRUE(login.body.starts_with("{\"duration_ms\":")) << login.body;
  EXPECT_TRUE(login.body.ends_with("}\n"));
  // Cleared after the good login, so that the flag can show whether any of the bad bodies gets
  // through.
  loginCalled = false;
  // An empty body, an array, a number where text belongs and a body cut short each give 400 before
  // the operation runs.
  for (std::string bad : {"", "[1]", R"({"email":5})", "{"}) {
    SCOPED_TRACE(bad);
    auto r = client.Post("/auth/login", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["ok"], false);
    EXPECT_TRUE(r.json()["result"].is_null());
    EXPECT_TRUE(r.json().contains("duration_ms"));
    EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
  }
  EXPECT_FALSE(loginCalled);

  auto both = client.Get("/profile");
  EXPECT_EQ(both.status, 500);
  // The comparison starts at the error key because the duration before it changes from run to run.
  EXPECT_EQ(both.body.substr(both.body.find(",\"error\"")),
            ",\"error\":\"profile failed\",\"ok\":false,\"result\":{\"z\":1,\"a\":\"\\u003cb\\u003e\\u0026\"}}\n")
      << "own keys in byte order, the result's keys as it wrote them";
  EXPECT_EQ(client.Get("/settings").status, 409);

  // An operation that was not bound answers 501 with the short reply, which has no duration
  // because nothing ran.
  auto absent = client.Get("/modpacks");
  EXPECT_EQ(absent.status, 501);
  EXPECT_EQ(absent.body, "{\"error\":\"binding not available\",\"ok\":false}\n");
  auto noQuit = client.Post("/quit");
  EXPECT_EQ(noQuit.status, 501);
  EXPECT_EQ(noQuit.body, "{\"error\":\"quit not available\",\"ok\":false}\n");

  auto read = client.Post("/msg/read", R"({"x":1})");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(seenOp, "read");
  EXPECT_EQ(seenBody, R"({"x":1})");
  // The operation's name is decoded from the path, so the binding sees "<x>". Its error message
  // then has the angle brackets escaped in the JSON reply.
  auto escaped = client.Post("/msg/%3Cx%3E");
  EXPECT_EQ(escaped.status, 500);
  EXPECT_NE(escaped.body.find("unknown: \\u003cx\\u003e"), std::string::npos) << escaped.body;
  // The name must be exactly one path segment. An empty one and one with a further slash are both
  // not found.
  EXPECT_EQ(client.Post("/msg/").status, 404);
  EXPECT_EQ(client.Post("/msg/a/b").status, 404);
  auto wrongMethod = client.Get("/msg/read");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header.Get("Allow"), "POST");
  // HEAD is accepted where GET is and returns the status without a body.
  auto head = client.Do("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // A body over the limit is refused whole, never handed on cut.
  EXPECT_EQ(client.Do("PUT", "/settings", std::string(kMaxBody + 4096, ' ')).status, 413);
  // The size is still 0, so the operation did not run even on a shortened copy of the body.
  EXPECT_EQ(bigBody, 0u);
  // A body of exactly the limit is accepted and arrives complete, so the limit itself is allowed.
  EXPECT_EQ(client.Do("PUT", "/settings", std::string(kMaxBody, ' ')).json()["result"], kMaxBody);
  EXPECT_EQ(bigBody, kMaxBody);
}

// The caller must receive its answer before the process starts to close, so the quit operation
// runs after a delay.
TEST_F(QAServer, QuitAnswersFirstAndQuitsAMomentLater) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> quitAt;
  Bindings b;
  b.Quit = [&] {
    std::lock_guard lk(mu);
    quitAt = std::chrono::steady_clock::now();
    cv.notify_all();
  };
  ASSERT_TRUE(StartWith(b));
  auto r = client.Post("/quit", "ignored");
  // Taken once the reply is in hand, which is later than the moment it was sent. The gap measured
  // below is therefore no longer than the real delay.
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::unique_lock lk(mu);
  // Checked with the mutex held, so the operation cannot set the time between this look and the
  // wait that follows.
  EXPECT_FALSE(quitAt) << "quit ran before the reply arrived";
  // The wait releases the mutex while it sleeps. Without that, the operation could not store its
  // time.
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return quitAt.has_value(); }));
  EXPECT_GE(*quitAt - answered, 100ms);
}

// Checks the fields of both replies and how they relate to each other, since the actual values
// depend on the machine.
TEST_F(QAServer, HealthAndMetricsReportTheProcess) {
  int infoCalls = 0;
  // The function supplies a version of its own to clash with the one in the options, so the test
  // can show which of them is reported.
  ASSERT_TRUE(StartWith({}, [&] {
    ++infoCalls;
    return std::map<std::string, json::Value>{{"data_dir", "/d"}, {"version", "from-info"}, {"dev_mode", false}};
  }));
  auto h = client.Get("/health");
  ASSERT_EQ(h.status, 200);
  auto v = h.json();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Byte order of the reply's own keys, as written (not as parsed).
  std::vector<size_t> at;
  // Finds each key's place in the raw text. The places rise only if the body has the keys in the
  // same order as the parsed object gives them.
  for (const auto& k : keys) at.push_back(h.body.find("\"" + k + "\":"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << h.body;
  for (const char* k : {"ok", "pid", "platform", "arch", "started_at", "uptime_ms", "dom_ready", "dom_ready_ms",
                        "goroutines", "events_recorded", "data_dir", "dev_mode"})
    EXPECT_TRUE(v.contains(k)) << k;
  EXPECT_EQ(v["version"], "from-info") << "the information function wins";
  EXPECT_EQ(v["platform"], "linux");
  EXPECT_EQ(v["arch"], "amd64");
  EXPECT_EQ(v["pid"], ::getpid());
  EXPECT_EQ(v["dom_ready"], false);
  EXPECT_EQ(v["dom_ready_ms"], 0);
  EXPECT_GE(v["goroutines"].get<int>(), 2);
  EXPECT_EQ(infoCalls, 1);
  (void)client.Get("/health");
  // The function is asked again for each request, so health reports current values and not ones
  // kept from the start.
  EXPECT_EQ(infoCalls, 2);

  // Marked twice because a page may report itself ready more than once. Only the first report may
  // leave an event.
  MarkDomReady();
  MarkDomReady();
  v = client.Get("/health").json();
  EXPECT_EQ(v["dom_ready"], true);
  EXPECT_GE(v["dom_ready_ms"].get<std::int64_t>(), 0);
  // Both are whole milliseconds, one of Unix times, the other of a
  // duration: they may differ by one.
  EXPECT_LE(v["dom_ready_ms"].get<std::int64_t>(), v["uptime_ms"].get<std::int64_t>() + 1);
  auto evs = client.Get("/events").json()["events"];
  ASSERT_EQ(evs.size(), 1u) << "one dom_ready however often the page reports it";
  EXPECT_EQ(evs[0]["kind"], "dom_ready");
  EXPECT_TRUE(evs[0]["data"].contains("elapsed_ms"));
  EXPECT_EQ(v["events_recorded"], 1);

  auto m = client.Get("/metrics").json();
  EXPECT_EQ(m["ok"], true);
  EXPECT_GT(m["rss_bytes"].get<std::int64_t>(), 0);
  // The peak covers the whole life of the process, so it cannot be below the present size.
  EXPECT_GE(m["peak_rss_bytes"].get<std::int64_t>(), m["rss_bytes"].get<std::int64_t>());
  EXPECT_GT(m["heap_alloc"].get<std::uint64_t>(), 0u);
  // Only half of the allocated size is required, which leaves room for the two numbers being
  // counted differently.
  EXPECT_GE(m["heap_sys"].get<std::uint64_t>(), m["heap_alloc"].get<std::uint64_t>() / 2);
  for (const char* k : {"cpu_time_ms", "goroutines", "uptime_ms"}) EXPECT_TRUE(m.contains(k)) << k;
}

// Covers both ends of the log: which entries are dropped when it is full, and which ones a reader
// gets for a given number.
TEST_F(QAServer, TheRingKeepsTheNewest2000AndSinceSelectsAfterANumber) {
  // No server is running yet, so this entry must be dropped without using up a sequence number.
  Record("early", 1);
  ASSERT_TRUE(StartWith({}));
  // One entry more than the ring holds, so number 1 is pushed out and 2 to 2001 remain. Each
  // entry's data equals its number, which also shows that "early" took none.
  for (int i = 1; i <= 2001; ++i) Record("n", i);
  auto all = client.Get("/events?since=0").json()["events"];
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front()["seq"], 2);
  EXPECT_EQ(all.front()["data"], 2);
  EXPECT_EQ(all.back()["seq"], 2001);
  EXPECT_EQ(client.Get("/health").json()["events_recorded"], 2000);

  struct Case {
    std::string query;
    size_t count;
    int first;
  };
  // The number is exclusive: 1999 selects 2000 and 2001. Text that is not wholly a number counts
  // as 0 and selects everything kept. Numbers too large for the type are held at its limits, so a
  // huge one selects nothing and a huge negative one everything. The plus sign is sent as %2B
  // because a bare one in a query can be read as a space. Of repeated values the first counts.
  const std::vector<Case> cases = {
      {"", 2000, 2},
      {"?since=", 2000, 2},
      {"?since=-5", 2000, 2},
      {"?since=abc", 2000, 2},
      {"?since=12abc", 2000, 2},
      {"?since=1999", 2, 2000},
      {"?since=%2B1999", 2, 2000},
      {"?since=2001", 0, 0},
      {"?since=5000", 0, 0},
      {"?since=99999999999999999999", 0, 0},
      {"?since=-99999999999999999999", 2000, 2},
      {"?since=1999&since=0", 2, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = client.Get("/events" + c.query);
    EXPECT_EQ(r.status, 200);
    auto evs = r.json()["events"];
    // With nothing to return, the reply still holds an empty array and not null, so a reader can
    // loop over it without a special case.
    ASSERT_TRUE(evs.is_array()) << r.body;
    EXPECT_EQ(evs.size(), c.count);
    if (c.count) {
      EXPECT_EQ(evs[0]["seq"], c.first);
    }
    EXPECT_TRUE(r.body.starts_with("{\"events\":[")) << r.body.substr(0, 40);
    EXPECT_TRUE(r.body.ends_with("],\"ok\":true}\n"));
  }
  Stop();
  // Recorded between two servers, so it must not show up in the log of the next one.
  Record("late", 1);
  ASSERT_TRUE(StartWith({}));
  EXPECT_EQ(client.Get("/events").body, "{\"events\":[],\"ok\":true}\n") << "a new server starts a new log";
}

// Separates three forms of entry: with data, with data that is null, and without the data key.
TEST_F(QAServer, EntriesCarryTheirPayloadOrNullOrNone) {
  ASSERT_TRUE(StartWith({}));
  webview::EventBus bus;
  SubscribePageEvents(&bus, {"calls:state", "messenger:event"});
  // JSON has no way to write this number. The entry is kept and only its data is left out.
  Record("nan", json::Value(std::nan("")));
  // One infinite number deep inside is enough to lose the whole payload, not just that element.
  Record("nested", json::Value{{"a", json::Value::array({1.5, std::numeric_limits<double>::infinity()})}});
  Record("html", json::Value{{"t", "<a&b>"}});
  bus.Emit("calls:state", R"({"state":"ringing"})");
  // An event emitted without a payload is recorded with null data, unlike the two entries above
  // that have no data key.
  bus.Emit("messenger:event");
  bus.Emit("not:subscribed", "{}");
  // Events from the bus may arrive after Emit has returned, so the test waits for all five before
  // reading the log.
  ASSERT_TRUE(waitUntil([] { return eventCount() >= 5; }));
  auto r = client.Get("/events");
  auto evs = r.json()["events"];
  ASSERT_EQ(evs.size(), 5u) << r.body;
  // Entries are looked up by kind, because the order between the recorded and the emitted ones is
  // not relied on.
  std::map<std::string, json::Value> byKind;
  for (const auto& e : evs) byKind[e["kind"].get<std::string>()] = e;
  EXPECT_FALSE(byKind["nan"].contains("data"));
  EXPECT_FALSE(byKind["nested"].contains("data"));
  EXPECT_EQ(byKind["calls:state"]["data"], (json::Value{{"state", "ringing"}}));
  ASSERT_TRUE(byKind["messenger:event"].contains("data"));
  EXPECT_TRUE(byKind["messenger:event"]["data"].is_null());
  EXPECT_NE(r.body.find(R"("t":"\u003ca\u0026b\u003e")"), std::string::npos) << r.body;
  // The local time with up to nine fraction digits, and the keys in order.
  const std::string at = evs[0]["at"];
  // The shortest form, with whole seconds and a Z, has 20 characters. The fourth and tenth places
  // hold the dash after the year and the T before the time.
  EXPECT_TRUE(at.size() >= 20 && at[4] == '-' && at[10] == 'T') << at;
  EXPECT_LT(r.body.find("\"seq\""), r.body.find("\"at\""));
  EXPECT_LT(r.body.find("\"at\""), r.body.find("\"kind\""));

  // Listeners keep writing into the server they were made for; the next
  // server's log does not see them.
  Stop();
  ASSERT_TRUE(StartWith({}));
  // The subscriptions made for the first server are still on the bus, so these events do reach
  // their listeners. They must not be counted in the new log.
  bus.Emit("calls:state", "{}");
  bus.Emit("messenger:event", "{}");
  Record("after", 1);
  ASSERT_TRUE(waitUntil([] { return eventCount() >= 1; }));
  auto later = client.Get("/events").json()["events"];
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["kind"], "after");
  bus.Close();
}

// Raw HTTP on one connection: what comes back before the server closes
// it or the wait ends.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds wait = 10s) {
  auto c = net::Dial(Context::Background(), "tcp", Sprintf("127.0.0.1:%d", port));
  if (!c) return "dial: " + c.error().message();
  (void)(*c)->SetDeadline(SteadyClock::now() + wait);
  (void)(*c)->Write(request.data(), request.size());
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n) {
      // An ordinary close adds nothing, while any other error, such as the deadline passing, is
      // added in angle brackets. An empty string therefore means the server closed the connection
      // without an answer.
      if (!Is(n.error(), ErrEOF())) got += "<" + n.error().message() + ">";
      return got;
    }
    got.append(buf, *n);
  }
}

// Request limits: a body over the limit never reaches an operation, a
// header that does not parse is refused, the token is checked before a
// body is waited for, and a body that stalls ends its connection.
TEST_F(QAServer, RequestLimits) {
  std::atomic<int> calls{0};
  Bindings b;
  b.UpdateSettings = [&](std::string_view) {
    ++calls;
    return Outcome{};
  };
  // Starts the server directly because the fixture's helper does not set the body timeout, which
  // is shortened here to 300 ms.
  ASSERT_TRUE(Start(Options{.Version = "9.9.9-qa", .ControlFile = control, .Token = kToken, .BodyTimeout = 300ms}, b));
  const int port = runningPort();
  const std::string token = std::string("X-QA-Token: ") + kToken + "\r\n";

  // One byte over the limit is already too much. The earlier test shows that the limit itself
  // passes.
  QAReply big = QAClient(port, kToken).Do("PUT", "/settings", std::string(kMaxBody + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"request body over 1048576 bytes\",\"ok\":false}\n");

  const std::string negative = rawExchange(port, "PUT /settings HTTP/1.1\r\nHost: x\r\n" + token + "Content-Length: -1\r\n\r\n");
  EXPECT_TRUE(negative.starts_with("HTTP/1.1 400 ")) << negative;

  // Without the token, the answer comes while the announced body is
  // still to be sent.
  const std::string noToken = rawExchange(port, "PUT /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  EXPECT_TRUE(noToken.starts_with("HTTP/1.1 401 ")) << noToken;
  EXPECT_NE(noToken.find("bad qa token"), std::string::npos) << noToken;

  // With it, a body that stops half way is given up at the deadline.
  const auto t0 = SteadyClock::now();
  // The header announces 100 bytes but only 4 are sent, and the connection stays open. The server
  // has to give up by itself.
  const std::string stalled = rawExchange(port, "PUT /settings HTTP/1.1\r\nHost: x\r\n" + token + "Content-Length: 100\r\n\r\n{\"a\"");
  EXPECT_EQ(stalled, "") << "no answer, the connection closed";
  // Less than the 10 s that the exchange itself would wait, so the close came from the server's
  // deadline.
  EXPECT_LT(SteadyClock::now() - t0, 8s);
  EXPECT_EQ(calls.load(), 0);
}

// Tests the parser directly for cases that are awkward to send in a query, such as an absent value
// and the exact limits of the 64-bit range.
TEST(QAEvents, SinceParsing) {
  struct Case {
    std::optional<std::string> in;
    std::int64_t want;
  };
  // One sign is allowed, and blanks or trailing letters make the whole text count as 0. The
  // largest value is read as it stands, and one above it gives the same result because it is held
  // at the limit. The negative end works the same way.
  const std::vector<Case> cases = {
      {std::nullopt, 0}, {"", 0}, {"7", 7}, {"+7", 7}, {"-7", -7}, {"x", 0}, {"7x", 0}, {" 7", 0}, {"--7", 0},
      {"+", 0}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", INT64_MIN},
      {"123456789012345678901234567890", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parseSince(c.in), c.want) << c.in.value_or("<absent>");
}

}  // namespace
}  // namespace kx::app::qaharness
