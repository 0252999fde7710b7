// The named messenger and call operations and the adapters of the QA
// bindings, against a loopback fake of the maker's API and the real
// messenger, calls, settings and game-session services.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app_qa.h"
#include "backend/addons/connectivity/monitor.h"
#include "backend/server/auth/service.h"
#include "backend/server/calls/service.h"
#include "backend/server/launcherconfig/service.h"
#include "backend/server/messenger/service.h"
#include "backend/server/p2p/service.h"
#include "backend/server/system/service.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi_core/api_fixture.h"
#include "internal/app/qaharness/server.h"
#include "platform/net/tcp.h"
#include "qaharness/qa_client.h"
#include "support/log_capture.h"
#include "support/opening_forwarder.h"
#include "support/shared_ws_exit.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;

// Hashes the file with the command-line tool, so the expected digest does not come from the code
// under test. The tool prints the digest, a space and the name, and the text before the first
// space is kept. An empty string means the pipe did not open or nothing was printed. The path
// stands in single quotes for the shell, so it must not contain one itself.
std::string sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.substr(0, out.find(' '));
}

// Signs in and starts a real messenger service against the loopback fake before each test. The
// tests then build their bindings over msg and calls and check both the outcome returned and the
// requests the fake received.
class QAOps : public kx::testing::APIFixture {
 protected:
  // The base fixture is set up first, because everything below uses its environment, session
  // helpers and temporary folder.
  void SetUp() override {
    APIFixture::SetUp();
    // Every variable a test here changes exists before the messenger's
    // threads start: adding one while another thread reads the environment
    // can move the array under it, where changing a value does not. Empty
    // is unset to the harness.
    for (const char* name : {"KESTROVA_QA_CONTROL_FILE", "KESTROVA_QA_CONTROL_TOKEN", "KESTROVA_LAN_ANNOUNCE"})
      env.Set(name, "");
    // The session is stored before the messenger starts, so the service is signed in from its
    // first request. The p2p test later finds this login as the bearer token of its connect
    // request.
    StoreSession(SignedIn("L1"));
    server::messenger::ServiceOptions o;
    // The media folder lies under the test's own temporary folder. The download test walks the
    // same folder to find the cached file.
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.dataDir = [this]() -> Result<std::string> { return tmp / "data"; };
    o.uid = [] { return std::uint64_t{7}; };
    o.ws = &ws;
    o.monitor = &monitor;
    // The options are moved into the service, so o must not be used after this line. The service
    // gets plain pointers to ws and monitor, which stay owned by the fixture.
    msg = std::make_unique<server::messenger::Service>(std::move(o));
    msg->Startup(Context::Background());
  }
  // Requests of the messenger and calls the fake saw, as "METHOD
  // path?query body" (the service's own socket and profile requests left
  // out).
  std::vector<std::string> Seen() const {
    // Flattens each matching request into one string, so a test compares method, path, query and
    // body at once. A list call gives "GET /api/msg/conversations/0/messages?limit=50". The calls
    // prefix has no closing slash because starting a call posts to /api/calls itself.
    std::vector<std::string> out;
    for (const auto& r : srv.Requests())
      if (r.path.starts_with("/api/msg/") || r.path.starts_with("/api/calls")) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + (r.body.empty() ? "" : " " + r.body));
    return out;
  }
  // A missing result reads as "null", so a case table can name it like any other JSON text.
  static std::string text(const Outcome& o) { return o.result.empty() ? "null" : o.result.bytes; }
  static std::string err(const Outcome& o) { return o.error ? o.error->message() : ""; }
  // "*": any result (not null) or any error (not empty).
  static void expectOutcome(const Outcome& o, const std::string& result, const std::string& error) {
    // Result and error are checked independently, since one outcome may carry both. A refused
    // "read", for example, returns {"read":true} together with the refusal's message.
    if (result == "*") {
      EXPECT_NE(text(o), "null");
    } else {
      EXPECT_EQ(text(o), result);
    }
    if (error == "*") {
      EXPECT_NE(err(o), "");
    } else {
      EXPECT_EQ(err(o), error);
    }
  }

  // The monitor and ws are declared before msg because members are destroyed in reverse order. The
  // messenger, which holds pointers to both, is therefore gone before either of them.
  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  std::unique_ptr<server::messenger::Service> msg;
  server::calls::Service calls{"main", {}};
};

// Runs each operation by name with a JSON body and checks the single request it causes, or that it
// causes none.
TEST_F(QAOps, MessengerOperationsCallTheServiceWithTheirArguments) {
  // Conversation 0 is what "list" asks for when the body names no conversation, so that path needs
  // a reply of its own.
  srv.Reply("GET", "/api/msg/conversations/0/messages", 200, R"({"status":true,"messages":[]})");
  srv.Reply("GET", "/api/msg/conversations/7/messages", 200, R"({"status":true,"messages":[]})");
  srv.Reply("POST", "/api/msg/messages/3/reactions", 200, R"({"status":true,"reactions":[]})");
  // This refusal arrives with HTTP 200 and a false status. The matching case shows that its
  // message still becomes the operation's error.
  srv.Reply("POST", "/api/msg/conversations/9/read", 200, R"({"status":false,"message":"нет доступа"})");
  srv.Reply("POST", "/api/msg/conversations/4/read", 200, R"({"status":true})");
  srv.Reply("DELETE", "/api/msg/messages/5", 500, "boom");
  srv.Reply("GET", "/api/msg/conversations/4", 200, R"({"status":true,"conversation":{"id":4}})");
  qaMessengerBindings b(msg.get(), &calls);
  struct Case {
    std::string op, body;
    std::string request;  // what the fake saw; "" for nothing
    std::string result, error;
  };
  // The cases fix the defaults as well as the plain calls. An absent limit and a limit of 0 both
  // become 50, and "react" without "on" sends true. Operation names are case-sensitive, so "Read"
  // is unknown. A body that is an array, or that has a string for the limit, fails before any
  // request is sent.
  const std::vector<Case> cases = {
      {"list", "", "GET /api/msg/conversations/0/messages?limit=50", "*", ""},
      {"list", R"({"conversation_id":7,"limit":0})", "GET /api/msg/conversations/7/messages?limit=50", "*", ""},
      {"list", R"({"conversation_id":7,"limit":10,"after_seq":3})", "GET /api/msg/conversations/7/messages?after_seq=3&limit=10", "*", ""},
      {"react", R"({"message_id":3,"emoji":"x"})", R"(POST /api/msg/messages/3/reactions {"emoji":"x","on":true})", "*", ""},
      {"react", R"({"message_id":3,"emoji":"x","on":false})", R"(POST /api/msg/messages/3/reactions {"emoji":"x","on":false})", "*", ""},
      {"read", R"({"conversation_id":9,"seq":4})", R"(POST /api/msg/conversations/9/read {"seq":4})", R"({"read":true})", "нет доступа"},
      {"read", R"({"conversation_id":4,"seq":2})", R"(POST /api/msg/conversations/4/read {"seq":2})", R"({"read":true})", ""},
      {"delete", R"({"message_id":5})", "DELETE /api/msg/messages/5", R"({"deleted":true})", "*"},
      {"conversation", R"({"conversation_id":4})", "GET /api/msg/conversations/4", "*", ""},
      {"ready", "", "", R"({"ready":false})", ""},
      {"Read", R"({"conversation_id":4})", "", "null", "неизвестная операция мессенджера: Read"},
      {"read", "[1]", "", "null", "*"},
      {"list", R"({"limit":"ten"})", "", "null", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    // The fake's log grows through the whole loop, so each case is judged by what it adds. Exactly
    // one new entry is required, which also catches an operation that asks twice.
    const size_t before = Seen().size();
    Outcome o = b.msgOp(c.op, c.body);
    auto seen = Seen();
    if (c.request.empty()) {
      EXPECT_EQ(seen.size(), before) << "nothing called";
    } else {
      // This has to be an ASSERT, because back() on an empty list would be undefined.
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), c.request);
    }
    expectOutcome(o, c.result, c.error);
  }
}

// A 503 on sending must not surface as an error. The message is kept and reported as queued, and
// "outbox" then lists it under the client's own id.
TEST_F(QAOps, ASendHeldBackByTheNetworkIsQueuedAndListedInTheOutbox) {
  srv.Reply("POST", "/api/msg/conversations/5/messages", 503, "down");
  qaMessengerBindings b(msg.get(), &calls);
  // The outbox starts as an empty array rather than null, so the one entry found later comes from
  // this test's send.
  EXPECT_EQ(text(b.msgOp("outbox", "")), "[]");
  Outcome sent = b.msgOp("send", R"({"conversation_id":5,"client_message_id":"m1","body":"hi"})");
  EXPECT_EQ(err(sent), "");
  auto v = json::Value::parse(text(sent));
  EXPECT_EQ(v["queued"], true);
  EXPECT_EQ(v["outbox"]["client_message_id"], "m1");
  auto box = json::Value::parse(text(b.msgOp("outbox", "")));
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["client_message_id"], "m1");
  // The payload travels as a string that must itself hold JSON. The outer body here is valid and
  // only the inner text is broken, so the error comes from the check of the payload.
  Outcome bad = b.msgOp("send", R"({"conversation_id":5,"payload":"{not json"})");
  EXPECT_EQ(err(bad), "payload не JSON");
  EXPECT_EQ(text(bad), "null");
}

TEST_F(QAOps, DownloadFingerprintsWhatTheMediaRouteServes) {
  // The route names a type only for bytes that are one: a WebM's header.
  const std::string video = std::string("\x1a\x45\xdf\xa3", 4) + std::string(69996, 'v');
  // The file is 4 header bytes and 69996 filler bytes, 70000 in all. The preview below has 8
  // signature bytes and the 7 letters of "preview", which gives the 15 expected in the table.
  srv.Reply("GET", "/api/msg/attachments/42", 200, video, {{"Content-Type", {"video/webm"}}});
  srv.Reply("GET", "/api/msg/attachments/42/preview", 200, "\x89PNG\r\n\x1a\npreview", {{"Content-Type", {"image/png"}}});
  srv.Reply("GET", "/api/msg/attachments/7", 404, R"({"status":false,"error":"нет"})");
  qaMessengerBindings b(msg.get(), &calls);
  struct Case {
    std::string body, url, type;
    size_t size;
  };
  // Both cases use attachment 42, so the second also shows that the preview has its own address
  // and is not answered with the full file.
  for (const Case& c : {Case{R"({"attachment_id":42})", "/msgmedia/42", "video/webm", video.size()},
                        Case{R"({"attachment_id":42,"preview":true})", "/msgmedia/42/preview", "image/png", 15}}) {
    SCOPED_TRACE(c.url);
    Outcome o = b.msgOp("download", c.body);
    ASSERT_EQ(err(o), "");
    auto v = json::Value::parse(text(o));
    EXPECT_EQ(v["url"], c.url);
    EXPECT_EQ(v["size"], c.size);
    EXPECT_EQ(v["content_type"], c.type);
    // The fingerprint is the cached file's, as sha256sum reads it.
    std::vector<std::string> sums;
    // The cached file is looked up by size, not by name, so the test does not depend on how the
    // cache names its files. The sizes 70000 and 15 keep the two cases apart.
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp / "media"))
      if (e.is_regular_file() && e.file_size() == c.size) sums.push_back(sha256sum(e.path()));
    ASSERT_FALSE(sums.empty());
    // More than one file could have the right size, so the reported digest only has to be among
    // those found.
    EXPECT_NE(std::find(sums.begin(), sums.end(), v["sha256"].get<std::string>()), sums.end());
  }
  // The fake answers 404 for this attachment, and the operation then gives an error with no result
  // at all.
  Outcome missing = b.msgOp("download", R"({"attachment_id":7})");
  EXPECT_EQ(text(missing), "null");
  EXPECT_NE(err(missing), "");
}

// The calls counterpart of the messenger table. Operations that start or accept a call must send
// the service's capability record along in the request body.
TEST_F(QAOps, CallOperationsTakeTheCapabilityThenAskTheAPI) {
  srv.Reply("GET", "/api/calls/c1", 200, R"({"status":true,"call":{"id":"c1"}})");
  srv.Reply("GET", "/api/calls/c1/ice", 200, R"({"status":true,"ice_servers":[]})");
  srv.Reply("POST", "/api/calls", 200, R"({"status":true,"call":{"id":"c2"}})");
  srv.Reply("POST", "/api/calls/c1/accept", 200, R"({"status":true,"call":{"id":"c1"}})");
  srv.Reply("POST", "/api/calls/c1/leave", 500, "boom");
  srv.Reply("POST", "/api/calls/c1/decline", 200, R"({"status":true})");
  srv.Reply("GET", "/api/calls/history", 200, R"({"status":true,"calls":[]})");
  srv.Reply("GET", "/api/calls/active", 200, R"({"status":true})");
  qaMessengerBindings b(msg.get(), &calls);
  // The expected bodies are built from the service's own capability record, so the table stays
  // right if that record changes. What the cases test is that it is passed on unaltered and in the
  // expected place.
  const std::string cap = json::Marshal(calls.Capability());
  struct Case {
    std::string op, body, request, result, error;
  };
  // A call id made of blanks counts as missing and is refused before any request. A "before" of -1
  // is left out of the query, while 9 is sent. "leave" reports {"left":true} even when the API
  // answers 500, with the failure beside it as the error. "capability" is answered locally.
  const std::vector<Case> cases = {
      {"get", R"({"call_id":"c1"})", "GET /api/calls/c1", "*", ""},
      {"ice", R"({"call_id":"c1"})", "GET /api/calls/c1/ice", "*", ""},
      {"start", R"({"user_id":5})", R"(POST /api/calls {"user_id":5,"video":false,"capability":)" + cap + "}", "*", ""},
      {"start", R"({"conversation_id":3,"video":true})",
       R"(POST /api/calls {"conversation_id":3,"video":true,"capability":)" + cap + "}", "*", ""},
      {"accept", R"({"call_id":"c1","video":true})",
       R"(POST /api/calls/c1/accept {"end_current":false,"capability":)" + cap + R"(,"video":true})", "*", ""},
      {"accept", R"({"call_id":"  "})", "", "null", "call_id required"},
      {"leave", R"({"call_id":"c1","reason":"bye"})", R"(POST /api/calls/c1/leave {"reason":"bye"})", R"({"left":true})", "*"},
      {"decline", R"({"call_id":"c1"})", "POST /api/calls/c1/decline", R"({"declined":true})", ""},
      {"history", "", "GET /api/calls/history", "*", ""},
      {"history", R"({"conversation_id":3,"before":-1})", "GET /api/calls/history?conversation_id=3", "*", ""},
      {"history", R"({"before":9})", "GET /api/calls/history?before=9", "*", ""},
      {"active", "", "GET /api/calls/active", "*", ""},
      {"capability", "", "", cap, ""},
      {"Get", "", "", "null", "неизвестная операция звонков: Get"},
      {"get", "{", "", "null", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    // As in the messenger test, only requests added by this case count, because the log is never
    // cleared.
    const size_t before = Seen().size();
    Outcome o = b.callsOp(c.op, c.body);
    auto seen = Seen();
    if (c.request.empty()) {
      EXPECT_EQ(seen.size(), before) << "no request";
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), c.request);
    }
    expectOutcome(o, c.result, c.error);
  }
}

// Uses an endpoint that never replies to show that the bindings' own time limit ends the request.
TEST_F(QAOps, ACallRequestThatHangsEndsAtTheLimit) {
  srv.Hang("GET", "/api/calls/slow");
  // The third argument shortens the limit to 300 ms, so the test does not have to wait for the
  // default one.
  qaMessengerBindings b(msg.get(), &calls, 300ms);
  const auto t0 = std::chrono::steady_clock::now();
  Outcome o = b.callsOp("get", R"({"call_id":"slow"})");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(err(o), "");
  // The lower bound shows that the operation really waited and did not fail at once for another
  // reason. It sits 50 ms under the limit to leave some slack. The upper bound is wide so that a
  // busy machine does not fail the test.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s) << "ten times the limit";
}

// Checks the thin adapters between the QA bindings and the services: sign-in, settings, the game
// session and p2p. The question each time is which failures become the operation's error and which
// stay inside its result.
TEST_F(QAOps, BindingsAdaptTheServices) {
  // All of the store's folders lie under the temporary folder, so settings changed here do not
  // touch the user's own.
  config::Store store{config::StoreOptions{tmp / "cfg", tmp / "home/.kestrova", tmp / "bin", nullptr}};
  ASSERT_TRUE(store.Init());
  server::launcherconfig::Service settings{&store};
  auto game = server::system::New();
  P2POps fake;
  std::vector<FriendConnectRequest> connects;
  // Records each request before deciding the answer, so the test can tell a refusal by the service
  // from a body that never got that far. Host 13 is the one that refuses.
  fake.ConnectFriend = [&](const FriendConnectRequest& r) -> Result<FriendConnectResponse> {
    connects.push_back(r);
    if (r.hostUserId == 13) return Fail("host is away");
    return FriendConnectResponse{"p2pc-1", r.localPort, "webrtc", "127.0.0.1:25565", "connected"};
  };
  server::auth::Service auth;
  // No p2p service is given here. The p2p adapters are built by hand further down.
  QAServices s{.auth = &auth, .settings = &settings, .game = game.get(), .messenger = msg.get(), .calls = &calls};
  auto b = qaBindings(s);

  // A refused sign-in is the record's own ok false, not the operation's.
  srv.Reply("POST", "/user/auth", 200, R"({"status":false,"message":"wrong password"})");
  Outcome login = b.Login("someone@x.ru", "wrong");
  EXPECT_EQ(err(login), "");
  auto refusedLogin = json::Value::parse(text(login));
  EXPECT_EQ(refusedLogin["ok"], false);
  EXPECT_NE(refusedLogin["message"].get<std::string>().find("wrong password"), std::string::npos) << text(login);
  // The wrong password is tried once and not repeated.
  EXPECT_EQ(RequestsTo("/user/auth").size(), 1u);

  const std::string before = text(b.GetSettings());
  // An empty body, a body of the wrong kind and one cut short must each fail without a result. The
  // comparison after the loop shows that none of them changed a setting.
  for (std::string body : {"", "[]", "{"}) {
    Outcome o = b.UpdateSettings(body);
    EXPECT_NE(err(o), "") << body;
    EXPECT_EQ(text(o), "null") << body;
  }
  EXPECT_EQ(text(b.GetSettings()), before) << "settings unchanged";
  // The body itself is valid here, so it passes parsing and is refused by the range check: 1000 is
  // above the limit of 100. Unlike a body that does not parse, this refusal comes with a result, a
  // settings record of default values.
  Outcome refused = b.UpdateSettings(R"({"downloadThreads":1000})");
  EXPECT_EQ(err(refused), "download_threads must be <= 100");
  EXPECT_EQ(text(refused), json::Marshal(server::launcherconfig::SettingsDTO{})) << "an empty record beside the refusal";
  Outcome partial = b.UpdateSettings(R"({"language":"en_US"})");
  ASSERT_EQ(err(partial), "");
  EXPECT_EQ(json::Value::parse(text(partial))["language"], "en_US");
  EXPECT_EQ(json::Value::parse(text(partial))["autoUpdate"], false) << "absent keys are applied as zero values";

  // Stopping with no game running is not an error. The answer says that nothing was stopped.
  EXPECT_EQ(text(b.MinecraftStop()), R"({"stopped":false})");
  auto st = json::Value::parse(text(b.MinecraftStatus()));
  EXPECT_TRUE(st.contains("status") && st.contains("crash"));
  EXPECT_NE(err(b.MinecraftStart("")), "");
  // An empty body fails in the adapter, but this one is well formed and reaches the game service.
  // The service was never started in this test, and its own error comes back.
  EXPECT_EQ(err(b.MinecraftStart(R"({"launch":{"vanilla":"1.20.1"}})")), "service not started (ctx is nil)");

  // Adapters over whatever operations the service offers, none included.
  qaP2PBindings unbound(std::nullopt), holder(P2POps{}), faked(fake);
  // The three adapters cover three states: no service at all, a service that offers no operations,
  // and one that offers only ConnectFriend.
  EXPECT_NE(err(faked.connect("")), "");
  EXPECT_TRUE(connects.empty()) << "an empty body never reaches the service";
  // The two messages differ, so a caller can tell an absent service from one that lacks this
  // operation.
  EXPECT_EQ(err(unbound.connect(R"({"hostUserId":1})")), "p2p service is not available");
  EXPECT_EQ(err(holder.connect(R"({"hostUserId":1})")), "p2p service: ConnectFriend is not available");
  Outcome ok = faked.connect(R"({"hostUserId":12,"userId":3,"onlineMod":"velkapi","localPort":25570,"transports":["webrtc"]})");
  EXPECT_EQ(text(ok), R"({"id":"p2pc-1","localPort":25570,"transport":"webrtc","serverData":"127.0.0.1:25565","status":"connected"})");
  // The count of one also shows that the empty body sent earlier did not reach the fake.
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].transports, std::vector<std::string>{"webrtc"});
  Outcome away = faked.connect(R"({"hostUserId":13})");
  EXPECT_EQ(err(away), "host is away");
  // A failed connect still returns the record with its zero values, so the error has to be read
  // before the fields are trusted.
  EXPECT_EQ(text(away), R"({"id":"","localPort":0,"transport":"","serverData":"","status":null})");
  // Reading the status and stopping work without operations behind them. They give an empty object
  // and a false flag, not an error.
  EXPECT_EQ(text(holder.status()), "{}");
  EXPECT_EQ(text(unbound.hostStop()), R"({"stopped":false})");
}

// Walks through the start conditions one at a time. The harness must stay down until the mode, the
// control file and the token are all usable.
TEST_F(QAOps, TheHarnessStartsOnlyInQAModeWithBothVariables) {
  kx::testing::LogLines log;
  QAServices s{.messenger = msg.get(), .calls = &calls};
  env.Set("KESTROVA_QA_CONTROL_FILE", tmp / "ctl/control.json");
  // A token made only of blanks counts as no token, even though the control file is already set.
  env.Set("KESTROVA_QA_CONTROL_TOKEN", "   ");
  startQAHarness(s);
  EXPECT_EQ(app::qaharness::runningPort(), 0);
  env.Set("KESTROVA_QA_CONTROL_TOKEN", "tok");
  // Now both variables are good and only the mode is off, so the mode alone must hold the start
  // back.
  env.Set("KESTROVA_QA", "0");
  startQAHarness(s);
  EXPECT_EQ(app::qaharness::runningPort(), 0);
  EXPECT_TRUE(log.Matching("qa").empty()) << "nothing started, nothing logged";

  env.Set("KESTROVA_QA", "1");
  (void)tmp.Write("blocked", "x");
  // "blocked" is an ordinary file, so no folder of that name can be made for the control file.
  // This failure is logged once, unlike the quiet refusals above.
  env.Set("KESTROVA_QA_CONTROL_FILE", tmp / "blocked/control.json");
  startQAHarness(s);
  EXPECT_EQ(app::qaharness::runningPort(), 0);
  EXPECT_EQ(log.Matching("qa: харнесс не запущен: qaharness: control dir: ").size(), 1u);

  env.Set("KESTROVA_QA_CONTROL_FILE", tmp / "ctl/control.json");
  startQAHarness(s);
  // The same process starts the harness after a failed attempt, so the failure has left nothing
  // behind that blocks a later start.
  ASSERT_NE(app::qaharness::runningPort(), 0);
  app::qaharness::testing::QAClient c(app::qaharness::runningPort(), "tok");
  auto h = c.Get("/health").json();
  for (const char* k : {"config_path", "data_dir", "instances_dir", "api_endpoint", "monitoring", "dev_mode"})
    EXPECT_TRUE(h.contains(k)) << k;
  EXPECT_EQ(h["api_endpoint"], srv.url());
  EXPECT_EQ(c.Post("/msg/ready").json()["result"], (json::Value{{"ready", false}}));
  EXPECT_EQ(c.Post("/calls/capability").json()["result"]["platform"], "linux");
  // No p2p service was passed in. A connect with an empty body gives 500 and a null result, while
  // the stop below still answers with its plain record.
  auto p2p = c.Post("/p2p/connect", "");
  EXPECT_EQ(p2p.status, 500);
  EXPECT_TRUE(p2p.json()["result"].is_null());
  EXPECT_EQ(c.Post("/p2p/host/stop").json()["result"], (json::Value{{"stopped", false}}));
  // The server belongs to the process, not to this test. Left running, it would make the next
  // test's start fail and its port check see this server.
  app::qaharness::Stop();
}

// /p2p/connect, /p2p/status and /p2p/stop over the control server reach the
// page's own p2p service: connect parameters and the friend's name come
// from the API fake, the friend's local proxy really listens, and a stop
// closes it.
TEST_F(QAOps, P2POperationsDriveThePageService) {
  env.Set("KESTROVA_LAN_ANNOUNCE", "0");
  env.Set("KESTROVA_QA_CONTROL_FILE", tmp / "ctl/control.json");
  env.Set("KESTROVA_QA_CONTROL_TOKEN", "tok");
  srv.Reply("POST", "/api/playin/12/connect", 200,
            R"({"status":true,"connect":{"type":"p2p","session_id":"sess_q1","p2p":{"room_id":"room_12",)"
            R"("peer_id":"peer-guest","target_user_id":12,"target_peer_id":"peer-host","token":"sig",)"
            R"("timeout_ms":1000}}})");
  srv.Reply("POST", "/api/playin/13/connect", 200, R"({"status":false,"message":"друг не в игре"})");
  srv.Reply("GET", "/api/friends", 200, R"({"status":true,"friends":[{"user_id":12,"login":" Steve "}]})");
  // Port 0 lets the system pick a free port. This listener takes the place of the game whose
  // address is shared below.
  auto game = net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(game) << game.error().message();

  // Events may be reported from the service's own threads, so the list is touched only under this
  // mutex.
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> events;
  server::p2p::WSLink link;
  link.registerShared = [](velkapi::friends::WSOptions, velkapi::friends::WSCallbacks) {
    return std::function<void()>([] {});
  };
  // Blocks until the context ends, like a connection that stays open and brings no messages.
  // Returning at once would look like a connection that had closed.
  link.listen = [](const Context& ctx, velkapi::friends::WSOptions, velkapi::friends::WSCallbacks) {
    ctx.Wait();
    return Ok();
  };
  // The service is declared after the mutex, the event list and the listener, so it is destroyed
  // before the things its callback uses.
  server::p2p::Service p2p(
      [&](const std::string& ev, std::string payload) {
        std::lock_guard lk(mu);
        events.emplace_back(ev, json::Value::parse(payload));
      },
      link);
  p2p.Startup(Context::Background());
  server::p2p::HostStartRequest host;
  host.userId = 3;
  host.minecraftAddr = (*game)->Addr();
  // One host session is opened directly on the service, so the status and stop checks below have a
  // host as well as a client to report.
  auto hosted = p2p.HostStart(host);
  ASSERT_TRUE(hosted) << hosted.error().message();

  startQAHarness(QAServices{.p2p = &p2p, .messenger = msg.get(), .calls = &calls});
  ASSERT_NE(app::qaharness::runningPort(), 0);
  app::qaharness::testing::QAClient c(app::qaharness::runningPort(), "tok");

  // The connect runs over HTTP through the control server, the bindings and the service to the API
  // fake. The record returned has to agree with the fake's reply, for example in its room id.
  auto connected = c.Post("/p2p/connect", R"({"hostUserId":12,"userId":3,"onlineMod":"velkapi","transports":["relay"]})");
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto r = connected.json()["result"];
  const std::string id = r["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("p2pc-")) << r.dump();
  EXPECT_EQ(r["transport"], "webrtc_direct");
  EXPECT_EQ(r["serverData"], "");
  EXPECT_EQ(r["status"]["role"], "client");
  EXPECT_EQ(r["status"]["roomId"], "room_12");
  EXPECT_EQ(r["status"]["userId"], 3);
  // The request named no local port, so the service chose one. It is kept for the probe, the
  // status check and the final dial.
  const int port = r["localPort"].get<int>();
  ASSERT_GT(port, 0);
  auto asked = RequestsTo("/api/playin/12/connect");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header.Get("Authorization"), "Bearer L1");
  // The friend's proxy listens where the record says. It looks for the
  // probe line for 30 ms from its first read: the line is queued before the
  // connection exists, so a test thread held up after its dial cannot send
  // it too late and be taken for a silent game.
  {
    kx::UniqueFd probe = kx::testing::ConnectWithOpening(port, "KESTROVA_PING\n");
    ASSERT_TRUE(probe);
    // A receive limit of 10 s turns a proxy that never answers into a failed check and keeps the
    // test from hanging.
    timeval limit{10, 0};
    ASSERT_EQ(::setsockopt(probe.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    char buf[32] = {};
    const ssize_t n = ::recv(probe.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "KESTROVA_PONG\n");
  }

  // The API's refusal becomes the operation's error word for word, beside a record whose id is
  // empty.
  auto refused = c.Post("/p2p/connect", R"({"hostUserId":13,"userId":3})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["error"], "друг не в игре") << refused.body;
  EXPECT_EQ(refused.json()["result"]["id"], "");
  {
    // The refusal must also have reached the page as an event, and as the last one. The lock
    // covers reading the list.
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "p2p:session:error");
    EXPECT_EQ(events.back().second, (json::Value{{"error", "друг не в игре"}, {"hostUserId", 13}}));
  }

  // The status is expected to list the host opened directly and the client opened over HTTP, each
  // under the id it was given.
  auto st = c.Get("/p2p/status").json()["result"];
  ASSERT_TRUE(st.contains("p2p")) << st.dump();
  EXPECT_FALSE(st.contains("hostShare"));
  ASSERT_TRUE(st["p2p"]["hosts"].contains(hosted->id)) << st.dump();
  EXPECT_EQ(st["p2p"]["hosts"][hosted->id]["role"], "host");
  ASSERT_TRUE(st["p2p"]["clients"].contains(id)) << st.dump();
  const auto& client = st["p2p"]["clients"][id];
  EXPECT_EQ(client["localPort"], port);
  EXPECT_EQ(client["currentTransport"], "");
  EXPECT_EQ(client["activeConnections"], 0);

  // The two sessions are the one host and the one client. The refused connect to 13 left none
  // behind.
  EXPECT_EQ(c.Post("/p2p/stop").json()["result"], (json::Value{{"stopped", 2}}));
  EXPECT_EQ(c.Get("/p2p/status").json()["result"],
            (json::Value{{"p2p", {{"hosts", json::Value::object()}, {"clients", json::Value::object()}}}}));
  // The dial must fail, and its 5 s limit keeps the test short if the port neither accepts nor
  // refuses.
  ScopedContext dial(Context::Background(), 5s);
  EXPECT_FALSE(net::DialTCP(dial, "tcp", "127.0.0.1:" + std::to_string(port))) << "the proxy is closed";
  // A second stop finds nothing left and answers 0, so repeating it does no harm.
  EXPECT_EQ(c.Post("/p2p/stop").json()["result"], (json::Value{{"stopped", 0}}));
  // The harness was given a pointer to the local p2p service. It has to stop here, before that
  // service goes out of scope.
  app::qaharness::Stop();
}

}  // namespace
}  // namespace kx::launcher
