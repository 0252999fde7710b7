/*
 * Drives the local game proxy from both sides: a game client connects to its loopback port, the
 * proxy answers a probe itself or asks a TunnelDialer for a tunnel, and bytes are then copied both
 * ways until one side ends. The fixture swaps the LAN announcer for a recording one and puts the
 * saved one back afterwards. Far ends are loopback listeners wrapped as relay tunnels, in one test
 * with a real game server process behind HostProxy. Callbacks and far ends run on other threads,
 * so a test waits on a Signal, a Counter or a promise before it reads what they wrote. The last
 * test does without the fixture and works mainly on in-memory pipes.
 */
#include "backend/p2p/session/proxy.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "backend/p2p/session/lan.h"
#include "backend/p2p/session/mcanswer.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/net/net.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/node_peer.h"
#include "support/opening_forwarder.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using kx::testing::EnvGuard;
using kx::testing::OpeningForwarder;
using namespace std::chrono_literals;

// The relay tunnel test names the same script by its path from the source root, so moving the
// script means changing both.
constexpr std::string_view kPeer = "../backend/p2p/mc_game_peer.js";

// The first argument picks the script's role, such as "client" or "ping". A failed run comes back
// as the error through KX_TRY; otherwise the trimmed output is parsed as one JSON document.
Result<json::Value> runPeer(const std::vector<std::string>& args) {
  auto out = KX_TRY(kx::testing::RunNodePeer(std::string(kPeer), args));
  return json::Value::parse(strings::TrimSpace(out));
}

// The relay area's announcer as the proxy sees it: whether it is on, and
// what was started and stopped.
struct Announcements {
  // Guards started and stopped, as an announcer can be stopped from a proxy task while the test
  // reads the count.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> started;
  int stopped = 0;

  // Both closures keep this object's address, so it has to outlive every proxy started with them.
  // The stop function adds one on each call and hides no repeats, which is what lets a test prove
  // that the proxy stops its announcer once.
  LanAnnouncerStarter starter() {
    return [this](const Context&, std::string_view name, int port) {
      std::lock_guard lk(mu);
      started.emplace_back(std::string(name), port);
      return std::function<void()>([this] {
        std::lock_guard lk(mu);
        ++stopped;
        cv.notify_all();
      });
    };
  }
  int stops() {
    std::lock_guard lk(mu);
    return stopped;
  }
};

// Fires once, for the test to wait on.
struct Signal {
  std::promise<void> p;
  // Built from p, so it must be declared after it: members are initialised in the order of their
  // declaration.
  std::shared_future<void> f = p.get_future().share();
  std::once_flag once;
  void fire() {
    // A second set_value on a promise throws, and callbacks such as onConnEnd may come more than
    // once; call_once lets the later ones pass without effect.
    std::call_once(once, [&] { p.set_value(); });
  }
  bool wait(Duration d = 20s) { return f.wait_for(d) == std::future_status::ready; }
};

// Counts events of other tasks; a test waits for the count it expects.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  // Wakes as soon as n reaches want, then asks for exact equality: with want 4, a count of 5 at
  // that moment gives false, as does running out of time. An event that comes after the return
  // goes unnoticed.
  bool waitFor(int want, Duration d = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return n >= want; }) && n == want;
  }
};

// Blocks until a Read fails. An error and the end of the stream look the same to the caller, who
// gets whatever came before.
std::string readAll(net::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

// What the proxy answers a probe. The proxy looks for the line for 30 ms
// from its first read; written after a dial, it could come later than that
// from a thread held up between the two, and be taken for a silent game.
// Queued before the connection exists, it is there at that first read.
std::string probe(int port) {
  UniqueFd c = kx::testing::ConnectWithOpening(port, kProxyPing);
  std::string out;
  char buf[256];
  // A failed connect leaves c empty, so the loop is skipped and "" is returned. Otherwise it reads
  // until the proxy closes, so a result equal to kProxyPong also shows that nothing followed the
  // answer.
  for (ssize_t n; c && (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A TCP listener standing in for the far end of a tunnel: every accepted
// connection goes to fn on its own task.
class farEnd {
 public:
  // The accept loop and the connections run in one task group. Two connections would run fn at the
  // same time, so what fn captures has to allow for that or the test must make a single
  // connection.
  explicit farEnd(std::function<void(std::shared_ptr<net::Conn>)> fn) : fn_(std::move(fn)) {
    // Port 0 leaves the choice to the system; addr() tells which port was taken.
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    tasks_.Go([this](const Context&) {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        tasks_.Go([this, c = *c](const Context&) { fn_(c); });
      }
    });
  }
  // The listener is closed before Stop because the accept loop leaves only when Accept fails;
  // Accept is given no context that could end it.
  ~farEnd() {
    (void)ln_->Close();
    tasks_.Stop();
  }
  std::string addr() const { return ln_->Addr(); }
  // The dialer keeps a pointer to this farEnd, so tests declare the farEnd before the proxy and it
  // is destroyed after it. The kind is passed on as the tunnel's label; the connection is plain
  // TCP whatever it says.
  TunnelDialer dialer(std::string kind = "relay") {
    return [this, kind](const Context& ctx) -> Result<std::shared_ptr<Tunnel>> {
      auto c = KX_TRY(net::Dial(ctx, "tcp", addr()));
      return std::shared_ptr<Tunnel>(NewRelayTunnelWithKind(c, kind));
    };
  }

 private:
  std::function<void(std::shared_ptr<net::Conn>)> fn_;
  std::shared_ptr<net::Listener> ln_;
  TaskGroup tasks_;
};

class P2PProxyGameTest : public ::testing::Test {
 protected:
  // The setting "0" keeps the proxy on loopback but does not stop it from calling the starter, so
  // the recording starter is needed as well.
  void SetUp() override {
    env.Set("NODE_PATH", kx::testing::SourceDir() + "/tests/node/node_modules");
    env.Set("KESTROVA_LAN_ANNOUNCE", "0");
    saved = SetLanAnnouncerStarter(ann.starter());
  }
  // The hook must not outlive the fixture, since the recording starter points into ann.
  void TearDown() override { SetLanAnnouncerStarter(saved); }

  // A failed start is recorded here and returned as null, so each caller follows up with
  // ASSERT_TRUE before using the proxy. Port 0 lets the system choose.
  std::shared_ptr<LocalProxy> start(TunnelDialer dialer, int port = 0, std::string_view name = "World") {
    auto p = StartLocalProxyWithDialer(Context::Background(), port, name, std::move(dialer));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }

  EnvGuard env;
  Announcements ann;
  LanAnnouncerStarter saved;
};

TEST_F(P2PProxyGameTest, FailedDialAnswersStatusAndLoginInTheGamesProtocol) {
  // Two status clients and two logins make four ends; waitFor(4) at the bottom also fails if a
  // fifth has been counted by then.
  Counter ends;
  // No dial succeeds, so whatever the peers read was written by the proxy itself, in the protocol
  // the game speaks.
  auto proxy = start([](const Context&) -> Result<std::shared_ptr<Tunnel>> {
    return Fail(Error("host offline"));
  });
  ASSERT_TRUE(proxy);
  proxy->onConnEnd = [&](const std::optional<Error>& err, int active) {
    EXPECT_TRUE(err && err->message() == "host offline");
    EXPECT_EQ(active, 0);
    ends.add();
  };
  OpeningForwarder game(proxy->Port());
  std::string port = game.port();
  const std::string text = "Не удалось подключиться к другу: host offline";

  // Both status clients run their whole exchange: the answer, then the
  // pong to their ping.
  auto util = runPeer({"utilstatus", port});
  ASSERT_TRUE(util) << util.error().message();
  EXPECT_EQ((*util)["motd"], text);
  EXPECT_EQ((*util)["version"]["name"], "Kestrova");
  // The script reports the word "number" and not a measurement, so the check does not depend on
  // timing.
  EXPECT_EQ((*util)["latency"], "number");

  auto ping = runPeer({"ping", port, "1.20.1"});
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ((*ping)["description"]["text"], text);
  // 763 is the protocol number of 1.20.1, the version handed to the peer.
  EXPECT_EQ((*ping)["version"]["protocol"], 763);
  EXPECT_TRUE(ping->contains("latency")) << ping->dump();

  auto login = runPeer({"client", port});
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ((*login)["loggedIn"], false);
  EXPECT_EQ((*login)["disconnect"], json::Value({{"text", text}}));

  // The owner's own text for the game.
  proxy->errorText = [](const Error& e) { return "Друг не в сети (" + e.message() + ")"; };
  auto custom = runPeer({"client", port});
  ASSERT_TRUE(custom) << custom.error().message();
  EXPECT_EQ((*custom)["disconnect"], json::Value({{"text", "Друг не в сети (host offline)"}}));
  // Each answer is followed by a short drain before the end is reported.
  EXPECT_TRUE(ends.waitFor(4));
  EXPECT_EQ(proxy->ActiveConnections(), 0);
}

TEST_F(P2PProxyGameTest, ProbeIsAnsweredWithoutDialling) {
  // Atomic because the dialer would run on a proxy task. By the time probe returns the stream has
  // ended, so a dial made for it would already be counted.
  std::atomic<int> dials{0};
  auto proxy = start([&](const Context&) -> Result<std::shared_ptr<Tunnel>> {
    ++dials;
    return Fail(Error("unused"));
  });
  ASSERT_TRUE(proxy);
  EXPECT_EQ(probe(proxy->Port()), kProxyPong);  // and then the end of the stream
  EXPECT_EQ(dials.load(), 0);
  EXPECT_EQ(proxy->ActiveConnections(), 0);
}

TEST_F(P2PProxyGameTest, FirstBytesReachTheTunnelFirstAndUnchanged) {
  Signal got;
  std::string received;
  farEnd far([&](std::shared_ptr<net::Conn> c) {
    char buf[4096];
    while (received.size() < 64) {
      auto n = c->Read(buf, sizeof buf);
      if (!n) break;
      received.append(buf, *n);
      auto h = parseMCHandshake(received);
      // A login start for "Steve" takes 8 bytes: packet length, packet id, name length and five
      // letters. More than consumed + 7 therefore means that all of it has arrived; stopping at
      // the handshake alone could leave the substring below too short.
      if (h.ok && received.size() > static_cast<size_t>(h.consumed) + 7) break;
    }
    // received is not touched after this, so the test thread can read it without a lock once wait
    // returns.
    got.fire();
    (void)c->Close();
  });
  auto proxy = start(far.dialer());
  ASSERT_TRUE(proxy);
  std::thread game([&] { (void)runPeer({"client", std::to_string(proxy->Port())}); });
  ASSERT_TRUE(got.wait());
  game.join();
  // The game's handshake (1.8.8 is protocol 47, next state login), then
  // its login start for "Steve", exactly as the game wrote them.
  MCHandshake h = parseMCHandshake(received);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.protocol, 47);
  EXPECT_EQ(h.address, "127.0.0.1");
  EXPECT_EQ(h.port, proxy->Port());
  EXPECT_EQ(h.nextState, 2);
  std::string loginStart = mcFramePacket(0, std::string("\x05") + "Steve");
  EXPECT_EQ(received.substr(static_cast<size_t>(h.consumed), loginStart.size()), loginStart);
}

TEST_F(P2PProxyGameTest, SilentClientStillGetsATunnel) {
  Signal dialled;
  std::promise<std::string> firstAtFar;
  farEnd far([&](std::shared_ptr<net::Conn> c) {
    char buf[64];
    auto n = c->Read(buf, sizeof buf);
    // A failed read still fulfils the promise, with an empty string, so the test fails on the
    // comparison at once and not on a 20 s wait.
    firstAtFar.set_value(n ? std::string(buf, *n) : "");
    (void)c->Write("welcome", 7);
    (void)c->Close();
  });
  auto inner = far.dialer();
  // Reports the dial before passing it on. The client writes only after this signal; earlier bytes
  // could fall inside the 30 ms and test the path for clients that speak first.
  auto proxy = start([&](const Context& ctx) {
    dialled.fire();
    return inner(ctx);
  });
  ASSERT_TRUE(proxy);
  auto c = net::Dial(Context::Background(), "tcp", proxy->LocalAddr);
  ASSERT_TRUE(c);
  ASSERT_TRUE(dialled.wait());  // the 30 ms passed without a byte
  ASSERT_TRUE((*c)->Write("late bytes", 10));
  auto f = firstAtFar.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "late bytes");
  // Returns only when the far end's close has travelled back through the proxy to the game's side.
  EXPECT_EQ(readAll(**c), "welcome");
}

TEST_F(P2PProxyGameTest, PortsAndAnnouncing) {
  auto dial = [](const Context&) -> Result<std::shared_ptr<Tunnel>> { return Fail(Error("x")); };
  std::vector<std::shared_ptr<net::TCPListener>> busy;
  // A false result means the port was taken already, which serves the later loop just as well, so
  // the loop ignores it.
  auto hold = [&](int port) {
    auto l = net::ListenTCP("tcp", "127.0.0.1:" + std::to_string(port));
    if (l) busy.push_back(*l);
    return static_cast<bool>(l);
  };
  // Below the ephemeral range, so no other test's connection is handed
  // these ports meanwhile.
  int base = kx::testing::ClosedLoopbackPort();
  ASSERT_TRUE(hold(base));
  {
    auto p = start(dial, base, " World ");
    ASSERT_TRUE(p);
    // base is held, so the proxy moves one port up, and the announcer is told the port it got,
    // with the name trimmed.
    EXPECT_EQ(p->Port(), base + 1);
    EXPECT_EQ(p->LocalAddr, "127.0.0.1:" + std::to_string(base + 1));  // announcing off: loopback only
    // Declared after p and so released before p is destroyed. Destroying p stops the announcer,
    // which takes the same mutex; in the other order the block would deadlock at its end.
    std::lock_guard lk(ann.mu);
    ASSERT_EQ(ann.started.size(), 1u);
    EXPECT_EQ(ann.started[0], std::make_pair(std::string("World"), base + 1));
  }
  // Together with base this occupies 200 ports in a row, base to base + 199. With no free port in
  // reach, the start must fail with the bind's own error.
  for (int port = base + 1; port < base + 200; ++port) hold(port);
  auto none = StartLocalProxyWithDialer(Context::Background(), base, "", dial);
  ASSERT_FALSE(none);
  EXPECT_TRUE(strings::Contains(none.error().message(), "address already in use")) << none.error().message();
  busy.clear();

  // Spaces and capitals still count as on, and the proxy then listens on all interfaces, not just
  // loopback.
  env.Set("KESTROVA_LAN_ANNOUNCE", " TRUE ");
  auto open = start(dial);
  ASSERT_TRUE(open);
  EXPECT_TRUE(strings::HasPrefix(open->LocalAddr, "0.0.0.0:")) << open->LocalAddr;
  // A missing dialer is refused at the start, not when the first game connects.
  auto missing = StartLocalProxyWithDialer(Context::Background(), 0, "", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "nil tunnel dialer");
}

TEST_F(P2PProxyGameTest, StopAnnounceOnStopsTheAnnouncerAndTheProxyKeepsListening) {
  auto proxy = start([](const Context&) -> Result<std::shared_ptr<Tunnel>> { return Fail(Error("room closed")); });
  ASSERT_TRUE(proxy);
  Signal ended;
  // Chosen by message: this error means that further dials are pointless, so the room should no
  // longer be advertised, though the game still gets its refusal text.
  proxy->stopAnnounceOn = [](const Error& e) { return e.message() == "room closed"; };
  proxy->onConnEnd = [&](const std::optional<Error>&, int) { ended.fire(); };
  OpeningForwarder game(proxy->Port());
  auto login = runPeer({"client", game.port()});
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ((*login)["disconnect"]["text"], "Не удалось подключиться к другу: room closed");
  ASSERT_TRUE(ended.wait());
  // Read straight after onConnEnd, so the announcer has to be stopped before that callback runs.
  EXPECT_EQ(ann.stops(), 1);
  // Still listening: the probe is answered.
  EXPECT_EQ(probe(proxy->Port()), kProxyPong);
  // A plain bool is enough as long as onClose has finished by the time Close returns, and the
  // check below relies on that.
  bool closed = false;
  proxy->onClose = [&] { closed = true; };
  ASSERT_TRUE(proxy->Close());
  ASSERT_TRUE(proxy->Close());
  EXPECT_TRUE(closed);
  EXPECT_EQ(ann.stops(), 1);  // stopped once only
  EXPECT_FALSE(net::Dial(Context::Background(), "tcp", proxy->LocalAddr));
}

TEST_F(P2PProxyGameTest, AContextThatEndsClosesTheProxy) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = StartLocalProxyWithDialer(ctx, 0, "", [](const Context&) -> Result<std::shared_ptr<Tunnel>> {
    return Fail(Error("x"));
  });
  ASSERT_TRUE(p);
  Signal closed;
  (*p)->onClose = [&] { closed.fire(); };
  // Nobody calls Close here; the proxy notices the ended context on its own task, hence the
  // Signal.
  cancel();
  ASSERT_TRUE(closed.wait());  // within the accept slice of 500 ms
  EXPECT_EQ(ann.stops(), 1);
}

TEST_F(P2PProxyGameTest, DroppingTheProxyEndsItsCopies) {
  Signal holding;
  farEnd far([&](std::shared_ptr<net::Conn> c) {
    holding.fire();
    (void)readAll(*c);  // holds the tunnel open until the proxy lets go
  });
  auto proxy = start(far.dialer());
  ASSERT_TRUE(proxy);
  auto c = net::Dial(Context::Background(), "tcp", proxy->LocalAddr);
  ASSERT_TRUE(c);
  // The client stays silent, so the tunnel comes after the 30 ms. Waiting for the far end makes
  // sure that a copy is running before the proxy is dropped.
  ASSERT_TRUE(holding.wait());
  EXPECT_EQ(proxy->ActiveConnections(), 1);
  // Gives up the test's only reference while the far end is still reading; the proxy must end both
  // connections itself, or readAll below would never return.
  proxy.reset();
  EXPECT_EQ(readAll(**c), "");  // the game's connection ends with the proxy
  EXPECT_EQ(ann.stops(), 1);
}

TEST_F(P2PProxyGameTest, ARealClientPlaysThroughARelayTunnelToTheHostsGame) {
  // The helper runs the script with the interpreter given last, here node. The same script plays
  // the server, and its second argument is the text it kicks the client with.
  kx::testing::PythonServer game(std::string("tests/backend/p2p/mc_game_peer.js"), {"server", "Сервер закрыт"},
                             "/usr/bin/node");
  ASSERT_NE(game.port(), 0);
  HostProxy host{"127.0.0.1:" + std::to_string(game.port())};
  std::promise<Status> served;
  farEnd far([&](std::shared_ptr<net::Conn> c) {
    // The promise can be set once, which fits the single client below. The host labels its end
    // "direct_ip" while the proxy's end says "relay"; each side keeps its own label.
    served.set_value(host.ServePeer(Context::Background(), NewRelayTunnelWithKind(c, "direct_ip")));
  });
  // Holds the tunnel beyond the connection, so its counters can still be read after the proxy has
  // let go of it.
  std::shared_ptr<Tunnel> used;
  auto inner = far.dialer("relay");
  auto proxy = start([&](const Context& ctx) -> Result<std::shared_ptr<Tunnel>> {
    auto t = KX_TRY(inner(ctx));
    used = t;
    return t;
  });
  ASSERT_TRUE(proxy);
  Signal ended;
  std::optional<Error> endErr;
  proxy->onConnEnd = [&](const std::optional<Error>& err, int active) {
    endErr = err;
    EXPECT_EQ(active, 0);
    ended.fire();
  };
  auto seen = runPeer({"client", std::to_string(proxy->Port())});
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ((*seen)["loggedIn"], true);
  EXPECT_EQ((*seen)["chats"], json::Value({"welcome from server", "server got: hello from client"}));
  EXPECT_EQ((*seen)["kick"], json::Value({{"text", "Сервер закрыт"}}));
  ASSERT_TRUE(ended.wait());
  EXPECT_TRUE(isSoftProxyClose(endErr)) << endErr->message();
  auto f = served.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // Counted from the proxy's end: BytesIn is what the host's game sent, BytesOut what the client
  // sent. The limits are low floors, not exact sizes.
  auto st = used->Stats();
  EXPECT_GT(st.BytesIn, 100u);
  EXPECT_GT(st.BytesOut, 30u);
  EXPECT_EQ(st.State, "closed");
  EXPECT_EQ(used->Kind(), "relay");
}

TEST(P2PProxyParts, HostProxyAndCopyRules) {
  auto [a, b] = net::Pipe();
  auto t = NewRelayTunnelWithKind(a, "direct_ip");
  HostProxy nowhere{"127.0.0.1:1"};
  auto s = nowhere.ServePeer(Context::Background(), t);
  ASSERT_FALSE(s);
  EXPECT_TRUE(strings::HasPrefix(s.error().message(), "tcp connected to minecraft failed: dial tcp 127.0.0.1:1"))
      << s.error().message();
  EXPECT_EQ(t->Stats().State, "closed");  // the tunnel is closed before the error returns
  EXPECT_EQ(ServePeer(nullptr, Context::Background(), t).error().message(), "nil host proxy");
  EXPECT_EQ(nowhere.ServePeer(Context::Background(), nullptr).error().message(), "nil tunnel");

  // No error at all counts as soft too, so callers can pass a result without checking it first. A
  // reset or an unexpected end is not soft.
  for (const auto& e : std::vector<std::optional<Error>>{std::nullopt, ErrEOF(), ErrCanceled(), net::ErrClosed(),
                                                         net::ErrClosedPipe()}) {
    EXPECT_TRUE(isSoftProxyClose(e));
  }
  EXPECT_FALSE(isSoftProxyClose(Error("connection reset by peer")));
  EXPECT_FALSE(isSoftProxyClose(ErrUnexpectedEOF()));

  // The game closes its socket: the end of its stream is soft, so the
  // tunnel direction's result is reported.
  auto [game, proxySide] = net::Pipe();
  auto [tunA, tunB] = net::Pipe();
  auto tunnel = NewRelayTunnelWithKind(tunA, "relay");
  std::promise<Status> result;
  // proxySide is copied under a new name because lambdas cannot capture structured bindings before
  // C++20.
  std::thread copy([&, ps = proxySide] { result.set_value(proxyConnTunnel(Context::Background(), ps, tunnel)); });
  ASSERT_TRUE(game->Write("hi", 2));
  char buf[8];
  auto n = tunB->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hi");
  (void)game->Close();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  copy.join();
  Status r = f.get();
  // Turns success into nullopt, so a clean result and a soft error both pass.
  EXPECT_TRUE(isSoftProxyClose(r ? std::nullopt : std::optional<Error>(r.error())));

  // A prefix runs ahead of the connection's own bytes.
  auto [x, y] = net::Pipe();
  connWithReader w(x, "abc");
  std::thread writer([y = y] { (void)y->Write("def", 3); });
  char out[2];
  std::string all;
  // Two-byte reads over a three-byte prefix put a read on the border between prefix and
  // connection. The loop takes whatever count comes back, so a short read of just "c" is as good
  // as "cd".
  while (all.size() < 6) {
    auto k = w.Read(out, sizeof out);
    ASSERT_TRUE(k);
    all.append(out, *k);
  }
  writer.join();
  EXPECT_EQ(all, "abcdef");
  // value_or(9) keeps a failed read apart from a read of zero bytes.
  EXPECT_EQ(w.Read(out, 0).value_or(9), 0u);
}

}  // namespace
}  // namespace kx::p2p::session
