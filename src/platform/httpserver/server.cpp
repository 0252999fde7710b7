#include "platform/httpserver/server.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- request

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  for (auto part : strings::Split(query, "&")) {
    if (part.empty()) continue;
    auto [k, v, found] = strings::Cut(part, "=");
    auto uk = http::QueryUnescape(k);
    if (!uk || *uk != key) continue;
    auto uv = http::QueryUnescape(v);
    return uv ? *uv : std::string();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- router

namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (auto s : strings::Split(path, "/")) out.emplace_back(s);
  return out;
}

bool isWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

void plain(Response& resp, int status, std::string text) {
  resp.status = status;
  resp.header.Set("Content-Type", "text/plain; charset=utf-8");
  resp.header.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(text) + "\n";
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Handler h) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(h)});
}

void Router::Serve(const Request& req, Response& resp) const {
  // Segments are unescaped one by one, so an escaped slash stays inside
  // its segment.
  std::vector<std::string> segs;
  for (const auto& raw : splitPath(req.path)) {
    auto u = http::PathUnescape(raw);
    if (!u) return plain(resp, 400, "400 bad request");
    segs.push_back(std::move(*u));
  }
  std::vector<std::string> allow;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string, std::less<>> params;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      if (isWildcard(r.segments[i])) {
        if (segs[i].empty()) match = false;
        else params[r.segments[i].substr(1, r.segments[i].size() - 2)] = segs[i];
      } else {
        match = r.segments[i] == segs[i];
      }
    }
    if (!match) continue;
    if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
      Request routed = req;
      routed.params = std::move(params);
      r.handler(routed, resp);
      return;
    }
    allow.push_back(r.method);
    if (r.method == "GET") allow.push_back("HEAD");
  }
  if (allow.empty()) return plain(resp, 404, "404 page not found");
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  resp.header.Set("Allow", strings::Join(allow, ", "));
  plain(resp, 405, "Method Not Allowed");
}

// ---------------------------------------------------------------- server

namespace {

struct Conn {
  asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  std::atomic<bool> idle{true};
  // Guards the socket's descriptor against a stop that shuts it down from
  // another thread while the connection closes it.
  std::mutex fdMu;
  bool closed = false;

  void shutdownBoth() {
    std::lock_guard lk(fdMu);
    if (!closed) ::shutdown(stream->socket().native_handle(), SHUT_RDWR);
  }
  void close() {
    std::lock_guard lk(fdMu);
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
    closed = true;
  }
};

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  Handler handler;
  Options opts;
  asio::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  std::uint16_t port = 0;
  std::thread acceptThread;

  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  bool closing = false;

  void accept();
  void serveConn(const std::shared_ptr<Conn>& c);
  void writeResponse(Conn& c, const Request& req, Response resp, unsigned version, bool keep, beast::error_code& ec);
  void writeBadRequest(Conn& c);
  void closeIdle(const std::shared_ptr<Conn>& c);
  void stopAccepting();
  bool isClosing() {
    std::lock_guard lk(mu);
    return closing;
  }
};

void Server::State::accept() {
  // The connection is taken close-on-exec from the start (accept4), not
  // marked after asio's accept: the web view starts its processes from
  // this process at any moment, and one started in between inherits the
  // connection. It then stays open after we close ours, the client sees
  // no end of it, and its next request on it waits for an answer that
  // never comes.
  acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      if (ec != asio::error::operation_aborted && !self->isClosing() && self->opts.onServeError)
        self->opts.onServeError(Error(ec.message()));
      return;
    }
    const int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Nothing left to take (another wake-up took it, or the caller gave
      // up before it was taken): wait for the next one.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR || err == EPROTO) {
        self->accept();
        return;
      }
      if (!self->isClosing() && self->opts.onServeError)
        self->opts.onServeError(Error(std::system_category().message(err)));
      return;
    }
    auto c = std::make_shared<Conn>();
    tcp::socket sock(c->ioc);
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      self->accept();
      return;
    }
    c->stream.emplace(std::move(sock));
    {
      std::lock_guard lk(self->mu);
      if (self->closing) return;
      self->conns.push_back(c);
    }
    std::thread([self, c] {
      self->serveConn(c);
      {
        std::lock_guard lk(self->mu);
        self->conns.remove(c);
      }
      self->cv.notify_all();
    }).detach();
    self->accept();
  });
}

void Server::State::writeResponse(Conn& c, const Request& req, Response resp, unsigned version, bool keep,
                                  beast::error_code& ec) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), version};
  for (const auto& [k, vs] : resp.header)
    for (const auto& v : vs) out.insert(k, v);
  const bool head = req.method == "HEAD";
  const size_t length = resp.body.size();
  if (!head) out.body() = std::move(resp.body);
  out.keep_alive(keep);
  out.content_length(length);
  bhttp::serializer<false, bhttp::string_body> sr{out};
  if (head) bhttp::write_header(*c.stream, sr, ec);
  else bhttp::write(*c.stream, sr, ec);
}

void Server::State::writeBadRequest(Conn& c) {
  Request req;
  Response resp;
  resp.status = 400;
  resp.header.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = "400 Bad Request";
  beast::error_code ignored;
  writeResponse(c, req, std::move(resp), 11, false, ignored);
}

void Server::State::serveConn(const std::shared_ptr<Conn>& c) {
  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    // The cut is ours (below); an explicit maximum rather than none, which
    // this Beast compares wrongly against a Content-Length.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The header under its time limit, asynchronously so the limit and a
    // stop can end the wait; the rest synchronously on this thread.
    c->idle = true;
    if (isClosing()) break;
    c->stream->expires_after(opts.headerTimeout);
    bool done = false;
    bhttp::async_read_header(*c->stream, buf, parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    c->ioc.restart();
    c->ioc.run();
    c->stream->expires_never();
    if (done && ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_content_length).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      // A header that does not parse (a negative Content-Length, say) is
      // answered as Go's server does before it hangs up.
      writeBadRequest(*c);
      break;
    }
    if (!done || ec) break;
    c->idle = false;

    Request req;
    const auto& h = parser.get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    auto [path, query, hasQuery] = strings::Cut(req.target, "?");
    req.path = std::string(path);
    req.query = std::string(query);
    for (const auto& f : h) req.header.Add(std::string(f.name_string()), std::string(f.value()));

    if (opts.screen) {
      Response early;
      if (opts.screen(req, early)) {
        writeResponse(*c, req, std::move(early), h.version(), false, ec);
        break;
      }
    }

    bool readAll = true;
    char chunk[64 * 1024];
    if (opts.bodyTimeout.count() > 0) c->stream->expires_after(opts.bodyTimeout);
    while (!parser.is_done()) {
      const size_t room = opts.bodyLimit - req.body.size();
      if (room == 0) {
        req.truncated = true;
        readAll = false;
        break;
      }
      parser.get().body().data = chunk;
      parser.get().body().size = std::min(sizeof chunk, room);
      // Asynchronously, so that the body's deadline can end the wait.
      bool got = false;
      bhttp::async_read(*c->stream, buf, parser, [&](beast::error_code e, size_t) {
        ec = e;
        got = true;
      });
      c->ioc.restart();
      c->ioc.run();
      if (!got) ec = beast::error::timeout;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
      req.body.append(chunk, std::min(sizeof chunk, room) - parser.get().body().size);
    }
    c->stream->expires_never();
    if (ec) break;

    Response resp;
    handler(req, resp);
    const bool keep = readAll && parser.keep_alive() && !isClosing();
    writeResponse(*c, req, std::move(resp), h.version(), keep, ec);
    if (ec || !keep) break;
  }
  c->idle = false;
  c->close();
}

void Server::State::closeIdle(const std::shared_ptr<Conn>& c) {
  // Only the connection's own io_context touches its stream while it waits
  // for a header; the cancel is posted there. The posted handler holds the
  // connection weakly: a connection whose thread never runs its io_context
  // again would otherwise own itself through it and never be freed.
  asio::post(c->ioc, [weak = std::weak_ptr<Conn>(c)] {
    auto c = weak.lock();
    if (c && c->idle) c->stream->cancel();
  });
}

void Server::State::stopAccepting() {
  if (!acceptThread.joinable()) {
    // Nothing runs the accept context (never served, or stopped already):
    // a handler posted there would never run, and would keep this state
    // alive through the context it owns.
    beast::error_code ignored;
    acceptor.close(ignored);
    return;
  }
  asio::post(acceptIoc, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
  });
  if (acceptThread.joinable()) {
    if (acceptThread.get_id() == std::this_thread::get_id()) acceptThread.detach();
    else acceptThread.join();
  }
}

Result<std::unique_ptr<Server>> Server::Listen(std::uint16_t port, Handler handler, Options opts) {
  auto s = std::make_shared<State>();
  s->handler = std::move(handler);
  s->opts = opts;
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  // Close-on-exec for the same reason as the connections (see accept).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error(std::system_category().message(errno)));
  s->acceptor.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) s->acceptor.non_blocking(true, ec);
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error(ec.message()));
  s->port = s->acceptor.local_endpoint().port();
  std::unique_ptr<Server> srv(new Server());
  srv->s_ = std::move(s);
  return srv;
}

Server::~Server() {
  if (s_) (void)Shutdown(std::chrono::milliseconds(0));
}

std::uint16_t Server::port() const { return s_->port; }

void Server::Serve() {
  if (s_->acceptThread.joinable()) return;
  s_->accept();
  s_->acceptThread = std::thread([s = s_] { s->acceptIoc.run(); });
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
    conns = s_->conns;
  }
  s_->stopAccepting();
  for (const auto& c : conns) s_->closeIdle(c);
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, until, [&] { return s_->conns.empty(); });
}

void Server::Close() {
  if (!s_) return;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
    conns = s_->conns;
  }
  s_->stopAccepting();
  for (const auto& c : conns) c->shutdownBoth();
}

}  // namespace kx::httpserver
