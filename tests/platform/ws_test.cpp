// The WebSocket layer against itself: echo, deadlines, the read limit,
// Close from another thread, refused handshakes and the server's plain
// answers; wss:// through a TLS front with a test certificate authority,
// and the proxy taken from the environment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <future>
#include <map>
#include <thread>

#include "platform/net/conn.h"
#include "platform/ws/ws.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "support/tls_front.h"

namespace kx::ws {
namespace {

using namespace std::chrono_literals;

// A server that echoes every message on "/echo" and keeps the
// connection it upgraded for the test to look at.
class WsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Listen("127.0.0.1:0", [this](Exchange& ex) {
      const auto& r = ex.request();
      if (r.path == "/teapot") return ex.Reply(418, "short and stout\n");
      if (r.path == "/silent") {
        // Upgrades and never reads: the client's deadline must end the wait.
        auto c = ex.Upgrade({});
        if (c) held.push_back(*c);
        return;
      }
      auto c = ex.Upgrade({});
      if (!c) return;
      (*c)->SetReadLimit(1024);
      for (;;) {
        auto m = (*c)->ReadMessage();
        if (!m) {
          std::lock_guard lk(mu);
          lastReadError = m.error().message();
          return;
        }
        if (!(*c)->WriteMessage(m->type, m->data)) return;
      }
    });
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
  }
  void TearDown() override {
    for (auto& c : held) c->Close();
    srv->Close();
  }
  std::string url(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(srv->Port()) + path; }

  std::unique_ptr<Server> srv;
  std::vector<std::shared_ptr<Conn>> held;
  std::mutex mu;
  std::string lastReadError;
};

TEST_F(WsServer, EchoesTextAndBinaryMessages) {
  auto c = Dial(Context::Background(), url("/echo"));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->WriteText("привет"));
  ASSERT_TRUE((*c)->WriteMessage(MessageType::Binary, std::string("\0\1\2", 3)));
  auto a = (*c)->ReadMessage();
  auto b = (*c)->ReadMessage();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, MessageType::Text);
  EXPECT_EQ(a->data, "привет");
  EXPECT_EQ(b->type, MessageType::Binary);
  EXPECT_EQ(b->data, std::string("\0\1\2", 3));
  EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + std::to_string(srv->Port()));
}

TEST_F(WsServer, AMessageOverTheReadLimitEndsTheConnection) {
  auto c = Dial(Context::Background(), url("/echo"));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->WriteText(std::string(2048, 'x')));
  EXPECT_FALSE((*c)->ReadMessage());
  srv->Close();  // waits for the handler
  EXPECT_EQ(lastReadError, "websocket: read limit exceeded");
}

TEST_F(WsServer, PingsAreAnsweredWithPongs) {
  auto c = Dial(Context::Background(), url("/echo"));
  ASSERT_TRUE(c);
  std::promise<std::string> pong;
  (*c)->SetPongHandler([&](std::string_view p) { pong.set_value(std::string(p)); });
  ASSERT_TRUE((*c)->WritePing("hi"));
  // Pongs are seen while reading.
  ASSERT_TRUE((*c)->WriteText("x"));
  ASSERT_TRUE((*c)->ReadMessage());
  auto f = pong.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hi");
}

TEST_F(WsServer, AReadDeadlineEndsAWaitingRead) {
  auto c = Dial(Context::Background(), url("/silent"));
  ASSERT_TRUE(c);
  // The start comes first: the deadline is then at least 100 ms after it.
  const auto start = SteadyClock::now();
  (*c)->SetReadDeadline(start + 100ms);
  auto m = (*c)->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), net::ErrTimeout())) << m.error().message();
  EXPECT_GE(SteadyClock::now() - start, 100ms);
  // The connection stays broken.
  EXPECT_FALSE((*c)->ReadMessage());
}

TEST_F(WsServer, CloseWakesABlockedReader) {
  auto c = Dial(Context::Background(), url("/silent"));
  ASSERT_TRUE(c);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*c)->Close();
  });
  auto m = (*c)->ReadMessage();
  closer.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), net::ErrClosed())) << m.error().message();
}

TEST_F(WsServer, PlainAnswersAndRefusedHandshakes) {
  auto teapot = Dial(Context::Background(), url("/teapot"));
  ASSERT_FALSE(teapot);
  EXPECT_EQ(teapot.error().message(), "websocket: bad handshake");
  auto* d = As<HandshakeError>(teapot.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 418);
  EXPECT_EQ(d->body, "short and stout\n");

  // gorilla's default origin rule: another host is refused with 403.
  auto foreign = Dial(Context::Background(), url("/echo"), {.headers = {{"Origin", "http://example.invalid"}}});
  ASSERT_FALSE(foreign);
  ASSERT_NE(As<HandshakeError>(foreign.error()), nullptr);
  EXPECT_EQ(As<HandshakeError>(foreign.error())->status, 403);
  auto same = Dial(Context::Background(), url("/echo"),
                   {.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(srv->Port())}}});
  EXPECT_TRUE(same) << same.error().message();
}

// A program the process starts while the server listens (the web view
// starts its processes at any time) must not keep the listening socket:
// after Close, a client would otherwise be taken into a backlog nobody
// accepts from, and wait there instead of being refused.
TEST(WsServerSockets, AProgramStartedMeanwhileKeepsNoListenerAfterClose) {
  auto s = Server::Listen("127.0.0.1:0", [](Exchange& ex) { ex.Reply(404, ""); });
  ASSERT_TRUE(s) << s.error().message();
  const int port = (*s)->Port();
  // Until its exec the child holds every descriptor: the end of a
  // close-on-exec pipe tells when it is past it.
  int execd[2];
  ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(execd[1]);
  char byte;
  while (::read(execd[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(execd[0]);
  (*s)->Close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int err = errno;
  ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(rc, -1) << "a connection was taken after Close";
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST(WsDial, ConnectionRefusedAndBadURLs) {
  auto ln = Server::Listen("127.0.0.1:0", [](Exchange& ex) { ex.Reply(404, ""); });
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  (*ln)->Close();
  ln->reset();
  auto r = Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
  EXPECT_FALSE(Dial(Context::Background(), "http://127.0.0.1:1/"));
}

// A listening socket on a free loopback port, for the TLS front.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The echo server behind a TLS front whose certificate a test authority
// signed for "localhost".
class WssServer : public WsServer {
 protected:
  void SetUp() override {
    WsServer::SetUp();
    ASSERT_TRUE(ca.WriteBundle(tmp / "ca.pem"));
    int fd = listenLoopback(&frontPort);
    ASSERT_GE(fd, 0);
    front = std::make_unique<kx::testing::TlsFront>(fd, ca);
    front->Route("localhost", srv->Port());
  }
  void TearDown() override {
    front->Close();
    WsServer::TearDown();
  }

  kx::testing::TempDir tmp;
  kx::testing::TestCA ca{{"localhost"}};
  std::unique_ptr<kx::testing::TlsFront> front;
  int frontPort = 0;
};

TEST_F(WssServer, TrustsTheSystemRootsAndChecksTheHost) {
  struct Case {
    const char* name;
    bool trustTestCA;  // through SSL_CERT_FILE
    std::string host;
    std::string wantError;  // prefix; empty: the echo works
  } cases[] = {
      {"test authority trusted", true, "localhost", ""},
      {"only the system's roots", false, "localhost", "tls: failed to verify certificate: "},
      {"address the certificate does not name", true, "127.0.0.1", "tls: failed to verify certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::testing::EnvGuard env;
    env.Unset("SSL_CERT_DIR");
    if (c.trustTestCA) env.Set("SSL_CERT_FILE", tmp / "ca.pem");
    else env.Unset("SSL_CERT_FILE");
    auto conn = Dial(Context::Background(), "wss://" + c.host + ":" + std::to_string(frontPort) + "/echo");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().message().starts_with(c.wantError)) << conn.error().message();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    // Messages on both sides of a TLS record's size, and a ping answered
    // through the tunnel.
    std::promise<std::string> pong;
    (*conn)->SetPongHandler([&](std::string_view p) { pong.set_value(std::string(p)); });
    ASSERT_TRUE((*conn)->WritePing("tls"));
    for (size_t n : {size_t{5}, size_t{1000}}) {
      const std::string text(n, 'k');
      ASSERT_TRUE((*conn)->WriteText(text));
      auto m = (*conn)->ReadMessage();
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->data, text);
    }
    auto f = pong.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), "tls");
    EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + std::to_string(frontPort));
  }
  EXPECT_EQ(front->Connections("localhost"), 1);
}

// The variables libcurl reads, cleared for a test that sets some of them.
void clearProxyEnv(kx::testing::EnvGuard& env) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"})
    env.Unset(v);
}

TEST(WsProxy, PickedFromTheEnvironmentLikeLibcurl) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, want;
  } cases[] = {
      {{{"http_proxy", "http://p:3128"}}, "ws://api.example.org/api/ws", "http://p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "ws://api.example.org/api/ws", ""},
      {{{"http_proxy", "http://p:3128"}}, "wss://api.example.org/api/ws", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "wss://api.example.org/", "http://s:1"},
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "wss://api.example.org/", "http://a:1"},
      {{{"ALL_PROXY", "http://all:1"}}, "ws://api.example.org/", "http://all:1"},
      {{{"all_proxy", "http://all:1"}, {"https_proxy", "http://s:1"}}, "wss://api.example.org/", "http://s:1"},
      // Loopback never goes through a proxy.
      {{{"http_proxy", "http://p:1"}}, "ws://localhost:8080/", ""},
      {{{"http_proxy", "http://p:1"}}, "ws://app.localhost/", ""},
      {{{"http_proxy", "http://p:1"}}, "ws://127.0.0.5:80/", ""},
      {{{"http_proxy", "http://p:1"}}, "ws://[::1]:80/", ""},
      // no_proxy: a name covers itself and the names under it.
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.org"}}, "ws://api.example.org/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.org"}}, "ws://example.org/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.org"}}, "ws://notexample.org/", "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ".Example.org"}}, "ws://API.example.org/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", " other.net , api.example.org "}}, "ws://api.example.org/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "ws://api.example.org/", ""},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "example.org"}}, "ws://api.example.org/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "ws://10.1.2.3/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "ws://11.0.0.1/", "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "192.0.2.7"}}, "ws://192.0.2.7:81/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "192.0.2.7"}}, "ws://api.example.org/", "http://p:1"},
  };
  for (const auto& c : cases) {
    kx::testing::EnvGuard env;
    clearProxyEnv(env);
    std::string shown;
    for (const auto& [k, v] : c.env) {
      env.Set(k, v);
      shown += k + "=" + v + " ";
    }
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << shown << c.url;
  }
}

// The proxy's side of a tunnel request, from a fake that refuses it.
TEST(WsProxy, TunnelRequestAndRefusal) {
  std::mutex mu;
  std::vector<Request> seen;
  auto proxy = Server::Listen("127.0.0.1:0", [&](Exchange& ex) {
    {
      std::lock_guard lk(mu);
      seen.push_back(ex.request());
    }
    ex.Reply(407, "who are you\n");
  });
  ASSERT_TRUE(proxy) << proxy.error().message();
  const std::string at = "127.0.0.1:" + std::to_string((*proxy)->Port());
  kx::testing::EnvGuard env;
  clearProxyEnv(env);
  env.Set("http_proxy", "http://user:p%40ss@" + at);
  env.Set("https_proxy", at);

  struct Case {
    std::string url, target, auth;
  } cases[] = {
      {"ws://api.kestrova.test/api/ws", "api.kestrova.test:80", "Basic dXNlcjpwQHNz"},
      {"wss://api.kestrova.test/api/ws", "api.kestrova.test:443", ""},
      {"wss://api.kestrova.test:8443/x", "api.kestrova.test:8443", ""},
  };
  for (const auto& c : cases) {
    auto r = Dial(Context::Background(), c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "websocket: proxy CONNECT " + c.target + ": 407 Proxy Authentication Required");
    std::lock_guard lk(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "CONNECT");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().Header("Host").value_or(""), c.target);
    EXPECT_EQ(seen.back().Header("Proxy-Authorization").value_or(""), c.auth) << c.url;
  }
  (*proxy)->Close();

  // A proxy that cannot be reached is named as such.
  auto down = Dial(Context::Background(), "ws://api.kestrova.test/api/ws");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("proxyconnect tcp: ")) << down.error().message();
  EXPECT_NE(down.error().message().find("connection refused"), std::string::npos) << down.error().message();
}

}  // namespace
}  // namespace kx::ws
