// The live console against a fake panel daemon (npm ws) behind the fake
// API's "console" reply: the daemon's events, renewal, refusals, dials
// through the proxy and straight to the node, the backoff, and the page
// methods' own checks.
#include <gtest/gtest.h>

#include <thread>

#include "backend/server/hosting/fixture.h"
#include "backend/server/hosting/service.h"
#include "backend/velkapi/hosting/hosting_fake.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"

namespace kx::server::hosting {
namespace {

using namespace std::chrono_literals;
using namespace kx::strings;

// Success turns into a text of its own, so a call that should have failed shows up as a plain
// mismatch and error() is never asked of a good status.
std::string errText(const kx::Status& st) { return st ? "(ok)" : st.error().message(); }

// A daemon frame as the daemon writes it: event first.
std::string frame(const std::string& event, const std::vector<std::string>& args) {
  // The values are dumped as JSON strings, so quotes inside an argument, as in the stats object,
  // are escaped. An empty args leaves the key out, while {""} writes "args":[""]; the daemon's
  // requests use the second form.
  std::string f = R"({"event":)" + json::Value(event).dump();
  if (!args.empty()) f += R"(,"args":)" + json::Value(args).dump();
  return f + "}";
}

class HostingConsole : public kx::testing::HostingFixture {
 protected:
  // The service is ended before the base fixture takes down what it talks to, so no session is
  // left dialling or emitting during the teardown.
  void TearDown() override {
    svc.reset();
    HostingFixture::TearDown();
  }
  // Reads the clock member at this moment, so a test that wants its own clock sets it before
  // calling Start. Without one, the null pointer is passed on.
  void Start(Timings t = quick()) {
    ServiceOptions o;
    o.emit = events.Emitter();
    o.timings = t;
    o.clock = clock;
    svc = std::make_unique<Service>(o);
    svc->Startup(Context::Background());
  }
  // Shortens just the pauses between dials, so the tests that lose a connection reconnect quickly;
  // the other timings keep their defaults.
  static Timings quick() {
    Timings t;
    t.backoffFirst = 10ms;
    t.backoffCap = 150ms;
    return t;
  }
  // Frames the daemon received, in order.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    for (auto& e : fake.Entries("frame")) out.push_back(e["data"]);
    return out;
  }
  // Polls the fake's log until pred holds (20 s at most).
  bool WaitLog(const std::function<bool()>& pred) const {
    for (auto end = SteadyClock::now() + 20s; SteadyClock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitReceived(const std::string& f) const {
    // The log keeps each frame with the line feed that ends it, so the line feed is added here and
    // callers pass the bare frame.
    return WaitLog([&] {
      auto r = Received();
      return std::find(r.begin(), r.end(), f + "\n") != r.end();
    });
  }

  const Clock* clock = nullptr;
  std::unique_ptr<Service> svc;
};

TEST_F(HostingConsole, DaemonEventsBecomePageEvents) {
  struct Case {
    std::string name;
    json::Value control;
    std::vector<std::string> push;
    bool binary;
    std::vector<std::pair<std::string, std::string>> expect;  // console events after "connected"
  };
  // Frames with an unknown event, text that is not JSON and an event that is not a string must
  // pass without a trace: nothing stands between "error" and the last "line". That last frame has
  // no args and still gives a line with empty data. The word ORIGIN is replaced in the loop.
  const std::vector<Case> cases = {
      {"every event type",
       json::Value::object(),
       {frame("console output", {"[12:00] Done"}), frame("install output", {"step 1"}), frame("install started", {}),
        frame("install completed", {}), frame("status", {"running"}), frame("stats", {R"({"cpu_absolute":3.5})"}),
        frame("daemon error", {"disk full"}), frame("unheard of", {"x"}), "not json", R"({"event":5})",
        frame("console output", {})},
       false,
       {{"line", "[12:00] Done"},
        {"install", "step 1"},
        {"install", "— установка началась —"},
        {"install", "— установка завершена —"},
        {"status", "running"},
        {"stats", R"({"cpu_absolute":3.5})"},
        {"error", "disk full"},
        {"line", ""}}},
      {"binary frames", json::Value::object(), {frame("console output", {"bin"}), frame("status", {"offline"})}, true,
       {{"line", "bin"}, {"status", "offline"}}},
      {"through the node when the proxy is refused", {{"proxy", "refuse"}, {"expectOrigin", "ORIGIN"}},
       {frame("console output", {"direct"})}, false, {{"line", "direct"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves all the cases, so the switches a case may have changed are put back before
    // its own are applied.
    fake.Control({{"proxy", "ok"}, {"node", "ok"}, {"expectOrigin", ""}});
    json::Value control = c.control;
    // The expected origin is the fake's own address, known only while the test runs, so the table
    // holds a placeholder.
    if (control.contains("expectOrigin")) control["expectOrigin"] = fake.url();
    fake.Control(control);
    Start();
    // The event list is not cleared between cases; events below this index belong to earlier ones
    // and are skipped by the waits and the loop.
    const size_t before = events.Count("hosting:console");
    ASSERT_TRUE(svc->ConsoleOpen(" u1 "));
    ASSERT_TRUE(events.WaitConsole("connected", "", before));
    // This is the last of the three frames a new connection sends, so once it has arrived the
    // opening exchange is over and the pushes cannot mix with it.
    ASSERT_TRUE(WaitReceived(frame("send stats", {""})));
    ASSERT_GT(fake.Push(c.push, c.binary), 0);
    // The events come in the order of the frames, so when the last expected one is there, the ones
    // before it have been handled and the list can be compared exactly.
    ASSERT_TRUE(events.WaitConsole(c.expect.back().first, c.expect.back().second, before));
    std::vector<std::pair<std::string, std::string>> got;
    bool seen = false;
    auto all = events.Of("hosting:console");
    for (size_t i = before; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["uuid"], "u1");
      // Tested before seen is set, so "connected" itself stays out of the comparison.
      if (seen) got.emplace_back(all[i]["type"], all[i]["data"]);
      if (all[i]["type"] == "connected") seen = true;
    }
    EXPECT_EQ(got, c.expect);
    svc->ConsoleClose("u1");
    ASSERT_TRUE(events.WaitConsole("closed", "", before));
    svc.reset();
  }
  // What the daemon heard: the token, then the two requests, one JSON
  // frame and a line feed each.
  auto r = Received();
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[0], R"({"event":"auth","args":["tok-1"]})" "\n");
  EXPECT_EQ(r[1], R"({"event":"send logs","args":[""]})" "\n");
  EXPECT_EQ(r[2], R"({"event":"send stats","args":[""]})" "\n");
  auto dials = fake.Entries("dial");
  // The first two cases dial the proxy once each; the third is refused there and goes on to the
  // node, which makes 1 + 1 + 2 = 4.
  ASSERT_GE(dials.size(), 4u);
  EXPECT_EQ(dials[0]["via"], "proxy");
  EXPECT_EQ(dials[0]["path"], "/api/hosting/servers/u1/console-ws");
  EXPECT_EQ(dials[0]["authorization"], "Bearer L1");
  EXPECT_EQ(dials[0]["extensions"], "") << "no compression is offered";
  EXPECT_EQ(dials.back()["via"], "node");
  EXPECT_EQ(dials.back()["origin"], fake.url());
  EXPECT_EQ(dials.back()["path"], "/node/ws/u1");
}

TEST_F(HostingConsole, RenewalAndRefusalsEndOnlyTheConnection) {
  Timings silent = quick();
  // The daemon sends nothing by itself in this case, so after 300 ms of silence the connection has
  // to count as lost.
  silent.consoleSilence = 300ms;
  struct Case {
    std::string name;
    json::Value control;
    std::string push;  // "" pushes nothing
    Timings timings;
    std::string disconnected;  // the text, or the prefix when it ends with "…"
    std::string authAgain;     // an auth frame the daemon must hear, if any
  };
  // An expiring token and an expired one differ only when the renewal fails: the first leaves the
  // connection up, the second ends it. When the renewal works, the new token goes out as a second
  // auth frame on the same connection, here with tok-2.
  const std::vector<Case> cases = {
      {"token expiring, renewed", json::Value::object(), frame("token expiring", {}), quick(), "",
       R"({"event":"auth","args":["tok-2"]})"},
      {"token expired, renewed", json::Value::object(), frame("token expired", {}), quick(), "",
       R"({"event":"auth","args":["tok-2"]})"},
      {"token expiring, renewal refused: the connection stays", {{"renewStatus", 500}},
       frame("token expiring", {}), quick(), "", ""},
      {"token expired, renewal refused", {{"renewStatus", 500}}, frame("token expired", {}), quick(),
       "токен консоли истёк", ""},
      {"jwt error", json::Value::object(), frame("jwt error", {"signature is invalid"}), quick(),
       "нода отклонила токен: signature is invalid", ""},
      {"silence", json::Value::object(), "", silent, "…", ""},
      {"both refused", {{"proxy", "refuse"}, {"node", "refuse"}}, "", quick(),
       "консоль недоступна (прокси: websocket: bad handshake; нода: websocket: bad handshake)", ""},
      {"no console address", {{"consoleEmpty", true}}, "", quick(), "velkapi не выдал адрес консоли", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake per case starts with an empty log and default switches, so an auth frame from an
    // earlier case cannot satisfy the wait below.
    kx::testing::HostingFake own;
    ASSERT_GT(own.port(), 0);
    SelectEndpoint(own.url());
    own.Control(c.control);
    Start(c.timings);
    ASSERT_TRUE(svc->ConsoleOpen("u1"));
    // In these two cases no connection comes about, so waiting for "connected" would just run into
    // its timeout.
    const bool refused = c.control.value("node", "") == "refuse" || c.control.contains("consoleEmpty");
    if (!refused) {
      ASSERT_TRUE(events.WaitConsole("connected"));
    }
    if (!c.push.empty()) {
      ASSERT_GT(own.Push({c.push}), 0);
    }
    if (!c.authAgain.empty()) {
      ASSERT_TRUE(WaitLog([&] {
        for (auto& e : own.Entries("frame"))
          if (e["data"] == c.authAgain + "\n") return true;
        return false;
      }));
    }
    if (c.disconnected.empty()) {
      // The connection goes on: the next line still arrives.
      ASSERT_GT(own.Push({frame("console output", {"still here"})}), 0);
      ASSERT_TRUE(events.WaitConsole("line", "still here"));
      EXPECT_EQ(events.Count("hosting:console") > 0, true);
      for (auto& e : events.Of("hosting:console")) EXPECT_NE(e["type"], "disconnected");
    } else {
      ASSERT_TRUE(events.WaitConsole("disconnected"));
      std::string text;
      // The session keeps dialling and may report further disconnections meanwhile, so the first
      // one is the one that tells the reason.
      for (auto& e : events.Of("hosting:console"))
        if (e["type"] == "disconnected") {
          text = e["data"];
          break;
        }
      if (c.disconnected == "…") {
        EXPECT_NE(text.find("timeout"), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, c.disconnected);
      }
      // The session dials again (unless the access it needs is refused).
      if (!refused && !c.control.contains("renewStatus")) {
        // Counting starts at index 1 to pass over the first "connected", which is event 0 of the
        // cleared list, so a second one is required. With renewStatus set the access request is
        // expected to stay refused, so that case is left out.
        EXPECT_TRUE(events.WaitConsole("connected", "", 1)) << "the session dials again";
      }
    }
    // The service ends before the list is cleared; the other way round, a late event of the old
    // session could land in the next case's list.
    svc.reset();
    events.Clear();
  }
}

TEST_F(HostingConsole, SignedOutTheAccessRequestFailsFirstAndNoProxyIsTried) {
  ASSERT_TRUE(velkapi::auth::Session{}.SaveSplit());
  ASSERT_TRUE(velkapi::auth::Session{}.Save());
  // The same request made directly supplies the expected error text, so the test does not depend
  // on its wording.
  auto direct = velkapi::hosting::Console(Context::Background(), "u1");
  ASSERT_FALSE(direct);
  Start();
  ASSERT_TRUE(svc->ConsoleOpen("u1"));
  ASSERT_TRUE(events.WaitConsole("disconnected", direct.error().message()));
  // The session is open and between attempts, so the answer differs from the one for a console
  // that was not opened at all.
  EXPECT_EQ(errText(svc->ConsoleSend("u1", "list")), "нет соединения с нодой");
  svc->ConsoleClose("u1");
  ASSERT_TRUE(events.WaitConsole("closed"));
  EXPECT_TRUE(fake.Entries("dial").empty());
}

TEST_F(HostingConsole, BackoffGrowsForTheLifeOfTheSession) {
  kx::testing::RecordingClock rec;
  // Set before Start, which copies the pointer into the service's options.
  clock = &rec;
  fake.Control({{"proxy", "refuse"}, {"node", "refuse"}});
  Timings t;  // the process's own pauses, recorded rather than waited
  Start(t);
  // Installed before the console opens, so the first pause is already seen. The session would
  // retry without end; closing it during the seventh pause gives the list below a fixed length.
  rec.OnSleep([&] {
    if (rec.Sleeps().size() == 7) svc->ConsoleClose("u1");
  });
  ASSERT_TRUE(svc->ConsoleOpen("u1"));
  ASSERT_TRUE(events.WaitConsole("closed"));
  // The pause doubles from 1 s and stops growing at 16 s. Waited for real, the seven would take 1
  // + 2 + 4 + 8 + 16 + 16 + 16 = 63 s.
  std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 16s, 16s};
  EXPECT_EQ(rec.Sleeps(), want);
  size_t disconnected = 0;
  for (auto& e : events.Of("hosting:console"))
    if (e["type"] == "disconnected") {
      ++disconnected;
      EXPECT_TRUE(HasPrefix(std::string(e["data"]), "консоль недоступна (прокси: ")) << e["data"];
    }
  // A failed attempt reports its disconnection before it pauses, so seven pauses mean seven
  // reports, and the close during the last one adds no eighth.
  EXPECT_EQ(disconnected, 7u);
  EXPECT_EQ(events.Of("hosting:console").back()["type"], "closed");
}

TEST_F(HostingConsole, PageMethods) {
  Start();
  EXPECT_EQ(errText(svc->ConsoleOpen("   ")), "пустой uuid сервера");
  EXPECT_EQ(errText(svc->ConsoleSend("u1", "list")), "консоль не открыта");
  EXPECT_TRUE(svc->ConsoleSend("u1", "   ")) << "a blank command sends nothing, open or not";
  // Closing a console that was not opened does nothing and emits no "closed"; the count of exactly
  // one further down would otherwise be off.
  svc->ConsoleClose("nobody");

  ASSERT_TRUE(svc->ConsoleOpen("u1"));
  ASSERT_TRUE(events.WaitConsole("connected"));
  // After trimming this is the same server, so the open session is replaced and not joined by a
  // second one.
  ASSERT_TRUE(svc->ConsoleOpen(" u1 "));
  ASSERT_TRUE(events.WaitFor("hosting:console", [](const std::vector<json::Value>& of) {
    int connected = 0, closed = 0;
    for (auto& e : of) {
      connected += e["type"] == "connected";
      closed += e["type"] == "closed";
    }
    return connected == 2 && closed == 1;
  })) << "the first session ends, the second connects";
  ASSERT_TRUE(svc->ConsoleSend(" u1 ", "  say hello  "));
  ASSERT_TRUE(WaitReceived(frame("send command", {"say hello"})));
  EXPECT_TRUE(svc->ConsoleSend("u1", " \t "));
  svc->ConsoleClose(" u1 ");
  ASSERT_TRUE(events.WaitFor("hosting:console", [](const std::vector<json::Value>& of) {
    // One "closed" comes from the replaced session and one from this close.
    return std::count_if(of.begin(), of.end(), [](auto& e) { return e["type"] == "closed"; }) == 2;
  }));
  EXPECT_EQ(errText(svc->ConsoleSend("u1", "list")), "консоль не открыта");
  size_t commands = 0;
  // Matched without the arguments, so a frame sent for one of the blank commands would be counted
  // as well; just "say hello" may have gone out.
  for (auto& f : Received()) commands += HasPrefix(f, R"({"event":"send command")");
  EXPECT_EQ(commands, 1u);
}

}  // namespace
}  // namespace kx::server::hosting
