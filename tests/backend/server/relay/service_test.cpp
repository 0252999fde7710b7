// The page-bound relay service through the shell's bindings: the API a
// loopback fake, host jobs against the reference relay with a game folder
// whose log names a local echo's port, join jobs against a fake joining
// relay, page events recorded as they are emitted.
#include "backend/server/relay/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "backend/velkapi/relay/relay_fakes.h"
#include "backend/velkapi/relay/relay_join_fakes.h"
#include "backend/velkapi/relay/status.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"

namespace kx::server::relay {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fakes = kx::velkapi::relay::testing;

// Fixture shared by the tests below. It puts a Service behind the page's bindings, so most calls
// travel as JSON just as the page sends them, while a few tests reach into svc directly. Startup
// is left to each test, because the state before it is itself under test.
class RelayService : public kx::testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("T1", "R1"));
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    ServiceOptions o;
    // Events arrive from the service's own job threads as well as from the test thread, so the
    // list is changed under mu and waiters are woken. The payload is parsed at once, which also
    // requires each event to carry valid JSON.
    o.emit = [this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu);
      events.push_back({name, Json::parse(payload)});
      cv.notify_all();
    };
    // Short intervals keep the tests quick: a waiting host job looks at the log again after 5 ms.
    // The one-hour port check goes the other way and keeps periodic checks from interfering during
    // a test.
    o.host.log.poll = 5ms;
    o.host.tunnel.portCheck = 1h;
    o.join.acceptRound = 50ms;
    svc = std::make_unique<Service>(std::move(o));
    launcher::bindRelay(b, svc.get());
    // Default create reply for host jobs. It points them at hostRelay on loopback, and its sess-h
    // and host-secret are what the ready event is later compared with.
    Script("POST", "/api/relay/create",
           {{200, R"({"status":true,"data":{"relay_id":"r1","session_id":"sess-h","ip":"127.0.0.1","port":)" +
                      std::to_string(hostRelay.port()) + R"(,"secret_message":"host-secret","network_limit":10}})"}});
  }
  // The order matters: the emit callback captures this and uses mu, cv and events, so jobs are
  // stopped and the service destroyed while those members still exist. The runtime session is
  // reached through free functions rather than through svc, so it is cleared separately or it
  // would leak into the next test.
  void TearDown() override {
    if (svc) svc->StopAll();
    svc.reset();
    velkapi::relay::ClearRuntimeSession(velkapi::relay::GetRuntimeStatus().SessionID);
    APIFixture::TearDown();
  }
  // Arguments are a JSON array of positional parameters, hence the extra Json::array around a
  // single request object in the callers.
  Result<std::string> call(const std::string& method, const Json& args = Json::array()) {
    return b.Call("relay", "Service", method, args.dump());
  }
  // A failed call is recorded as a test failure and yields a null Json. Callers that then read a
  // string or a key from it will throw, so the test does not run on with a made-up value.
  Json callOK(const std::string& method, const Json& args = Json::array()) {
    auto r = call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? Json::parse(*r) : Json();
  }
  void Start() { svc->Startup(Context::Background()); }
  // A game folder whose log names the port of the game's LAN world.
  // The log a game run starts, put in place as the game does: a new file
  // where the last run's was.
  std::string GameDir(const std::string& name, int port) {
    // The text is written under another name and renamed into place, so a job polling latest.log
    // sees either the old file or the complete new one, never a half-written line.
    tmp.Write(name + "/logs/latest.log.new",
              "[12:00:00] [Server thread/INFO]: Local game hosted on port " + std::to_string(port) + "\n");
    std::filesystem::rename(tmp / (name + "/logs/latest.log.new"), tmp / (name + "/logs/latest.log"));
    return tmp / name;
  }
  struct Event {
    std::string name;
    Json data;
  };
  // The first event named name whose id is id (within 20 s).
  std::optional<Event> WaitEvent(const std::string& name, const std::string& id) {
    std::unique_lock lk(mu);
    std::optional<Event> out;
    // The predicate runs before the first wait and scans the whole list, so an event emitted
    // before this call is still found. On a timeout out stays empty, which the callers assert on.
    cv.wait_for(lk, 20s, [&] {
      for (auto& e : events)
        if (e.name == name && e.data.value("id", "") == id) out = e;
      return out.has_value();
    });
    return out;
  }
  // Returns as soon as the job is accepted. The job may still be waiting for the log or
  // connecting, so tests that need a live relay wait for relay:host:ready with this id.
  std::string HostJob(const std::string& dir) {
    auto id = callOK("HostStart", Json::array({{{"gameDir", dir}, {"version", "1.20.1"}, {"username", "Steve"}}}));
    return id.get<std::string>();
  }
  // The join API's replies for the service's own session.
  std::unique_ptr<fakes::JoinAPI> JoinReplies() {
    auto api = std::make_unique<fakes::JoinAPI>(srv, joinRelay.port());
    api->SetSessionID("s-svc");
    return api;
  }
  std::string JoinJob() {
    // Unlike HostStart, which returns a bare id string, JoinStart returns an object whose id field
    // names the job.
    auto r = callOK("JoinStart", Json::array({{{"sessionId", "s-svc"}, {"username", "Alex"}, {"uuid", "u-a"}}}));
    return r.value("id", "");
  }
  velkapi::relay::RuntimeStatus Status(const Json& j) {
    velkapi::relay::RuntimeStatus st;
    EXPECT_TRUE(kx::json::Unmarshal(j.dump(), st));
    return st;
  }

  fakes::RefRelay hostRelay;
  fakes::FakeJoinRelay joinRelay;
  fakes::TCPEcho game;
  webview::Bindings b;
  std::unique_ptr<Service> svc;
  // Guards events; cv is signalled after each append.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
};

// Calls that start or change something are refused until Startup has supplied a context, while the
// two reads below already work. The worlds reply carries no list at all, and the page still gets
// an empty array.
TEST_F(RelayService, BeforeStartup) {
  srv.Reply("GET", "/api/share-worlds", 200, R"({"status":true})");
  struct Case {
    const char* method;
    Json args;
  } refused[] = {
      {"HostStart", Json::array({{{"gameDir", "/nowhere"}}})},
      {"JoinStart", Json::array({{{"sessionId", "s"}, {"username", "u"}, {"uuid", "x"}}})},
      {"UpdateCurrentRelayOptions", Json::array({{{"canConnect", "all"}}})},
  };
  for (const auto& c : refused) {
    auto r = call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), "service not started (ctx is nil)") << c.method;
  }
  EXPECT_EQ(callOK("GetRelayStatus").value("active", true), false);
  EXPECT_EQ(callOK("ListSharedWorlds", Json::array({0})), Json::array());
  // Without Startup the service installed no observer of LAN joins.
  velkapi::relay::emitLanJoin("s", "w", "10.0.0.2:1", "10.0.0.2");
  // No wait is needed before looking: an installed observer would have recorded the join during
  // the emit call, as the last test relies on.
  std::lock_guard lk(mu);
  EXPECT_TRUE(events.empty());
}

TEST_F(RelayService, JobIds) {
  Start();
  auto api = JoinReplies();
  const std::string host = HostJob(GameDir("g", game.port()));
  const std::string join = JoinJob();
  for (const auto& [id, prefix] : {std::pair{host, "rh-"}, std::pair{join, "rj-"}}) {
    // 35 characters are the three of the prefix plus 32 hex digits; the digit check below
    // therefore starts at position 3.
    ASSERT_EQ(id.size(), 35u) << id;
    EXPECT_TRUE(id.starts_with(prefix)) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  }
  EXPECT_NE(newID(), newID());
  // The rows run in order and depend on it: the same join id stops once with true and then gives
  // false, since the job is gone. An unknown id gives false rather than an error.
  struct Case {
    const char* method;
    std::string id;
    bool want;
  } cases[] = {
      {"HostStop", "rh-00000000000000000000000000000000", false},
      {"JoinStop", "rj-nope", false},
      {"JoinStop", join, true},
      {"JoinStop", join, false},
      {"HostStop", join, false},
  };
  for (const auto& c : cases) EXPECT_EQ(callOK(c.method, Json::array({c.id})), c.want) << c.method << " " << c.id;
  // HostStop gives true only for a host job that has become ready, so the event has to come first;
  // without this wait the next line would race with the connection.
  ASSERT_TRUE(WaitEvent("relay:host:ready", host));
  EXPECT_EQ(callOK("HostStop", Json::array({host})), true);
  EXPECT_EQ(callOK("HostStop", Json::array({host})), false);
}

// Stopping a job that is still waiting for its log returns false and leaves it running: the same
// id becomes ready once the log names a port.
TEST_F(RelayService, WaitingHostJobStoppedThenReady) {
  Start();
  const std::string dir = tmp / "later";
  // This log exists but names no port, which keeps the job waiting until GameDir replaces the
  // file.
  tmp.Write("later/logs/latest.log", "[12:00:00] [Render thread/INFO]: Loading\n");
  const std::string id = HostJob(dir);
  EXPECT_EQ(callOK("HostStop", Json::array({id})), false);
  GameDir("later", game.port());
  auto ready = WaitEvent("relay:host:ready", id);
  ASSERT_TRUE(ready);
  // The whole object is compared, so an unexpected extra key would fail. worldName is taken from
  // the event itself, which leaves its value open.
  EXPECT_EQ(ready->data, (Json{{"id", id},
                               {"sessionId", "sess-h"},
                               {"worldName", ready->data["worldName"]},
                               {"localPort", game.port()},
                               {"relayIp", "127.0.0.1"},
                               {"createPort", hostRelay.port()},
                               {"secretKnown", true}}));
  // The page learns that a secret exists through secretKnown, but the secret text must not appear
  // anywhere in the event.
  EXPECT_FALSE(strings::Contains(ready->data.dump(), "host-secret"));
  EXPECT_EQ(callOK("HostStop", Json::array({id})), true);

  // A job whose create fails reports it.
  srv.Reply("POST", "/api/relay/create", 500, "down");
  const std::string bad = HostJob(GameDir("bad", game.port()));
  auto err = WaitEvent("relay:host:error", bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(strings::Contains(err->data.value("error", ""), "http 500")) << err->data.dump();
}

// The context given to Startup is the parent of the jobs. Cancelling it ends even a job that
// HostStop would not stop, and the job reports this as an error event instead of vanishing
// silently.
TEST_F(RelayService, WindowEndEndsAWaitingHostJob) {
  ScopedContext window(Context::Background());
  svc->Startup(window);
  tmp.Write("never/logs/latest.log", "nothing yet\n");
  const std::string id = HostJob(tmp / "never");
  window.Cancel();
  auto err = WaitEvent("relay:host:error", id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->data.value("error", ""), "context canceled");
}

TEST_F(RelayService, RelayOptions) {
  Start();
  srv.Reply("POST", "/api/share-world/update", 200, R"({"status":true})");
  // While joining a friend's world.
  auto api = JoinReplies();
  const std::string join = JoinJob();
  // The direct call returns an error and a status together, so the status is filled in even on
  // refusal. err tests true on success, so ASSERT_FALSE here means the call was refused.
  auto joining = svc->updateCurrentRelayOptions({"all", std::nullopt});
  ASSERT_FALSE(joining.err);
  EXPECT_EQ(joining.err.error().message(), "relay options can only be changed by the host");
  EXPECT_EQ(joining.status.Role, "join");
  // Through the page the same refusal arrives as a failed call with the message alone.
  auto viaPage = call("UpdateCurrentRelayOptions", Json::array({{{"canConnect", "all"}}}));
  ASSERT_FALSE(viaPage);
  EXPECT_EQ(viaPage.error().message(), "relay options can only be changed by the host");
  // Stopping the join also ends the runtime session, which is why the next attempt fails for a
  // different reason.
  EXPECT_EQ(callOK("JoinStop", Json::array({join})), true);
  auto none = svc->updateCurrentRelayOptions({"all", std::nullopt});
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.err.error().message(), "no active relay session");

  // A host session is registered directly, without a host job or tunnel, because the options code
  // looks only at the runtime status. It starts with friends.
  auto session = velkapi::relay::BeginRuntimeSession("host", "sess-o", "World", "friends", 0, "");
  // The rows share one session and run in order, so each wantCanConnect includes what earlier rows
  // left. "  INVITE " is trimmed and lowercased to invite; everyone is unknown, so invite stays
  // and is what gets sent. Both failed replies leave it alone. ALL is sent as all, but the reply's
  // Friends wins and is stored as friends, which the unknown nobody then keeps.
  struct Case {
    const char* name;
    Json req;
    std::optional<std::string> shareReply;  // the share-world reply; none: no request expected
    std::string wantErr;
    std::string wantCanConnect;
    std::optional<Json> wantSent;
    std::optional<velkapi::relay::RuntimeShareState> wantShare;
  } cases[] = {
      {"capitals, no share options", {{"canConnect", "  INVITE "}}, std::nullopt, "", "invite", std::nullopt,
       std::nullopt},
      {"unknown value with share options",
       {{"canConnect", "everyone"}, {"share", {{"enabled", true}, {"name", " My world "}, {"description", " d "}}}},
       R"({"status":true})", "", "invite",
       Json{{"enabled", true}, {"name", "My world"}, {"description", "d"}, {"can_connect", "invite"}},
       velkapi::relay::RuntimeShareState{true, "My world", "d"}},
      {"reply false without message",
       {{"canConnect", ""}, {"share", {{"enabled", false}, {"name", ""}, {"description", ""}}}},
       R"({"status":false})", "share world update failed", "invite", std::nullopt, std::nullopt},
      {"reply false with message",
       {{"share", {{"enabled", true}, {"name", "n"}, {"description", ""}}}}, R"({"status":false,"message":" nope "})",
       "nope", "invite", std::nullopt, std::nullopt},
      {"play-in record decides",
       {{"canConnect", "ALL"}, {"share", {{"enabled", true}, {"name", "Sent"}, {"description", ""}}}},
       R"({"status":true,"play_in":{"can_connect":"Friends","share":{"enabled":true,"name":"Kept","description":"x"}}})",
       "", "friends", Json{{"enabled", true}, {"name", "Sent"}, {"can_connect", "all"}},
       velkapi::relay::RuntimeShareState{true, "Kept", "x"}},
      {"play-in record without share",
       {{"share", {{"enabled", true}, {"name", "Sent"}, {"description", ""}}}},
       R"({"status":true,"play_in":{"can_connect":"nobody"}})", "", "friends", std::nullopt,
       velkapi::relay::RuntimeShareState{false, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests add up over the rows, so the difference shows whether this row sent one. Without
    // share options the change stays local and nothing is sent.
    const size_t before = RequestsTo("/api/share-world/update").size();
    if (c.shareReply) srv.Reply("POST", "/api/share-world/update", 200, *c.shareReply);
    CurrentRelayOptionsRequest req;
    ASSERT_TRUE(kx::json::Unmarshal(c.req.dump(), req));
    auto out = svc->updateCurrentRelayOptions(req);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(out.err) << out.err.error().message();
    } else {
      ASSERT_FALSE(out.err);
      EXPECT_EQ(out.err.error().message(), c.wantErr);
    }
    EXPECT_EQ(out.status.CanConnect, c.wantCanConnect);
    EXPECT_EQ(out.status.Role, "host");
    auto reqs = RequestsTo("/api/share-world/update");
    EXPECT_EQ(reqs.size() - before, c.shareReply ? 1u : 0u);
    // The exact body is compared: name and description are trimmed, and an empty description is
    // left out, as in the row that sends only enabled, name and can_connect.
    if (c.wantSent) {
      ASSERT_FALSE(reqs.empty());
      EXPECT_EQ(Json::parse(reqs.back().body), *c.wantSent);
      EXPECT_EQ(reqs.back().header.Get("Authorization"), "Bearer T1");
    }
    if (c.wantShare) {
      // A share state that is off and empty is not shown at all.
      EXPECT_EQ(out.status.Share.value_or(velkapi::relay::RuntimeShareState{}), *c.wantShare);
      EXPECT_EQ(out.status.Share.has_value(), c.wantShare->Enabled);
    }
  }
  // Through the page: the status comes back as JSON.
  auto st = Status(callOK("UpdateCurrentRelayOptions", Json::array({{{"canConnect", "all"}}})));
  // friends, left by the last row, becomes all without a request, since no share options were
  // given. The session id shows that the page got the status of the same session.
  EXPECT_EQ(st.CanConnect, "all");
  EXPECT_EQ(st.SessionID, "sess-o");
}

TEST_F(RelayService, ListSharedWorlds) {
  const std::string world =
      R"({"creator":{"user_id":7,"login":"bob","avatar":"","public_id":3},"relay_id":"r9","session_id":"s9",)"
      R"("connect":{"max_peers":8},"server_name":"Bob's","share_name":"Bob's world","description":"",)"
      R"("version":"1.20.1","online_mod":"velkapi","can_connect":"all","updated_at":5})";
  // Replies are used in turn and the last one repeats, so a single 401 answers all four requests
  // of the last row: two calls by the service, each sent twice by the client core. A null worlds
  // list must reach the page as an empty array.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> replies;
    bool refresh;
    std::string wantErr;
    size_t wantWorlds;
    size_t wantRequests;
  } cases[] = {
      {"worlds", {{200, R"({"status":true,"worlds":[)" + world + "]}"}}, false, "", 1, 1},
      {"none", {{200, R"({"status":true,"worlds":null})"}}, false, "", 0, 1},
      {"refused", {{200, R"({"status":false})"}}, false, "share worlds list failed", 0, 1},
      {"rejected token, refreshed", {{401, "no"}, {200, R"({"status":true,"worlds":[)" + world + "]}"}}, true, "", 1,
       2},
      // Each of the two calls is renewed once by the client core as well.
      {"rejected throughout", {{401, "no"}}, true, "velkapi: invalid token", 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from T1 again, since a refresh in an earlier row has stored T2.
    StoreSession(SignedIn("T1", "R1"));
    srv.Reply("POST", "/user/refresh/launcher", 200, R"({"status":true,"LauncherToken":"T2","RefreshToken":"R2"})");
    Script("GET", "/api/share-worlds", c.replies);
    const size_t before = RequestsTo("/api/share-worlds").size();
    const size_t refreshes = RequestsTo("/user/refresh/launcher").size();
    auto r = call("ListSharedWorlds", Json::array({5}));
    auto reqs = RequestsTo("/api/share-worlds");
    EXPECT_EQ(reqs.size() - before, c.wantRequests);
    // The client core renews a rejected token itself; the service adds
    // one refresh of its own only when the rejection reaches it.
    EXPECT_EQ(RequestsTo("/user/refresh/launcher").size() > refreshes, c.refresh);
    EXPECT_EQ(reqs.back().query, "limit=5");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto list = Json::parse(*r);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), c.wantWorlds);
    // Reached only when the call succeeded after a refresh: the retried request must carry the new
    // token, and the new token must have been saved for later calls.
    if (c.refresh) {
      EXPECT_EQ(reqs.back().header.Get("Authorization"), "Bearer T2");
      EXPECT_EQ(StoredSession().LauncherToken, "T2");
    }
  }
}

TEST_F(RelayService, StopAllAndLanJoins) {
  Start();
  // The reference relay holds one host link: the second host has its own.
  fakes::TCPEcho game2;
  // Each host job needs a relay of its own here, so the two scripted create replies differ in
  // session id and port.
  fakes::RefRelay relay2;
  auto created = [](const std::string& sid, int port) {
    return R"({"status":true,"data":{"session_id":")" + sid + R"(","ip":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"secret_message":"x"}})";
  };
  Script("POST", "/api/relay/create", {{200, created("h-1", hostRelay.port())}, {200, created("h-2", relay2.port())}});
  const std::string h1 = HostJob(GameDir("one", game.port()));
  // Waiting for the first host before starting the second fixes the order of the create requests,
  // so h-1 goes to this job and h-2 to the next.
  ASSERT_TRUE(WaitEvent("relay:host:ready", h1));
  const std::string h2 = HostJob(GameDir("two", game2.port()));
  ASSERT_TRUE(WaitEvent("relay:host:ready", h2));
  auto api = JoinReplies();
  // The session id is sent with spaces around it and comes back trimmed. A local port of 0 leaves
  // the choice to the service, which takes one from 25565 upwards.
  auto j = callOK("JoinStart", Json::array({{{"sessionId", " s-svc "}, {"username", "Alex"}, {"uuid", "u-a"},
                                             {"localPort", 0}}}));
  EXPECT_EQ(j.value("sessionId", ""), "s-svc");
  EXPECT_EQ(j.value("relayIp", ""), "127.0.0.1");
  EXPECT_EQ(j.value("joinPort", 0), joinRelay.port());
  EXPECT_GE(j.value("localPort", 0), 25565);

  // The observer installed by Startup runs within this call, so the event is already the last in
  // the list when it is read below without waiting.
  velkapi::relay::emitLanJoin("s-svc", "Friend World", "10.0.0.2:5000", "10.0.0.2");
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "relay:lan-join");
    EXPECT_EQ(events.back().data, (Json{{"sessionId", "s-svc"},
                                        {"serverName", "Friend World"},
                                        {"remoteAddr", "10.0.0.2:5000"},
                                        {"remoteIp", "10.0.0.2"}}));
  }
  // Two hosts and one join make 3. StopAll also forgets the jobs, so a second call counts 0 and
  // stopping h1 by id finds nothing.
  EXPECT_EQ(callOK("StopAll"), 3);
  EXPECT_EQ(callOK("StopAll"), 0);
  EXPECT_EQ(callOK("HostStop", Json::array({h1})), false);
}

}  // namespace
}  // namespace kx::server::relay
