/*
 * Serves HTTP/1.1 on a loopback port with blocking sockets: one accept thread, and one thread per
 * connection that reads a request, logs it, finds a handler and lets it answer through a writer.
 * The writer holds the body back until the first Flush or the handler's end, which settles the
 * framing. finish() then tells the connection loop whether another request may follow. Impl::mu
 * guards routes, log, counters and the connection list, and Impl::cv announces both new requests
 * and shutdown.
 */
#include "support/http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/goformat.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"

namespace kx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string HttpRequest::Query(std::string_view key) const {
  auto v = http::ParseQuery(query);
  return v ? v->Get(key) : std::string();
}

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  bool stall = false;

  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    HttpHandler handler;
  };
  std::vector<Route> routes;
  std::map<std::string, int, std::less<>> hits;
  std::vector<HttpRequest> log;
  int connections = 0;
  // Each connection thread keeps a raw pointer to its entry, so an entry is erased only after its
  // thread is joined.
  std::list<std::unique_ptr<HttpResponseWriter::Conn>> conns;

  void acceptLoop();
  void serve(HttpResponseWriter::Conn& c);
  std::optional<HttpHandler> route(const std::string& method, const std::string& path);
  void reap();
};

struct HttpResponseWriter::Conn {
  HttpServer::Impl* srv = nullptr;
  std::unique_ptr<tcp::socket> sock;
  int fd = -1;  // valid while the socket is open; guarded by srv->mu
  int id = 0;
  bool resetOnClose = false;
  std::thread th;
  std::atomic<bool> done{false};
};

// ---- writer ----

void HttpResponseWriter::WriteHeader(int status) {
  // The last status set before the head goes out wins; later ones are ignored.
  if (!headSent_) status_ = status;
}

bool HttpResponseWriter::bodyless() const {
  // Clients read no body after these, so stray bytes would be taken for the start of the next
  // response.
  return req_.method == "HEAD" || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
}

bool HttpResponseWriter::sendAll(std::string_view data) {
  if (failed_ || closed_) return false;
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the test
    // process.
    ssize_t n = ::send(conn_.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Stays set, so later sends give up at once and finish() ends the connection.
      failed_ = true;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpResponseWriter::sendHead(std::string_view body) {
  std::string head = Sprintf("HTTP/1.1 %d %s\r\n", status_, http::StatusText(status_));
  for (const auto& [k, vs] : header_) {
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  headSent_ = true;
  // One write for head and first bytes: no small-packet stalls.
  return sendAll(head + std::string(body));
}

std::string HttpResponseWriter::frame(std::string_view data) {
  // Empty data must not be framed: a chunk of size 0 would end the body early.
  if (data.empty() || bodyless()) return {};
  // Counts payload without chunk framing, for the comparison with declared_ in finish(). In
  // chunked mode "hello" goes out as "5\r\nhello\r\n" and counts as 5.
  sent_ += static_cast<std::int64_t>(data.size());
  if (chunked_) return Sprintf("%x\r\n", data.size()) + std::string(data) + "\r\n";
  return std::string(data);
}

bool HttpResponseWriter::sendBody(std::string_view data) {
  std::string framed = frame(data);
  if (framed.empty()) return !failed_;
  return sendAll(framed);
}

void HttpResponseWriter::Write(std::string_view data) {
  if (!headSent_) buf_.append(data);
  else sendBody(data);
}

bool HttpResponseWriter::Flush() {
  if (closed_) return false;
  if (!headSent_) {
    // The first flush fixes the framing. A Content-Length set by the handler is kept and
    // remembered; otherwise the final size is still unknown and the body is chunked.
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      declared_ = std::strtoll(cl.c_str(), nullptr, 10);
    } else if (!bodyless()) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
    std::string pending = std::move(buf_);
    buf_.clear();
    return sendHead(frame(pending));
  }
  return !failed_;
}

bool HttpResponseWriter::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(conn_.srv->mu);
  // True when the full time passed, false when the server is stopping. New requests also notify
  // cv, so the predicate decides.
  return !conn_.srv->cv.wait_for(lk, d, [&] { return conn_.srv->stopping; });
}

void HttpResponseWriter::Hang() {
  for (;;) {
    {
      std::lock_guard lk(conn_.srv->mu);
      if (conn_.srv->stopping) break;
    }
    // Only hang-up and error events count, so further data from the client does not end the wait.
    // The 20 ms timeout lets the loop look at stopping again.
    pollfd p{conn_.fd, POLLRDHUP, 0};
    int r = ::poll(&p, 1, 20);
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) break;
  }
  closed_ = true;
}

void HttpResponseWriter::CloseConnection() {
  // Without a Content-Length this starts a chunked body, and closed_ keeps finish() from sending
  // the last chunk: the client sees the body cut short.
  Flush();
  ::shutdown(conn_.fd, SHUT_WR);
  closed_ = true;
}

void HttpResponseWriter::ResetConnection() {
  Flush();
  // The reset itself happens in serve(), which sets the linger option just before closing the
  // socket.
  conn_.resetOnClose = true;
  closed_ = true;
}

// Unlike CloseConnection, nothing buffered is sent: a client whose response had not started gets
// none.
void HttpResponseWriter::Drop() {
  ::shutdown(conn_.fd, SHUT_WR);
  closed_ = true;
}

void HttpResponseWriter::WriteRaw(std::string_view bytes) {
  // Marks the head as sent so that none is added to the raw bytes; raw_ makes finish() end the
  // connection, as their framing is unknown.
  headSent_ = true;
  raw_ = true;
  sendAll(bytes);
}

bool HttpResponseWriter::finish() {
  if (closed_ || failed_ || raw_) return false;
  if (!headSent_) {
    // The whole body is in buf_ here, so its size is exact and Flush() need not chunk. For HEAD
    // this gives the length of the body that is held back.
    if (!header_.Has("Content-Length") && !(status_ == 204 || status_ == 304 || status_ < 200)) {
      header_.Set("Content-Length", std::to_string(buf_.size()));
    }
    if (!Flush()) return false;
  } else if (chunked_) {
    if (!sendAll("0\r\n\r\n")) return false;
  }
  // A handler that declares 10 bytes and writes 4 gets its connection closed, since the client
  // would otherwise read the next response as the missing 6.
  if (declared_ >= 0 && !bodyless() && sent_ != declared_) return false;
  return !failed_;
}

// ---- server ----

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen(128);
  s.port = s.acceptor.local_endpoint().port();
  // The socket already listens and port is set, so clients can connect as soon as the constructor
  // returns.
  s.acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

HttpServer::~HttpServer() { Close(); }

void HttpServer::Close() {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    // A second call, such as the destructor's after an explicit Close(), has nothing left to do.
    if (s.stopping) return;
    s.stopping = true;
  }
  s.cv.notify_all();
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  // Joined before the connections are walked: from here on nobody adds to conns.
  if (s.acceptThread.joinable()) s.acceptThread.join();
  boost::system::error_code ec;
  s.acceptor.close(ec);
  {
    std::lock_guard lk(s.mu);
    for (auto& c : s.conns) {
      // Wakes threads blocked in a read or send. A closed connection has fd -1 and is skipped, as
      // its number may belong to another descriptor by now.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Joined without mu, because serve() takes it on its way out.
  for (auto& c : s.conns) {
    if (c->th.joinable()) c->th.join();
  }
  s.conns.clear();
}

void HttpServer::Impl::reap() {
  for (auto it = conns.begin(); it != conns.end();) {
    // Runs with mu held. done is set after serve() has returned and released mu, so the join
    // cannot deadlock.
    if ((*it)->done) {
      (*it)->th.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::acceptLoop() {
  for (;;) {
    auto sock = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    acceptor.accept(*sock, ec);
    // Held until the thread is stored in its entry; serve() begins by taking mu, so it cannot run
    // ahead of that.
    std::lock_guard lk(mu);
    if (stopping) return;
    if (ec) continue;
    reap();
    auto c = std::make_unique<HttpResponseWriter::Conn>();
    c->srv = this;
    c->fd = sock->native_handle();
    sock->set_option(tcp::no_delay(true), ec);
    c->sock = std::move(sock);
    c->id = ++connections;
    auto* raw = c.get();
    conns.push_back(std::move(c));
    raw->th = std::thread([this, raw] {
      serve(*raw);
      raw->done = true;
    });
  }
}

std::optional<HttpHandler> HttpServer::Impl::route(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu);
  const Route* best = nullptr;
  // An exact path wins over any prefix, and the longest prefix wins among those: "/api/msg/1" goes
  // to "/api/msg/" rather than "/api/". An empty method matches all. The handler is returned by
  // value, so it runs without mu and may be replaced meanwhile.
  for (const auto& r : routes) {
    if (!r.method.empty() && r.method != method) continue;
    if (!r.prefix) {
      if (r.path == path) return r.handler;
      continue;
    }
    if (path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) best = &r;
  }
  if (best) return best->handler;
  return std::nullopt;
}

void HttpServer::Impl::serve(HttpResponseWriter::Conn& c) {
  bool held;
  {
    std::lock_guard lk(mu);
    // Read once per connection: turning the stall off later does not release connections already
    // held.
    held = stall;
  }
  if (held) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopping; });
  } else {
    // Outlives the single request, because a read may already have taken in bytes of the next one.
    // The parser is made anew each time.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises Beast's default limit for request bodies, 1 MiB, to 1 GiB.
      parser.body_limit(std::uint64_t{1} << 30);
      boost::system::error_code ec;
      bhttp::read_header(*c.sock, buf, parser, ec);
      if (ec) {
        // Like Go's server: bytes that are not HTTP get a plain 400.
        const bool parseError = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        if (parseError) {
          static constexpr std::string_view kBad =
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request";
          ::send(c.fd, kBad.data(), kBad.size(), MSG_NOSIGNAL);
        }
        break;
      }
      // The header is read on its own so that this can go out first; a client that waits for it
      // would not send its body.
      if (parser.get()[bhttp::field::expect] == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      }
      bhttp::read(*c.sock, buf, parser, ec);
      if (ec) break;
      auto& msg = parser.get();

      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      // "/a?b=1" splits into "/a" and "b=1"; without a '?' the path is the whole target.
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      req.connection = c.id;
      const bool keepAlive = msg.keep_alive();
      {
        // Recorded before the handler runs, so a test can wait for a request whose handler hangs.
        // Hits are counted by path without the query.
        std::lock_guard lk(mu);
        ++hits[req.path];
        log.push_back(req);
      }
      cv.notify_all();

      HttpResponseWriter w(req, c);
      auto handler = route(req.method, req.path);
      try {
        if (handler) {
          (*handler)(req, w);
        } else {
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.Header().Set("X-Content-Type-Options", "nosniff");
          w.WriteHeader(404);
          w.Write("404 page not found\n");
        }
      } catch (const std::exception& e) {
        // While the head is unsent the handler's partial answer, including any Content-Length, is
        // replaced by a 500. Afterwards the connection can only be cut.
        if (!w.headSent_) {
          w.header_.clear();
          w.buf_.clear();
          w.WriteHeader(500);
          w.Write(std::string("handler threw: ") + e.what());
        } else {
          w.closed_ = true;
        }
      }
      bool again = w.finish();
      if (!again || !keepAlive || w.header_.Get("Connection") == "close") break;
    }
  }
  // Close() reads fd under the same lock, so it cannot shut down a descriptor that is being closed
  // here.
  std::lock_guard lk(mu);
  if (c.resetOnClose) {
    // Linger with a zero timeout makes the close send a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(c.fd, SHUT_WR);
  }
  boost::system::error_code ec;
  c.sock->close(ec);
  c.fd = -1;
}

int HttpServer::port() const { return impl_->port; }
std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string HttpServer::url(std::string_view path) const { return url() + std::string(path); }

void HttpServer::Handle(std::string method, std::string path, HttpHandler h) {
  std::lock_guard lk(impl_->mu);
  for (auto& r : impl_->routes) {
    // Registering the same method and path again swaps the handler in place, so a test can change
    // an answer midway.
    if (!r.prefix && r.method == method && r.path == path) {
      r.handler = std::move(h);
      return;
    }
  }
  impl_->routes.push_back({std::move(method), std::move(path), false, std::move(h)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, HttpHandler h) {
  std::lock_guard lk(impl_->mu);
  for (auto& r : impl_->routes) {
    if (r.prefix && r.method == method && r.path == prefix) {
      r.handler = std::move(h);
      return;
    }
  }
  impl_->routes.push_back({std::move(method), std::move(prefix), true, std::move(h)});
}

void HttpServer::Reply(std::string method, std::string path, int status, std::string body, http::Header header) {
  Handle(std::move(method), std::move(path),
         [status, body = std::move(body), header = std::move(header)](const HttpRequest&, HttpResponseWriter& w) {
           // Copied rather than moved, since the route may answer many requests.
           w.Header() = header;
           w.WriteHeader(status);
           w.Write(body);
         });
}

void HttpServer::Hang(std::string method, std::string path) {
  Handle(std::move(method), std::move(path), [](const HttpRequest&, HttpResponseWriter& w) { w.Hang(); });
}

void HttpServer::SetStall(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->stall = on;
}

int HttpServer::Hits(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

// Counts all requests since the start, not those since this call; false when the limit passes
// first.
bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->log.size() >= n; });
}

int HttpServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  // Connections ever accepted, closed ones included; an unchanged count across two requests shows
  // that one was reused.
  return impl_->connections;
}

namespace {

// Below the kernel's ephemeral range (32768 and up here), so no other
// test's socket on port 0 or outgoing connection is handed this port
// between our check and the caller's use of it; the pick is random so
// that parallel callers rarely meet.
int freeLoopbackPortBelowEphemeral(int type) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  for (;;) {
    int port;
    {
      std::lock_guard lk(mu);
      port = std::uniform_int_distribution<int>(20000, 32000)(rng);
    }
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding succeeds only if no socket of this type holds the port. It is closed again at once,
    // so a TCP connect to it is refused until somebody listens there.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace

int ClosedLoopbackPort() { return freeLoopbackPortBelowEphemeral(SOCK_STREAM); }

int FreeLoopbackUDPPort() { return freeLoopbackPortBelowEphemeral(SOCK_DGRAM); }

std::string RefusedURL() { return "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()); }

}  // namespace kx::testing
