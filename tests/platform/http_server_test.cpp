// The loopback server that later tests lean on: routing, logs, and a clean
// shutdown even while clients hang on it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/goformat.h"
#include "platform/http/client.h"
#include "platform/http/curl_transport.h"
#include "platform/http/errors.h"
#include "support/http_server.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, RoutesLogsAndCounts) {
  HttpServer srv;
  auto tag = [](std::string name) {
    return [name](const HttpRequest&, HttpResponseWriter& w) { w.Write(name); };
  };
  srv.Handle("GET", "/files", tag("exact"));
  srv.HandlePrefix("GET", "/files/", tag("prefix"));
  srv.HandlePrefix("GET", "/files/big/", tag("longer prefix"));
  srv.HandlePrefix("", "/any/", tag("any method"));
  http::Client client{std::make_shared<http::CurlTransport>()};

  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/files", 200, "exact"},
      {"GET", "/files/a.txt", 200, "prefix"},
      {"GET", "/files/big/b.bin?x=1", 200, "longer prefix"},
      {"DELETE", "/any/thing", 200, "any method"},
      {"POST", "/files", 404, "404 page not found\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    http::Request req(Context::Background(), c.method, srv.url(c.path));
    auto r = client.Do(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status_code, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(srv.Hits("/files"), 2);
  EXPECT_EQ(srv.Hits("/files/big/b.bin"), 1);  // the query is not part of the path
  EXPECT_EQ(srv.Hits("/nowhere"), 1);

  // Replacing a route takes effect for the next request.
  srv.Handle("GET", "/files", tag("replaced"));
  EXPECT_EQ(client.Get(Context::Background(), srv.url("/files"))->body, "replaced");

  http::Request post(Context::Background(), "POST", srv.url("/any/upload?name=a%20b&n=2"));
  post.header.Set("X-Token", "t1");
  post.body = "payload";
  ASSERT_TRUE(client.Do(post));
  auto log = srv.Requests();
  ASSERT_EQ(log.size(), 8u);
  const HttpRequest& last = log.back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, "/any/upload?name=a%20b&n=2");
  EXPECT_EQ(last.path, "/any/upload");
  EXPECT_EQ(last.Query("name"), "a b");
  EXPECT_EQ(last.header.Get("x-token"), "t1");
  EXPECT_EQ(last.body, "payload");
  EXPECT_EQ(last.connection, 1);  // one kept-alive connection carried all
}

TEST(HttpServer, PacedStreamArrivesInPieces) {
  // Each piece is written a pause after the client has seen the one before,
  // so pieces cannot merge however late the client reads, and the pauses
  // add up whatever the machine's load.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto seen = std::make_shared<Seen>();
  const auto pause = 30ms;
  HttpServer srv;
  srv.Handle("GET", "/paced", [seen, pause](const HttpRequest&, HttpResponseWriter& w) {
    for (int i = 0; i < 3; ++i) {
      w.Write(Sprintf("%d", i));
      if (!w.Flush()) return;
      std::unique_lock lk(seen->mu);
      if (!seen->cv.wait_for(lk, 20s, [&] { return seen->n > i; })) return;
      lk.unlock();
      if (!w.Sleep(pause)) return;
    }
  });
  http::Client client{std::make_shared<http::CurlTransport>()};
  std::vector<std::pair<std::string, SteadyClock::time_point>> chunks;
  http::BodySink sink;
  sink.on_data = [&](std::string_view c) -> Status {
    chunks.emplace_back(std::string(c), SteadyClock::now());
    std::lock_guard lk(seen->mu);
    ++seen->n;
    seen->cv.notify_all();
    return Ok();
  };
  http::Request req(Context::Background(), "GET", srv.url("/paced"));
  auto r = client.Do(req, &sink);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].first + chunks[1].first + chunks[2].first, "012");
  EXPECT_GE(chunks[2].second - chunks[0].second, 2 * pause);
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
}

TEST(HttpServer, CloseReturnsPromptlyWithHangingClients) {
  auto srv = std::make_unique<HttpServer>();
  srv->Hang("GET", "/hang");
  const int port = srv->port();

  // A raw client that sends half a request and waits.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char partial[] = "GET /hang HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(::send(fd, partial, sizeof partial - 1, 0), 0);

  // A real client whose request the server never answers, without any
  // deadline of its own.
  http::Client client{std::make_shared<http::CurlTransport>()};
  Result<http::Response> hung = Fail("not run");
  std::thread th([&] { hung = client.Get(Context::Background(), Sprintf("http://127.0.0.1:%d/hang", port)); });
  ASSERT_TRUE(srv->WaitForRequests(1));

  const auto start = SteadyClock::now();
  srv.reset();
  EXPECT_LT(SteadyClock::now() - start, 500ms);
  th.join();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(Is(hung.error(), http::ErrEOF())) << hung.error().message();
  char buf[16];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // the raw client sees the close
  ::close(fd);
}

}  // namespace
}  // namespace kx::testing
