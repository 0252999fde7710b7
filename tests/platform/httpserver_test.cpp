// The loopback HTTP server and its router, spoken to over real sockets:
// routing answers, HEAD, keep-alive, the header time limit, the body cut
// and the graceful stop.
#include "platform/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/http/client.h"

namespace kx::httpserver {
namespace {

using namespace std::chrono_literals;

// A raw client socket: what it writes goes out byte for byte.
class RawConn {
 public:
  // A failed connect does not throw; it only leaves ok() false, so a test can go on to check what
  // a refused client sees.
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The kernel may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL turns a
  // write to a closed peer into an error instead of a SIGPIPE that would end the test process. The
  // error itself is dropped, and the test notices the close when it reads.
  void send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes or limit passes; closed tells which.
  std::string readAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each poll gets only the time still left, so a peer that sends little by little cannot
      // stretch the limit. The cast cuts off fractions, so less than a millisecond counts as
      // expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      // A receive error, such as a reset or a refused connection, counts as closed just like an
      // orderly end.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }
  // Reads one reply whose body is Content-Length bytes (none for HEAD).
  std::string readReply(bool isHead = false) {
    // Collects bytes until the header and the announced body are both complete, since one recv may
    // bring any part of them. It has no time limit: it waits until the reply is whole or the peer
    // closes, and then returns what it has.
    std::string out;
    for (;;) {
      auto head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        // The 16 skips "Content-Length: ". A HEAD reply announces a length that no body follows,
        // so waiting for those bytes would block.
        size_t len = cl == std::string::npos || isHead ? 0 : std::stoul(out.substr(cl + 16));
        // The 4 is the blank line's CRLF pair. With the header ending at 80 and a length of 5, the
        // reply is whole at 89 bytes.
        if (out.size() >= head + 4 + len) return out;
      }
      char buf[65536];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Makes a handler whose body shows which route ran, the method it saw, the decoded "op" parameter
// and the body size. It sets no status, so the expected 200 is the default.
Handler echo(std::string name) {
  return [name](const Request& r, Response& w) {
    w.header.Set("Content-Type", "text/plain");
    w.body = name + " " + r.method + " op=" + r.Param("op") + " body=" + std::to_string(r.body.size());
  };
}

TEST(HTTPRouter, AnswersByMethodAndExactPath) {
  Router r;
  r.Handle("GET", "/health", echo("health"));
  r.Handle("POST", "/health/x", echo("x"));
  r.Handle("POST", "/msg/{op}", echo("msg"));
  r.Handle("PUT", "/settings", echo("put"));
  r.Handle("GET", "/settings", echo("get"));
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  // HEAD runs the GET handler, and the router leaves the body in place. A known path with the
  // wrong method gives 405 and a sorted Allow list in which GET brings HEAD along. {op} takes
  // exactly one segment that is not empty, and it is decoded only after matching: "a%2Fb" fits and
  // arrives as "a/b", while "a/b" does not fit.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "health GET op= body=0", ""},
      {"HEAD", "/health", 200, "health HEAD op= body=0", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/settings", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {"GET", "/health/", 404, "404 page not found\n", ""},
      {"GET", "/Health", 404, "404 page not found\n", ""},
      {"GET", "/nothing", 404, "404 page not found\n", ""},
      {"POST", "/msg/read", 200, "msg POST op=read body=0", ""},
      {"POST", "/msg/%3Cx%3E", 200, "msg POST op=<x> body=0", ""},
      {"POST", "/msg/a%2Fb", 200, "msg POST op=a/b body=0", ""},
      {"POST", "/msg/", 404, "404 page not found\n", ""},
      {"POST", "/msg/a/b", 404, "404 page not found\n", ""},
      {"GET", "/msg/read", 405, "Method Not Allowed\n", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response w;
    r.Serve(req, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Allow"), c.allow);
  }
}

TEST(HTTPRequest, QueryTakesTheFirstValueUnescaped) {
  Request r;
  // The first "since" wins and its %2D is decoded to a minus sign. A key without a value gives an
  // empty string, which stays distinct from nullopt for a key that is absent.
  r.query = "a=1&since=%2D5&since=7&b";
  EXPECT_EQ(r.Query("since"), "-5");
  EXPECT_EQ(r.Query("b"), "");
  EXPECT_EQ(r.Query("c"), std::nullopt);
}

// Runs a server for the length of a scope. Port 0 lets the system choose a free port, so tests do
// not collide, and Serve returns while the server keeps working, so the test thread can act as the
// client.
struct Served {
  explicit Served(Handler h, Options o = {}) {
    auto s = Server::Listen(0, std::move(h), o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    srv = std::move(*s);
    srv->Serve();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(srv->port()) + std::string(path); }
  std::unique_ptr<Server> srv;
};

TEST(HTTPServer, KeepsTheConnectionAndAnswersHeadWithLengthButNoBody) {
  Router r;
  r.Handle("GET", "/a", [](const Request&, Response& w) { w.body = "hello"; });
  // The handler holds the router by reference, so the router is declared first and outlives the
  // Served object.
  Served s([&r](const Request& q, Response& w) { r.Serve(q, w); });
  RawConn c(s.srv->port());
  ASSERT_TRUE(c.ok());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = c.readReply();
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("hello")) << first;
  c.send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // Passing true makes the reader stop at the blank line, although the header says 5 bytes.
  auto head = c.readReply(true);
  EXPECT_NE(head.find("Content-Length: 5"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // This third request on the same socket shows that the first two left it open and in step. Its
  // Connection: close makes the server end it, so readAll returns without using up its limit.
  c.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  auto third = c.readAll(10s, &closed);
  EXPECT_NE(third.find("404 Not Found"), std::string::npos) << third;
  EXPECT_TRUE(closed);
}

// A program the process starts while a connection is open (the web view
// starts its processes at any time) must not hold the connection: the
// server's idle close then still reaches the client, which would
// otherwise send its next request into a socket nobody reads.
TEST(HTTPServer, AProgramStartedMeanwhileKeepsNoConnectionOpen) {
  // The header limit also bounds the wait for the next request, so the idle connection is due to
  // close after about 200 ms.
  Served s([](const Request&, Response& w) { w.body = "ok"; }, {.headerTimeout = 200ms});
  RawConn c(s.srv->port());
  ASSERT_TRUE(c.ok());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readReply().ends_with("ok"));
  // A plain fork and exec, which keeps every descriptor not marked
  // close-on-exec.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // After a fork in a process with threads, the child may make only async-signal-safe calls, so it
  // goes straight to exec, and to _exit if that fails.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The 5 s limit lies well above the 200 ms idle close and well below the 30 s the child sleeps.
  // If the child had inherited the server's socket, the connection would stay open until the child
  // ended, and readAll would time out first.
  bool closed = false;
  (void)c.readAll(5s, &closed);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(closed) << "the idle connection stayed open while the program ran";
}

TEST(HTTPServer, AHeaderThatDoesNotArriveInTimeEndsTheConnection) {
  std::atomic<int> served{0};
  Served s([&](const Request&, Response&) { ++served; }, {.headerTimeout = 200ms});
  RawConn c(s.srv->port());
  ASSERT_TRUE(c.ok());
  // The header stops in the middle of a line, so the blank line that would complete the request
  // never comes.
  c.send("GET /a HTTP/1.1\r\nHost:");
  bool closed = false;
  const auto t0 = std::chrono::steady_clock::now();
  (void)c.readAll(10s, &closed);
  EXPECT_TRUE(closed) << "still open after 10 s with a 200 ms limit";
  // The lower bound shows that the limit ended the connection and not an immediate refusal. It is
  // below 200 ms because the server's clock may have started before t0 was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(served.load(), 0);
}

// A body past its deadline ends the connection unanswered; a screen
// answers on the header alone, before any of the body is sent; a header
// that does not parse is refused with 400.
TEST(HTTPServer, BodyDeadlineScreenAndUnparsableHeader) {
  std::atomic<int> served{0};
  Served s([&](const Request&, Response&) { ++served; },
           {.bodyTimeout = 200ms, .screen = [](const Request& r, Response& w) {
              // Returning false passes the request on to the body and the handler; returning true
              // means that w already holds the answer.
              if (r.path != "/locked") return false;
              w.status = 401;
              w.body = "no";
              return true;
            }});
  {
    RawConn c(s.srv->port());
    // Two of the four announced bytes arrive, so the body can never be complete. The empty result
    // below shows that no error reply is sent either.
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    bool closed = false;
    EXPECT_EQ(c.readAll(10s, &closed), "");
    EXPECT_TRUE(closed) << "still open after 10 s with a 200 ms body limit";
  }
  {
    RawConn c(s.srv->port());
    // None of the 100 announced bytes is sent, so a reply can come only if the screen runs before
    // the body is read.
    c.send("POST /locked HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    bool closed = false;
    const std::string got = c.readAll(10s, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
    EXPECT_TRUE(got.ends_with("no")) << got;
    EXPECT_TRUE(closed);
  }
  // A negative number, a word and a list are all refused as a length, because without a valid one
  // the end of the body cannot be known.
  for (const char* length : {"-1", "x", "1, 2"}) {
    RawConn c(s.srv->port());
    c.send(std::string("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\n");
    bool closed = false;
    const std::string got = c.readAll(10s, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << length << ": " << got;
    EXPECT_TRUE(closed) << length;
  }
  // One check covers the cut body, the screened request and the three bad headers: none of them
  // reached the handler.
  EXPECT_EQ(served.load(), 0);
}

TEST(HTTPServer, ASlowBodyIsNotUnderTheHeaderLimit) {
  std::promise<std::string> got;
  Served s([&](const Request& r, Response&) { got.set_value(r.body); }, {.headerTimeout = 100ms});
  RawConn c(s.srv->port());
  c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  // Waits until the header limit has long passed, for real: the limit is
  // what is being tested.
  std::this_thread::sleep_for(400ms);
  c.send("cd");
  // The future may be taken after the handler has set the value, as the promise keeps it. A
  // promise accepts one value only, so the handler must run just once.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "abcd");
}

TEST(HTTPServer, ABodyBeyondTheLimitIsCutAndTheConnectionClosedAfterTheReply) {
  std::promise<std::pair<size_t, bool>> got;
  Served s([&](const Request& r, Response& w) {
    got.set_value({r.body.size(), r.truncated});
    w.body = "ok";
  }, {.bodyLimit = 1000});
  RawConn c(s.srv->port());
  // The client announces 5000 bytes, sends 1500 and stays connected. The handler must still run,
  // with the first 1000 and truncated set, rather than wait for the missing 3500.
  c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(1500, 'x'));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(size_t(1000), true));
  bool closed = false;
  auto reply = c.readAll(10s, &closed);
  EXPECT_TRUE(reply.ends_with("ok")) << reply;
  // The connection cannot be used again, since the unread rest of the body would be taken for the
  // start of another request.
  EXPECT_TRUE(closed);

  // Exactly the limit is whole.
  std::promise<std::pair<size_t, bool>> exact;
  Served s2([&](const Request& r, Response&) { exact.set_value({r.body.size(), r.truncated}); }, {.bodyLimit = 1000});
  http::Client client;
  // A body of exactly 1000 bytes is not marked as truncated, so the flag means that there was more
  // and not merely that the limit was reached.
  auto r = client.Post(Context::Background(), s2.url("/a"), "text/plain", std::string(1000, 'y'));
  ASSERT_TRUE(r);
  EXPECT_EQ(exact.get_future().get(), std::make_pair(size_t(1000), false));
}

TEST(HTTPServer, ShutdownWaitsForRequestsInFlightAndClosesIdleConnections) {
  // mu guards both flags. The handler reports that it has entered and then waits for release; the
  // wait gives up mu, so the test thread can lock it.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Served s([&](const Request& r, Response& w) {
    if (r.path == "/slow") {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    w.body = "done";
  });
  // Reading the full reply first makes sure that this connection is idle, not busy, when the stop
  // begins.
  RawConn idle(s.srv->port());
  idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.readReply().ends_with("done"));
  RawConn busy(s.srv->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lk(mu);
    // Without this wait the stop could begin before the slow request reached its handler, and
    // there would be nothing in flight to hold it.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  // The request in flight holds the stop past a short deadline.
  EXPECT_FALSE(s.srv->Shutdown(50ms));
  bool idleClosed = false;
  (void)idle.readAll(10s, &idleClosed);
  EXPECT_TRUE(idleClosed);
  // Once the stop has begun, a new connection gets no bytes. Whether it is refused or closed is
  // left open, so only the empty reply is checked.
  RawConn late(s.srv->port());
  bool lateClosed = false;
  EXPECT_EQ(late.readAll(2s, &lateClosed), "");
  {
    std::lock_guard lk(mu);
    // Set under mu so that the change cannot fall between the handler's check of the flag and its
    // wait, which would lose the wake-up.
    release = true;
  }
  cv.notify_all();
  bool busyClosed = false;
  auto reply = busy.readAll(10s, &busyClosed);
  EXPECT_TRUE(reply.ends_with("done")) << reply;
  // The client did not ask for this header; the stop adds it to tell the client not to reuse the
  // connection.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(busyClosed);
  // Shutdown may be called again after it ran out of time, and it succeeds now that no request is
  // left.
  EXPECT_TRUE(s.srv->Shutdown(10s));
}

TEST(HTTPServer, ARequestInFlightOutlivesTheServerAndWritesItsReply) {
  std::promise<void> entered, release;
  // A shared_future can be copied, so the handler keeps its own handle on the signal it waits for.
  auto releaseF = release.get_future().share();
  auto s = std::make_unique<Served>([&, releaseF](const Request&, Response& w) {
    entered.set_value();
    releaseF.wait();
    w.body = "late but whole";
  });
  RawConn c(s->srv->port());
  c.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // The handler is still blocked here, so destroying the server must neither wait for it, which
  // would deadlock this thread, nor take away what it needs to write the reply. Only after the
  // reset is it released.
  s.reset();
  release.set_value();
  bool closed = false;
  auto reply = c.readAll(10s, &closed);
  EXPECT_TRUE(reply.ends_with("late but whole")) << reply;
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace kx::httpserver
