// Relay links against a fake relay on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "backend/velkapi/relay/wire.h"
#include "core/strings.h"
#include "platform/net/net.h"
#include "support/env.h"

namespace kx::velkapi::relay {
namespace {

using namespace std::chrono_literals;

// Accepts one link, reads the hello line and answers with reply.
struct FakeRelay {
  std::shared_ptr<net::TCPListener> ln;
  std::string hello;
  std::shared_ptr<net::Conn> conn;
  bool peerClosed = false;
  // Last: its task fills the members above until the future is done.
  std::future<void> done;

  explicit FakeRelay(std::string reply, std::string host = "127.0.0.1") {
    ln = *net::ListenTCP("tcp", net::JoinHostPort(host, "0"));
    done = std::async(std::launch::async, [this, reply] {
      conn = *ln->Accept();
      char c;
      while (net::ReadFull(*conn, &c, 1) && (hello += c, c != '\n')) {
      }
      if (!reply.empty()) (void)conn->Write(reply.data(), reply.size());
      // The link is closed on a refusal: our read ends.
      (void)conn->SetReadDeadline(SteadyClock::now() + 20s);
      auto n = conn->Read(&c, 1);
      // A refusal with the reply unread ends in a reset rather than EOF.
      peerClosed = !n && !net::IsTimeout(n.error());
    });
  }
  int port() const { return std::stoi(net::SplitHostPort(ln->Addr())->port); }
};

std::string frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  std::string h(12, '\0');
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(flags >> 8);
  h[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<char>(id >> (24 - 8 * i));
    h[8 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  return h;
}

TEST(RelayWire, HostLinkReplies) {
  struct Case {
    std::string reply;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {" OK\r\n", ""},
      {"ok\n", R"(unexpected relay response: "ok")"},
      {"ERR full\n", "relay error: ERR full"},
      {"HELLO there\r\n", R"(unexpected relay response: "HELLO there")"},
      // A reply line is read up to 4096 bytes, its line feed included.
      {std::string(4093, ' ') + "OK\n", ""},
      {std::string(4094, ' ') + "OK\n", "relay response line exceeds 4096 bytes"},
      {std::string(1 << 20, 'A'), "relay response line exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    FakeRelay relay(c.reply);
    auto s = openHostLink(Context::Background(), "127.0.0.1", relay.port(), "  s  ", 25565);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      (void)(*s)->Close();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.wantErr);
    }
    relay.done.get();
    EXPECT_EQ(relay.hello, "{\"secret_message\":\"s\",\"local_port\":25565}\n");
    // A refused link is closed; an accepted one goes on with yamux (its
    // close sends GoAway first).
    EXPECT_EQ(relay.peerClosed, !c.wantErr.empty()) << c.reply.substr(0, 40);
  }
}

TEST(RelayWire, FirstFrameInTheSameSegmentAsOK) {
  // The relay (yamux server, even ids) opens stream 2 and sends "hi" in the
  // very segment that carries its OK line.
  FakeRelay relay("OK\n" + frame(1, 1, 2, 0) + frame(0, 0, 2, 2) + "hi");
  auto s = openHostLink(Context::Background(), "127.0.0.1", relay.port(), "s", 25565);
  ASSERT_TRUE(s) << s.error().message();
  ScopedContext ctx(Context::Background(), 20s);
  auto st = (*s)->Accept(ctx);
  ASSERT_TRUE(st) << st.error().message();
  char buf[2];
  ASSERT_TRUE(net::ReadFull(**st, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "hi");
  (void)(*s)->Close();
  relay.done.get();
}

TEST(RelayWire, SilenceAfterTheHelloFailsWithTheReadTimeout) {
  FakeRelay relay("");
  WireTimings t;
  t.hello = 200ms;
  auto start = SteadyClock::now();
  auto s = openHostLink(Context::Background(), "127.0.0.1", relay.port(), "s", 25565, t);
  ASSERT_FALSE(s);
  EXPECT_TRUE(net::IsTimeout(s.error())) << s.error().message();
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  relay.done.get();
  EXPECT_TRUE(relay.peerClosed);
}

TEST(RelayWire, JoinHelloThenTheGameBytes) {
  EXPECT_EQ(relayAddress("::1", 7000), "[::1]:7000");
  EXPECT_EQ(relayAddress("10.0.0.1", 7000), "10.0.0.1:7000");
  EXPECT_EQ(relayAddress("relay.example", 7000), "relay.example:7000");
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto ln = net::ListenTCP("tcp", net::JoinHostPort(host, "0"));
    if (!ln) {
      ASSERT_EQ(host, "::1") << ln.error().message();
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    const int port = std::stoi(net::SplitHostPort((*ln)->Addr())->port);
    auto got = std::async(std::launch::async, [&] {
      auto c = *(*ln)->Accept();
      std::string all;
      char buf[256];
      while (auto n = c->Read(buf, sizeof buf)) all.append(buf, *n);
      return all;
    });
    auto c = openJoinLink(Context::Background(), host, port, "s");
    ASSERT_TRUE(c) << host << ": " << c.error().message();
    ASSERT_TRUE((*c)->Write("\x10\x00game", 6));
    (void)(*c)->Close();
    EXPECT_EQ(got.get(), std::string("{\"secret_message\":\"s\"}\n\x10\x00game", 29)) << host;
  }
}

int sockopt(net::TCPConn& c, int level, int name) {
  int v = -1;
  (void)c.Control([&](int fd) {
    socklen_t len = sizeof v;
    (void)::getsockopt(fd, level, name, &v, &len);
  });
  return v;
}

TEST(RelayWire, SocketOptionsReadBack) {
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  auto fresh = *net::DialTCP(Context::Background(), "tcp", ln->Addr());
  const int systemRcv = sockopt(*fresh, SOL_SOCKET, SO_RCVBUF);
  struct Case {
    const char* value;
    int wantRcv;  // the kernel reports double what was set
  } cases[] = {{"0", systemRcv}, {"64", 2 * 64 * 1024}, {"-5", 2 * 128 * 1024}, {"lots", 2 * 128 * 1024}};
  for (const auto& c : cases) {
    kx::testing::EnvGuard env;
    env.Set("KESTROVA_TCP_RCVBUF_KB", c.value);
    env.Unset("KESTROVA_TCP_SNDBUF_KB");
    auto conn = *net::DialTCP(Context::Background(), "tcp", ln->Addr());
    setTCPOptions(*conn);
    EXPECT_EQ(sockopt(*conn, SOL_SOCKET, SO_RCVBUF), c.wantRcv) << c.value;
    EXPECT_EQ(sockopt(*conn, SOL_SOCKET, SO_SNDBUF), 2 * 128 * 1024) << c.value;
    EXPECT_EQ(sockopt(*conn, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(sockopt(*conn, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sockopt(*conn, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(sockopt(*conn, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  }
  // Anything but TCP is left alone.
  auto [p, q] = net::Pipe();
  setTCPOptions(*p);
}

TEST(RelayWire, LocalPortProbe) {
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  const int open = std::stoi(net::SplitHostPort(ln->Addr())->port);
  EXPECT_TRUE(isLocalTCPPortOpen(Context::Background(), open));
  EXPECT_FALSE(isLocalTCPPortOpen(Context::Background(), 0));
  EXPECT_FALSE(isLocalTCPPortOpen(Context::Background(), 65536));
  (void)ln->Close();
  EXPECT_FALSE(isLocalTCPPortOpen(Context::Background(), open));
}

}  // namespace
}  // namespace kx::velkapi::relay
