// The WebSocket layer against itself: echo, deadlines, the read limit,
// Close from another thread, refused handshakes and the server's plain
// answers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/net/conn.h"
#include "platform/ws/ws.h"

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
  (*c)->SetReadDeadline(SteadyClock::now() + 100ms);
  auto start = SteadyClock::now();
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

}  // namespace
}  // namespace kx::ws
