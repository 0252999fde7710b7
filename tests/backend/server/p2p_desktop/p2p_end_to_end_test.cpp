// Joining a friend's world end to end with two launchers. The host's main
// window runs here, in this test's process, under Xvfb and in a private
// network; the guest is the built executable in a second network joined to
// the first by a veth pair, driven over its QA control server. One fake of
// the maker's API serves both users and relays their socket frames. The
// host's page opens a room on a real game server (written by others); the
// guest connects, and real game clients log in through the guest's proxy,
// a WebRTC data channel across the pair and the host's proxy. With only the
// relay allowed, the page's room (which has no relay provider) refuses the
// guest's relay request; a world shared as a running game shares it (over
// the host's QA control server) answers it, and the login crosses the
// reference relay.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi/relay/relay_fakes.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "main_ui.h"
#include "platform/net/tcp.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/opening_forwarder.h"
#include "support/python_server.h"
#include "support/tempdir.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using namespace std::chrono_literals;
using json::Value;
using kx::testing::SourceDir;
using webview::testing::Eval;
using webview::testing::WaitUntil;

// The two ends of the veth pair. SetUp gives both a /24 mask, so each end reaches the other
// directly and no route has to be added.
constexpr const char* kHostIP = "10.201.0.1";
constexpr const char* kGuestIP = "10.201.0.2";
constexpr const char* kQAToken = "p2p-e2e-token";
// Handed to the game server at start and expected back word for word in the players' "kick", so a
// match shows that the server's own text crossed the link.
constexpr const char* kKick = "the host's game says goodbye";
// The host's number also stands as a literal in the route "POST /api/playin/12/connect"; a change
// here needs the same change there.
constexpr std::uint64_t kHostUser = 12, kGuestUser = 3;

// Output is captured rather than streamed, and the error names the whole command line, so a
// failing ip call in SetUp can be told from its neighbours. The 60 s context bounds a command that
// hangs.
Status run(proc::Command cmd) {
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  ScopedContext ctx(Context::Background(), 60s);
  auto r = proc::Run(ctx, cmd);
  if (!r) return Fail(Errorf("%s %s: %s", cmd.path, strings::Join(cmd.args, " "), r.error().message()));
  return Ok();
}

// Lines a child prints, waited for.
class Lines {
 public:
  // The callback keeps a bare pointer to this object, so a Lines has to outlive the process that
  // feeds it. One object serves a child's stdout and stderr together, which is why adding a line
  // takes the lock.
  proc::LineFunc Fn() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Searches the lines kept so far as well as new ones: text printed before the call counts, and
  // asking twice for the same text returns at once. The part has to lie within a single line.
  // False means the limit passed.
  bool WaitFor(std::string_view part, Duration limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_)
        if (strings::Contains(l, part)) return true;
      return false;
    });
  }
  std::string All() {
    std::lock_guard lk(mu_);
    return strings::Join(lines_, "\n");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The answer is JSON inside JSON: the page stringifies the result, and Eval returns that string as
// JSON again. A result of 1 arrives as "1" with its quotes; the first parse takes off the quotes,
// the second gives the number 1.
Result<Value> PageCall(webview::Window& win, const std::string& expr) {
  auto v = Eval(win, "return JSON.stringify(await " + expr + ");");
  if (!v) return Fail(std::move(v).error());
  auto text = json::Parse<std::string>(*v);
  if (!text) return Fail(std::move(text).error());
  return Value::parse(*text);
}

// Reads the list that the listener installed by the test fills in the page, one [name, data] pair
// for each event, and returns the data in order of arrival. The list is not cleared between
// stages, so later calls also see events from earlier ones.
std::vector<Value> heardOf(webview::Window& win, const std::string& name) {
  std::vector<Value> out;
  // Before the listener is installed window.__p2p is undefined; the empty array keeps the answer
  // something that can be looped over.
  auto v = PageCall(win, "Promise.resolve(window.__p2p || [])");
  if (!v) return out;
  for (const auto& e : *v)
    if (e.is_array() && e.size() == 2 && e[0] == name) out.push_back(e[1]);
  return out;
}

// The relay's joining port, reachable from the guest's network: every
// connection to kHostIP:port() is carried to the relay on loopback.
class Forward {
 public:
  // Binds port 0, so the system picks a free port and port() reports it. The bind needs kHostIP to
  // be on an interface already, so SetUp creates this object only after the pair is configured.
  explicit Forward(std::string to) : to_(std::move(to)) {
    ln_ = *net::ListenTCP("tcp", std::string(kHostIP) + ":0");
    // The loop ends when Accept fails, which the destructor brings about by closing the listener.
    // Connections are dialled one after another, so a slow dial holds up the next one for at most
    // its 10 s.
    acceptor_ = std::thread([this] {
      while (auto c = ln_->Accept()) {
        ScopedContext ctx(Context::Background(), 10s);
        auto up = net::DialTCP(ctx, "tcp", to_);
        // With the relay out of reach only this one connection is dropped; the loop goes on to
        // serve later ones.
        if (!up) {
          (void)(*c)->Close();
          continue;
        }
        std::lock_guard lk(mu_);
        // Both ends are remembered so that the destructor can close them and wake the threads
        // blocked in Read.
        conns_.push_back(*c);
        conns_.push_back(*up);
        // One thread for each direction. The lambdas hold their own shared pointers, so the
        // sockets live at least as long as the copying.
        pipes_.emplace_back([a = *c, b = *up] { copy(a, b); });
        pipes_.emplace_back([a = *up, b = *c] { copy(a, b); });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining it means no further
  // pipes can appear. Closing the connections then makes the blocked reads return, so the pipe
  // threads can be joined; joining them first could wait for ever on an idle connection.
  ~Forward() {
    (void)ln_->Close();
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : pipes_) t.join();
  }
  int port() const { return velkapi::relay::testing::portOf(ln_->Addr()); }

 private:
  // Ends on end of stream, a read error or a failed write, and then closes the far side. That
  // close ends the opposite thread's Read too, so either direction finishing takes the whole
  // connection down; a half-closed connection is not kept open.
  static void copy(const std::shared_ptr<net::Conn>& from, const std::shared_ptr<net::Conn>& to) {
    char buf[16384];
    while (auto n = from->Read(buf, sizeof buf)) {
      if (*n == 0 || !to->Write(buf, *n)) break;
    }
    (void)to->Close();
  }
  std::string to_;
  std::shared_ptr<net::TCPListener> ln_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> pipes_;
};

// This process is the host and also owns the fakes; the guest lives in guestNet and is reached by
// commands wrapped to run there. SetUp prepares what both launchers read at start but starts
// neither: the test opens the host's window and calls startGuest itself.
class P2PEndToEnd : public ::testing::Test {
 protected:
  // Each step feeds the next: the networks come before the sockets opened in them, the relay and
  // forwarder before the routes that carry their ports, and the API fake before the environment
  // that carries its address.
  void SetUp() override {
    ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "the run needs root for network namespaces";
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    // A socket belongs to the network namespace it was opened in, so this has to come before the
    // relay, the forwarder, the API fake and the game server start listening.
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    auto ns = kx::testing::NetNamespace::Create({});
    ASSERT_TRUE(ns) << ns.error().message();
    guestNet = std::move(*ns);
    // The pair: one end here, the other in the guest's network.
    const std::string holder = std::to_string(guestNet->HolderPid());
    for (auto args : std::vector<std::vector<std::string>>{
             {"link", "add", "kxp2pa", "type", "veth", "peer", "name", "kxp2pb", "netns", holder},
             {"addr", "add", std::string(kHostIP) + "/24", "dev", "kxp2pa"},
             {"link", "set", "kxp2pa", "up"}})
      ASSERT_TRUE(run({.path = "ip", .args = args}));
    // The second end is visible only inside the guest's namespace, so its address and state are
    // set by commands wrapped to run there, after the link exists.
    for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", std::string(kGuestIP) + "/24", "dev", "kxp2pb"},
                                                           {"link", "set", "kxp2pb", "up"}})
      ASSERT_TRUE(run(guestNet->Wrap({.path = "ip", .args = args})));

    relay.emplace();
    forward.emplace(relay->joinAddr);
    // Both sides are given the same signaling address. Names under .test are reserved, so it
    // exists in no public DNS.
    const std::string sigURL = "wss://signal.kestrova.test/api/ws";
    // The guest's half of the arrangement, sent as the answer to its connect. Room, session, peer
    // ids and token have to agree with the host's half below; "target" means the host here.
    Value connect = {{"type", "p2p"},
                     {"session_id", "sess_e2e"},
                     {"p2p",
                      {{"room_id", "room_12"},
                       {"peer_id", "peer-guest"},
                       {"target_user_id", kHostUser},
                       {"target_peer_id", "peer-host"},
                       {"signaling_url", sigURL},
                       {"token", "sig-e2e"},
                       {"timeout_ms", 20000}}}};
    // The host's half, seen from the other side: the guest is now the "friend", and friend_peer_id
    // is the peer_id of the answer above.
    Value asked = {{"type", "p2p_connect_requested"},
                   {"event",
                    {{"room_id", "room_12"},
                     {"session_id", "sess_e2e"},
                     {"friend_user_id", kGuestUser},
                     {"host_peer_id", "peer-host"},
                     {"friend_peer_id", "peer-guest"},
                     {"signaling_url", sigURL},
                     {"token", "sig-e2e"},
                     {"timeout_ms", 20000}}}};
    Value routes = {
        {"POST /api/playin/12/connect",
         {{"status", 200},
          {"body", {{"status", true}, {"connect", connect}}},
          {"push", {{"to", kHostUser}, {"frame", asked}}}}},
        {"POST /api/relay/create",
         {{"body",
           {{"status", true},
            {"data",
             {{"relay_id", "r-e2e"},
              {"session_id", "relay-e2e"},
              {"ip", "127.0.0.1"},
              {"port", relay->port()},
              {"secret_message", "host-secret-e2e"},
              {"network_limit", 50}}}}}}},
        {"POST /api/relay/join",
         {{"body",
           {{"status", true},
            {"data",
             {{"session_id", "relay-e2e"},
              {"ip", kHostIP},
              {"port", forward->port()},
              {"secret_message", "join-secret-e2e"},
              {"server_name", "Steve's world"},
              {"network_limit", 50}}}}}}},
        {"GET /api/profile", {{"body", {{"status", true}, {"user", {{"login", "Steve"}, {"public_id", kHostUser}}}}}}},
        {"POST /api/playin/update", {{"body", {{"status", true}}}}},
        {"POST /api/playin/clear", {{"body", {{"status", true}}}}},
        {"GET /api/friends",
         {{"status", 200},
          {"body", {{"status", true}, {"friends", Value::array({{{"user_id", kHostUser}, {"login", "Steve"}},
                                                                {{"user_id", kGuestUser}, {"login", "Alex"}}})}}}}},
    };
    // The first argument maps bearer tokens to user ids, which is how one fake tells its two users
    // apart. The tokens have to match the LauncherToken values written to the session files below.
    api.emplace("tests/backend/server/p2p_desktop/p2p_api_fake.py",
                std::vector<std::string>{Value{{"tok-host", kHostUser}, {"tok-guest", kGuestUser}}.dump(),
                                         tmp.Write("routes.json", routes.dump())});
    ASSERT_GT(api->port(), 0);

    // The host's launcher runs inside this process, so its settings go into the process
    // environment; the guest gets its own list in startGuest. The pid keeps the instance name
    // different between runs.
    env.Set("HOME", tmp / "host-home");
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_INSTANCE", "p2phost" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "host-data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "host-games");
    env.Set("VELKAPI_URL", api->url());
    env.Set("KESTROVA_MONITORING_URL", api->url());
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    env.Set("NODE_PATH", SourceDir() + "/tests/node/node_modules");
    env.Set("KESTROVA_QA_CONTROL_FILE", hostControl);
    env.Set("KESTROVA_QA_CONTROL_TOKEN", kQAToken);
    // Values inherited from the shell that started the test would reach the host's launcher too,
    // so they are cleared.
    for (const char* v : {"KESTROVA_LOG_FILE", "KESTROVA_IPC", "KESTROVA_WINDOW_ID", "DEV", "KESTROVA_P2P_TRANSPORTS"})
      env.Unset(v);
    // Called once the variables above are complete, and before a session is written or the window
    // opened.
    config::ApplyQAOverrides();
    // The server helper is given "node" here because this peer is a JavaScript file. Its arguments
    // select the server role and the text for its kick.
    game.emplace("tests/backend/p2p/mc_game_peer.js", std::vector<std::string>{"server", kKick}, "node");
    ASSERT_GT(game->port(), 0);
    // Each launcher's own session file in its own games folder.
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "guest-games");
    velkapi::auth::Session s;
    s.LauncherToken = "tok-guest";
    s.Username = "Alex";
    s.UUID = "0d3f7c4e-0000-4000-8000-00000000a1ec";
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
    (void)velkapi::auth::SetSessionStoreRoot(tmp / "host-games");
    // The same record is saved again with only token, name and UUID replaced.
    s.LauncherToken = "tok-host";
    s.Username = "Steve";
    s.UUID = "5a1e0c4e-0000-4000-8000-0000000057e5";
    ASSERT_TRUE(s.SaveSplit());
    ASSERT_TRUE(s.Save());
  }
  // Runs after a failed SetUp or an aborted test as well, so the guest may never have started, may
  // still be running, or may have ended through /quit. Waiting after the kill makes sure it is
  // gone before its folder and network are.
  void TearDown() override {
    if (guest && !guest->Exited()) {
      (void)guest->Kill();
      guest->Wait();
    }
    velkapi::auth::SetSessionStoreRoot(savedRoot);
  }

  // Returns once the guest has written its control file with a port. The assertions in here leave
  // only this function, so the caller has to check guestPort before going on.
  void startGuest() {
    proc::Command cmd{.path = binary};
    // The guest reaches the fake across the pair; the loopback address used for the host would
    // lead to the guest's own network.
    const std::string api = Sprintf("http://%s:%d", kHostIP, this->api->port());
    // The instances folder is the one SetUp wrote the guest's session into. The / of a path binds
    // tighter than +, so each path is joined before its variable name is put in front.
    cmd.env = {"HOME=" + tmp / "guest-home",
               "KESTROVA_QA_INSTANCE=p2pguest" + std::to_string(::getpid()),
               "KESTROVA_DATA_DIR=" + tmp / "guest-data",
               "KESTROVA_INSTANCES_DIR=" + tmp / "guest-games",
               "VELKAPI_URL=" + api,
               "KESTROVA_MONITORING_URL=" + api,
               "KESTROVA_QA_FAKE_VERSION=0.0.1",
               "KESTROVA_QA_CONTROL_FILE=" + control,
               std::string("KESTROVA_QA_CONTROL_TOKEN=") + kQAToken};
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    cmd.onStdoutLine = guestOut.Fn();
    cmd.onStderrLine = guestOut.Fn();
    auto p = proc::Start(guestNet->Wrap(cmd));
    ASSERT_TRUE(p) << p.error().message();
    guest = std::move(*p);
    const auto end = SteadyClock::now() + 60s;
    while (SteadyClock::now() < end && !guest->Exited()) {
      // The file may be missing or half written on an early round. Parsing without exceptions then
      // gives a value that is no object, and the loop tries again until the 60 s end or the
      // process exits.
      auto v = Value::parse(kx::testing::Slurp(control), nullptr, false);
      if (v.is_object() && v.contains("port")) {
        guestPort = v["port"].get<int>();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the guest's control server never came up\n" << guestOut.All();
  }
  // The guest's QA control server, asked from inside its network.
  Value qa(const std::string& method, const std::string& path, const std::string& body = "") {
    return qaAt(true, guestPort, method, path, body);
  }
  // The host's, from here.
  Value hostQA(const std::string& method, const std::string& path, const std::string& body = "") {
    // The file is read afresh for each request, because the host's control server starts only with
    // the window, long after SetUp.
    auto v = Value::parse(kx::testing::Slurp(hostControl), nullptr, false);
    return qaAt(false, v.is_object() ? v.value("port", 0) : 0, method, path, body);
  }
  Value qaAt(bool inGuest, int port, const std::string& method, const std::string& path, const std::string& body) {
    proc::Command cmd{.path = "curl",
                      .args = {"-sS", "--max-time", "120", "-X", method, "-H", std::string("X-QA-Token: ") + kQAToken,
                               "--data-binary", body, Sprintf("http://127.0.0.1:%d%s", port, path)}};
    cmd.stdoutMode = proc::Output::Capture;
    // Longer than curl's own 120 s, so a slow request ends with curl's own message and not by
    // being cut off here.
    ScopedContext ctx(Context::Background(), 150s);
    auto r = proc::Run(ctx, inGuest ? guestNet->Wrap(cmd) : cmd);
    if (!r) return Value{{"curl", r.error().message()}};
    return Value::parse(r->stdoutData, nullptr, false);
  }
  // A node peer run to its end inside the guest's network.
  Result<Value> player(const std::string& script, std::vector<std::string> args) {
    // Only stdout is parsed, as one JSON value for the whole run; stderr is captured apart so that
    // warnings from node cannot spoil it.
    proc::Command cmd{.path = "node", .args = {SourceDir() + "/" + script}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = {"NODE_PATH=" + SourceDir() + "/tests/node/node_modules"};
    cmd.stdoutMode = proc::Output::Capture;
    cmd.stderrMode = proc::Output::Capture;
    ScopedContext ctx(Context::Background(), 120s);
    auto r = proc::Run(ctx, guestNet->Wrap(cmd));
    if (!r) return Fail(std::move(r).error());
    return Value::parse(strings::TrimSpace(r->stdoutData), nullptr, false);
  }

  // Declared first because the control paths below are built from it, and because members are
  // destroyed in reverse order: the folder outlasts the processes that use it.
  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  std::unique_ptr<kx::testing::NetNamespace> guestNet;
  // Optionals, since these can only be built once SetUp has made the networks. The forwarder is
  // declared after the relay it dials and so is destroyed before it.
  std::optional<velkapi::relay::testing::RefRelay> relay;
  std::optional<Forward> forward;
  std::optional<kx::testing::PythonServer> api, game;
  std::string savedRoot;
  const std::string binary = kx::testing::BinaryDir() + "/kestrova";
  const std::string control = tmp / "guest-qa/control.json";
  const std::string hostControl = tmp / "host-qa/control.json";
  // Has to stand above guest: the process's callbacks write into it until the process object is
  // gone.
  Lines guestOut;
  std::unique_ptr<proc::Process> guest;
  int guestPort = 0;
};

// runUIMode keeps this thread until quitLauncher is called, so the steps run on a second thread
// that talks to the page and to the guest. The three stages share one window and one guest, and
// each stops its sessions before the next begins.
TEST_F(P2PEndToEnd, HostRoomFriendConnectPlayKickAndStop) {
  auto cl = parseCommandLine("kestrova", {}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);
  auto drive = [&](webview::Window& win) {
    // Polled, because the page's bindings appear only after it has loaded. The script may run many
    // times but subscribes once, guarded by window.__p2p; a second subscription would record each
    // event twice.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto ok = Eval(win,
                         "if (!(window.go && window.go.p2p && window.runtime)) return false;"
                         "if (!window.__p2p) {"
                         "  window.__p2p = [];"
                         "  ['p2p:session:status', 'p2p:session:error', 'p2p:peer:status', 'playwith:updated']"
                         "    .forEach(function (n) {"
                         "      window.runtime.EventsOn(n, function (d) { window.__p2p.push([n, d]); });"
                         "    });"
                         "}"
                         "return true;");
          return ok && *ok == "true";
        },
        60s));
    // The game's address is on this network's loopback, which the guest cannot reach by itself, so
    // a login from there must have come through the proxies.
    auto host = PageCall(win, Sprintf("window.go.p2p.Service.HostStart(%s)",
                                      json::Marshal(Value{{"userId", kHostUser},
                                                          {"minecraftAddr", Sprintf("127.0.0.1:%d", game->port())}})));
    ASSERT_TRUE(host) << host.error().message();
    const std::string hostID = (*host)["id"].get<std::string>();
    EXPECT_TRUE(hostID.starts_with("p2ph-")) << host->dump();
    EXPECT_EQ((*host)["roomId"], "room_12");

    startGuest();
    ASSERT_NE(guestPort, 0);
    // The control server is up before the window gives the service its
    // context; until then a connect is refused before it does anything.
    Value connected;
    // Any other answer, good or bad, ends the wait and is judged by the assertion after it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          connected = qa("POST", "/p2p/connect",
                         Value{{"hostUserId", kHostUser}, {"userId", kGuestUser}, {"onlineMod", "velkapi"}}.dump());
          return connected.value("error", "") != "service not started (ctx is nil)";
        },
        60s));
    ASSERT_TRUE(connected.value("ok", false)) << connected.dump() << "\n" << guestOut.All();
    const auto& rec = connected["result"];
    const std::string clientID = rec["id"].get<std::string>();
    EXPECT_EQ(rec["transport"], "webrtc_direct");
    const std::string port = std::to_string(rec["localPort"].get<int>());

    // A player logs in through both proxies and the data channel, chats
    // both ways and gets the server's kick text.
    auto played = player("tests/backend/p2p/mc_game_peer.js", {"client", port});
    ASSERT_TRUE(played) << played.error().message() << "\n" << guestOut.All();
    EXPECT_EQ((*played)["loggedIn"], true) << played->dump();
    // The extra parentheses are for the macro: without them the preprocessor would split the
    // braces at their commas into several arguments.
    EXPECT_EQ((*played)["chats"], (Value::array({"welcome from server", "server got: hello from client"})));
    EXPECT_EQ((*played)["kick"], (Value{{"text", kKick}})) << played->dump();
    // A status client reads the server's own description.
    auto status = player("tests/backend/server/relay_desktop/mc_peer.js", {"status", "127.0.0.1", port});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ((*status)["version"], "1.8.8") << status->dump();
    EXPECT_EQ((*status)["motd"], "A Minecraft server") << status->dump();

    // A player who stays: both sides show the link and its counters.
    Lines said;
    // Started in the background instead of through player(), because the counters have to be read
    // while this player is still online, and only after its "chatted" line.
    proc::Command stay{.path = "node",
                       .args = {SourceDir() + "/tests/backend/server/p2p_desktop/mc_player.js", "stay", port},
                       .env = {"NODE_PATH=" + SourceDir() + "/tests/node/node_modules"}};
    stay.stdoutMode = proc::Output::Lines;
    stay.stderrMode = proc::Output::Lines;
    stay.onStdoutLine = said.Fn();
    stay.onStderrLine = said.Fn();
    auto stayer = proc::Start(guestNet->Wrap(stay));
    ASSERT_TRUE(stayer) << stayer.error().message();
    ASSERT_TRUE(said.WaitFor("chatted")) << said.All();

    // Returns the first peer that is directly connected, or null when there is none; a peer in
    // another state counts as absent. It reads the host's room and the guest's client alike, as
    // both list "peers".
    auto peerOf = [](const Value& snapshot) {
      for (const auto& p : snapshot.value("peers", Value::array()))
        if (p.value("status", "") == "direct_connected") return p;
      return Value();
    };
    Value hostPeer, guestPeer, guestStatus;
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto st = PageCall(win, "window.go.p2p.Service.GetStatus()");
          if (!st) return false;
          hostPeer = peerOf((*st)["hosts"][hostID]);
          return hostPeer.is_object() && hostPeer.value("bytesIn", 0) > 0 && hostPeer.value("bytesOut", 0) > 0;
        },
        30s))
        << hostPeer.dump();
    EXPECT_EQ(hostPeer["transport"], "webrtc_direct");
    EXPECT_EQ(hostPeer["userId"], kGuestUser);
    // The guest's view of the same link, found by the client id its connect returned and polled
    // because the counters are snapshots.
    ASSERT_TRUE(WaitUntil(
        [&] {
          guestStatus = qa("GET", "/p2p/status")["result"]["p2p"]["clients"][clientID];
          guestPeer = peerOf(guestStatus);
          return guestPeer.is_object() && guestPeer.value("bytesIn", 0) > 0 && guestPeer.value("bytesOut", 0) > 0;
        },
        30s))
        << guestStatus.dump();
    EXPECT_EQ(guestPeer["transport"], "webrtc_direct");
    EXPECT_EQ(guestStatus["currentTransport"], "webrtc_direct");
    // The first player and the status client have left by now, so the one connection is the player
    // who stays.
    EXPECT_EQ(guestStatus["activeConnections"], 1);

    EXPECT_FALSE(heardOf(win, "playwith:updated").empty());
    auto asked = heardOf(win, "p2p:peer:status");
    // The first event comes from the request frame that the API fake pushed when the guest
    // connected, so its ids are those set up in SetUp.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front()["hostId"], hostID);
    EXPECT_EQ(asked.front()["event"]["session_id"], "sess_e2e");
    EXPECT_EQ(asked.front()["event"]["friend_user_id"], kGuestUser);

    // The host removes the player: the guest's link ends.
    auto kicked = PageCall(win, Sprintf("window.go.p2p.Service.KickPeerUser(%d)", kGuestUser));
    ASSERT_TRUE(kicked) << kicked.error().message();
    // "loggedIn" belongs to the script's closing record. Waiting for the exit after it means the
    // output is complete before it is parsed.
    ASSERT_TRUE(said.WaitFor("loggedIn")) << said.All();
    (*stayer)->Wait();
    auto gone = PageCall(win, "window.go.p2p.Service.GetStatus()");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(peerOf((*gone)["hosts"][hostID]).is_null()) << gone->dump();
    // The script prints plain lines before its record, so the JSON is taken from the first brace
    // on. A null "kick" in it tells a cut link from a kick by the game, which would carry kKick.
    auto stayed = Value::parse(said.All().substr(said.All().find('{')), nullptr, false);
    EXPECT_EQ(stayed["loggedIn"], true) << said.All();
    EXPECT_EQ(stayed["kick"], nullptr) << "the link ended, the game did not kick";
    // The guest learns of the end by itself and perhaps a moment later, hence the polling. The
    // default of -1 keeps a missing field from passing as 0.
    ASSERT_TRUE(WaitUntil(
        [&] {
          guestStatus = qa("GET", "/p2p/status")["result"]["p2p"]["clients"][clientID];
          return guestStatus.value("activeConnections", -1) == 0;
        },
        30s))
        << guestStatus.dump();
    EXPECT_TRUE(peerOf(guestStatus).is_null()) << guestStatus.dump();

    auto stopped = PageCall(win, "window.go.p2p.Service.StopAll()");
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, 1);
    EXPECT_EQ(qa("POST", "/p2p/stop")["result"], (Value{{"stopped", 1}}));

    // Only the relay allowed: the guest asks the host's launcher for a relay
    // session; the page's service routes the request to its room, which has
    // no relay provider (the page gives none) and answers so. The game hears
    // the proxy's own text at once, not after the 15 s wait.
    auto again = PageCall(win, Sprintf("window.go.p2p.Service.HostStart(%s)",
                                       json::Marshal(Value{{"userId", kHostUser},
                                                           {"minecraftAddr", Sprintf("127.0.0.1:%d", game->port())}})));
    ASSERT_TRUE(again) << again.error().message();
    auto relayOnly = qa("POST", "/p2p/connect",
                        Value{{"hostUserId", kHostUser}, {"userId", kGuestUser}, {"transports", {"relay"}}}.dump());
    ASSERT_TRUE(relayOnly.value("ok", false)) << relayOnly.dump();
    // The proxy answers only a handshake it reads within its first 30 ms;
    // the forwarder hands it the node client's opening bytes at once, as a
    // game writes them right after connecting.
    kx::testing::OpeningForwarder opening(relayOnly["result"]["localPort"].get<int>(), guestNet.get());
    const auto t0 = SteadyClock::now();
    auto refused = player("tests/backend/p2p/mc_game_peer.js", {"client", opening.port()});
    ASSERT_TRUE(refused) << refused.error().message();
    // Just under the 15 s wait, so a refusal that came only from the timeout fails here even
    // though its text might match. The time includes starting node.
    EXPECT_LT(SteadyClock::now() - t0, 14s) << "answered, not timed out";
    EXPECT_EQ((*refused)["loggedIn"], false) << refused->dump();
    EXPECT_EQ((*refused)["disconnect"]["text"],
              "Не удалось соединиться напрямую, а прокси-сервер недоступен. Попробуйте ещё раз через минуту.")
        << refused->dump();
    Value relayAsked;
    // The page's list still holds the first stage's events, so the request is picked by its type;
    // the last match wins.
    for (const auto& e : heardOf(win, "p2p:peer:status"))
      if (e["event"].value("type", "") == "relay_requested") relayAsked = e;
    ASSERT_TRUE(relayAsked.is_object()) << Value(heardOf(win, "p2p:peer:status")).dump();
    EXPECT_EQ(relayAsked["hostId"], (*again)["id"]);
    EXPECT_EQ(relayAsked["event"]["session_id"], "sess_e2e");
    EXPECT_EQ(relayAsked["event"]["payload"]["reason"], "webrtc_not_allowed");
    auto stoppedAgain = PageCall(win, "window.go.p2p.Service.StopAll()");
    ASSERT_TRUE(stoppedAgain);
    EXPECT_EQ(*stoppedAgain, 1);
    EXPECT_EQ(qa("POST", "/p2p/stop")["result"], (Value{{"stopped", 1}}));

    // A world shared the way a running game shares it (its log names the
    // LAN port; a relay host session and a room with a relay provider):
    // the same relay-only login now goes through the relay.
    tmp.Write("world/logs/latest.log", Sprintf("[12:00:00] [Server thread/INFO]: Starting integrated minecraft server\n"
                                               "[12:00:05] [Server thread/INFO]: Local game hosted on port %d\n",
                                               game->port()));
    auto shared = hostQA("POST", "/p2p/host/start",
                         Value{{"gameDir", tmp / "world"}, {"version", "1.8.8"}, {"onlineMod", "online"},
                               {"canConnect", "friends"}, {"worldName", "Steve's world"}, {"waitTimeoutMs", 30000}}
                             .dump());
    ASSERT_TRUE(shared.value("ok", false)) << shared.dump();
    EXPECT_EQ(shared["result"]["roomId"], "room_12");
    // The id from the fake's answer to /api/relay/create, so the share did open a host session;
    // the guest later gets the same id from /api/relay/join.
    EXPECT_EQ(shared["result"]["relaySessionId"], "relay-e2e");
    auto viaRelay = qa("POST", "/p2p/connect",
                       Value{{"hostUserId", kHostUser}, {"userId", kGuestUser}, {"onlineMod", "online"},
                             {"transports", {"relay"}}}.dump());
    ASSERT_TRUE(viaRelay.value("ok", false)) << viaRelay.dump();
    const std::string relayClient = viaRelay["result"]["id"].get<std::string>();
    auto relayed = player("tests/backend/p2p/mc_game_peer.js",
                          {"client", std::to_string(viaRelay["result"]["localPort"].get<int>())});
    ASSERT_TRUE(relayed) << relayed.error().message() << "\n" << guestOut.All();
    EXPECT_EQ((*relayed)["loggedIn"], true) << relayed->dump();
    EXPECT_EQ((*relayed)["chats"], (Value::array({"welcome from server", "server got: hello from client"})));
    EXPECT_EQ((*relayed)["kick"], (Value{{"text", kKick}})) << relayed->dump();
    EXPECT_FALSE(relay->joined(1).empty()) << "the login crossed the relay";
    auto relayStatus = qa("GET", "/p2p/status")["result"]["p2p"]["clients"][relayClient];
    EXPECT_EQ(relayStatus["currentTransport"], "relay") << relayStatus.dump();
    // The relay's side is looked at only after this stop has answered.
    EXPECT_EQ(hostQA("POST", "/p2p/stop")["result"], (Value{{"stopped", 0}})) << "the share is not the page's";
    EXPECT_TRUE(relay->hostGone()) << "the share's relay link ended";
    EXPECT_EQ(qa("POST", "/p2p/stop")["result"], (Value{{"stopped", 1}}));
    (void)qa("POST", "/quit");
  };
  // quitLauncher is reached on every path: a failed assertion inside drive returns from drive
  // alone. Without that call runUIMode would not return and the test would hang.
  std::thread driver([&] {
    if (WaitUntil([] { return getLauncherCtx() != nullptr; }, 60s))
      drive(*getLauncherCtx());
    else
      ADD_FAILURE() << "the main window never came up";
    quitLauncher();
  });
  auto st = runUIMode(*cl);
  // Joined before the assertion, because leaving the function with a joinable thread would
  // terminate the process. The window is reset last, when the driver can no longer be using it.
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  detail::resetLauncherWindow();
}

}  // namespace
}  // namespace kx::launcher
