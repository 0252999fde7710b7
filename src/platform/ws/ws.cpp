/*
 * Runs WebSocket connections, client and server, on one shared I/O thread while callers see plain
 * blocking calls. A call posts its work to that thread together with a promise and waits on the
 * future, which the completion handler fulfils. Dial goes through TCP, an optional proxy tunnel,
 * TLS and the upgrade; a Server reads requests and hands them to handlers on tasks of their own,
 * which reply or upgrade. Both ends give a Conn over the same Conn::Impl. Time-outs, cancellation
 * and Close end pending work by closing the socket. Reads, writes, dials and replies must not be
 * called on the I/O thread itself.
 */
#include "platform/ws/ws.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/base64.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/net/tcp.h"

namespace kx::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The one I/O thread of the process's WebSocket work, like Go's network
// poller: every socket operation is asynchronous on it, so blocking calls
// of any number of connections cost no thread of their own.
class IoLoop {
 public:
  // The members are built in declaration order, so io_ and its guard exist before the thread
  // starts to use them. The guard keeps run() from returning while no socket has work pending.
  IoLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // stop() ends run() even with operations still pending, and the join must come before io_ is
  // destroyed, because the thread is still inside it until then.
  ~IoLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  bool OnLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

IoLoop& Loop() {
  // What the loop's last handlers may still touch when it is torn down at
  // exit must be made first, so that it is destroyed after the loop.
  static const bool ready = [] {
    (void)ErrCanceled();
    (void)ErrDeadlineExceeded();
    (void)net::ErrClosed();
    (void)net::ErrTimeout();
    ScopedContext warm(Context::Background(), std::chrono::hours(1));
    return true;
  }();
  (void)ready;
  // Function statics are destroyed in the reverse of the order in which they were completed. This
  // one is completed after the lambda above has run, so the loop's thread is joined while the
  // objects made there still exist.
  static IoLoop loop;
  return loop;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

// 1005, 1006 and 1015 are reserved for local reporting and are not sent in a close frame. An
// unlisted code gives an empty string, not null, which lets closeError test the first character.
const char* closeCodeText(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// Code 1000 with reason "bye" reads "websocket: close 1000 (normal): bye"; code 4000 without a
// reason reads "websocket: close 4000". The code and reason also travel as a CloseError, so
// callers need not parse the text.
Error closeError(int code, const std::string& reason) {
  auto detail = std::make_shared<CloseError>();
  detail->code = code;
  detail->text = reason;
  std::string text = "websocket: close " + std::to_string(code);
  if (const char* t = closeCodeText(code); *t) text += std::string(" (") + t + ")";
  if (!reason.empty()) text += ": " + reason;
  return Error(text, detail);
}

// The ways a peer can vanish without a close frame. stream_truncated is the TLS case: the TCP
// stream ended without the TLS closing alert.
bool isEOF(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::http::error::end_of_stream ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// The byte stream under a connection: TCP, or TLS over it once StartTLS
// has run. One type for both keeps a connection's code free of templates
// and lets the server's plain sockets and the client's TLS ones share it.
class Stream {
 public:
  using executor_type = tcp::socket::executor_type;
  using TLS = beast::ssl_stream<tcp::socket>;

  explicit Stream(tcp::socket s) : plain_(std::move(s)) {}

  // Still valid after StartTLS: a moved-from asio socket keeps its executor, and the TLS stream
  // was built from that same socket.
  executor_type get_executor() { return plain_.get_executor(); }
  // After StartTLS plain_ is only an empty shell, so code that shuts, closes or inspects the
  // socket must come through here to reach the live descriptor.
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }
  TLS* tls() { return tls_.get(); }
  // Moves the socket under a TLS session; nothing may be pending on it.
  TLS& StartTLS(asio::ssl::context& ctx) {
    tls_ = std::make_unique<TLS>(std::move(plain_), ctx);
    return *tls_;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    // The layer is chosen when the operation starts, not when it completes. That is why StartTLS
    // may run only between operations: one begun on plain_ would lose its socket to the move.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) tls_->async_read_some(b, std::move(handler));
          else plain_.async_read_some(b, std::move(handler));
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) tls_->async_write_some(b, std::move(handler));
          else plain_.async_write_some(b, std::move(handler));
        },
        token, b);
  }

 private:
  tcp::socket plain_;
  std::unique_ptr<TLS> tls_;
};

// The closing handshake's end of the stream, found by the websocket layer
// through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, Stream& s, Handler&& h) {
  // Over TLS the session is shut down as well as the TCP stream beneath it; a plain socket has
  // only the TCP part.
  if (auto* t = s.tls()) return beast::async_teardown(role, *t, std::forward<Handler>(h));
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(h));
}
[[maybe_unused]] void teardown(beast::role_type role, Stream& s, error_code& ec) {
  if (auto* t = s.tls()) return beast::teardown(role, *t, ec);
  websocket::teardown(role, s.socket(), ec);
}
[[maybe_unused]] void beast_close_socket(Stream& s) {
  error_code ignored;
  s.socket().close(ignored);
}

// Waits for a value set on the I/O thread.
template <class T>
T await(std::future<T>& f) {
  // On the I/O thread this would wait for ever, since the handler that sets the value needs that
  // same thread. A pong handler, which runs there, must therefore not call ReadMessage,
  // WriteMessage or WritePing.
  return f.get();
}

}  // namespace

const Error& ErrReadLimit() {
  static const Error& e = *new Error(Sentinel("websocket: read limit exceeded"));  // never destroyed: usable at exit
  return e;
}

// ------------------------------------------------------------------ Conn

struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  explicit Impl(tcp::socket sock)
      : ws(std::move(sock)), readTimer(ws.get_executor()), writeTimer(ws.get_executor()) {
    // The addresses are read once, here, because a closed socket can no longer tell them, and
    // opError needs them for errors reported after the close. On failure the text stays empty.
    error_code ec;
    if (auto ep = socket().local_endpoint(ec); !ec) local = endpointText(ep);
    if (auto ep = socket().remote_endpoint(ec); !ec) remote = endpointText(ep);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.erase(bhttp::field::server);
    }));
    // Captures a bare pointer because a shared one, stored inside ws, would make the Impl keep
    // itself alive. Pending operations hold their own reference, so the object exists whenever
    // this runs. Control frames are handled as part of a read, so pongs arrive only while a
    // ReadMessage is under way.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> fn;
      {
        // The handler is copied out and called without the lock, so it may itself call
        // SetPongHandler or set a deadline without deadlocking on mu.
        std::lock_guard lk(mu);
        fn = onPong;
      }
      if (fn) fn(std::string_view(payload.data(), payload.size()));
    });
  }

  websocket::stream<Stream> ws;
  asio::steady_timer readTimer, writeTimer;
  std::string local, remote;

  // Guards the two deadlines and onPong, which callers set from their own threads. The fields
  // further down need no lock because they are used on the I/O thread alone.
  std::mutex mu;
  net::Deadline readDeadline, writeDeadline;
  std::function<void(std::string_view)> onPong;

  // I/O thread only.
  beast::flat_buffer buf;
  bool reading = false, writing = false;
  bool closedByUs = false, readTimedOut = false, writeTimedOut = false;
  // Counts the armings of each timer, so that an expiry handler can tell whether it belongs to the
  // current one.
  std::uint64_t readGen = 0, writeGen = 0;
  // The first failure of each direction is kept and returned by every later call in that
  // direction; a failed connection does not recover.
  std::optional<Error> readErr, writeErr;

  tcp::socket& socket() { return ws.next_layer().socket(); }

  // Closing the socket makes the pending operations complete with an error, and that is what
  // releases callers blocked on their futures. No close frame is sent. Errors are ignored, so a
  // second call does no harm.
  void shut() {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  Error opError(std::string_view op, const Error& cause) const {
    return Errorf("%s tcp %s->%s: %w", op, local, remote, cause);
  }

  // The order of the tests matters. A time-out and our own Close both cut the socket, and the
  // resulting ec says only that the operation was aborted or the descriptor is bad, so the flags
  // set beforehand are asked first. Only then does ec tell a close frame, an oversized message or
  // a lost peer apart. An end without a close frame is reported as code 1006.
  Error failure(std::string_view op, const error_code& ec, bool timedOut) {
    if (timedOut) return opError(op, net::ErrTimeout());
    if (closedByUs) return opError(op, net::ErrClosed());
    if (ec == websocket::error::closed) return closeError(ws.reason().code, std::string(ws.reason().reason.c_str()));
    if (ec == websocket::error::message_too_big || ec == beast::error_code(bhttp::error::buffer_overflow))
      return ErrReadLimit();
    if (isEOF(ec)) return closeError(1006, "unexpected EOF");
    return opError(op, Error(ec.message()));
  }

  // Runs when a read starts, when it ends and when the deadline changes. It first drops the old
  // timer, then sets a new one only if a read is pending and a deadline exists. So a new deadline
  // also applies to a read already waiting, and one in the past fires at once.
  void armRead() {
    ++readGen;
    readTimer.cancel();
    net::Deadline d;
    {
      std::lock_guard lk(mu);
      d = readDeadline;
    }
    if (!reading || !d) return;
    readTimer.expires_at(*d);
    readTimer.async_wait([self = shared_from_this(), gen = readGen](const error_code& ec) {
      // cancel() cannot take back an expiry already queued to run, which would arrive here without
      // an error. The generation check discards it, so an old deadline cannot cut a later read.
      if (ec || gen != self->readGen || !self->reading) return;
      self->readTimedOut = true;
      // A read time-out closes the whole socket, so writes fail from then on too, and the
      // connection cannot be used again with a later deadline.
      self->shut();
    });
  }

  // The counterpart of armRead, with its own timer, generation and flag, so that a write deadline
  // does not end a read by itself; the socket it closes is shared, though.
  void armWrite() {
    ++writeGen;
    writeTimer.cancel();
    net::Deadline d;
    {
      std::lock_guard lk(mu);
      d = writeDeadline;
    }
    if (!writing || !d) return;
    writeTimer.expires_at(*d);
    writeTimer.async_wait([self = shared_from_this(), gen = writeGen](const error_code& ec) {
      if (ec || gen != self->writeGen || !self->writing) return;
      self->writeTimedOut = true;
      self->shut();
    });
  }

  // Reads must not overlap: buf, reading and the timer serve one at a time, and the WebSocket
  // layer allows a single pending read. The promise is set exactly once on each path.
  void startRead(std::shared_ptr<std::promise<Result<Message>>> p) {
    if (readErr) return p->set_value(Fail(*readErr));
    // Must be set before armRead, which arms nothing while no read is pending. The handler clears
    // it before calling armRead again, and that second call disarms the timer.
    reading = true;
    armRead();
    buf.clear();
    ws.async_read(buf, [self = shared_from_this(), p](const error_code& ec, std::size_t) {
      self->reading = false;
      self->armRead();
      if (ec) {
        // Stored before the promise is set, so that a caller who reads again at once gets this
        // same error.
        self->readErr = self->failure("read", ec, self->readTimedOut);
        return p->set_value(Fail(*self->readErr));
      }
      // Text or binary is a property of the message just read, so it is taken here, before another
      // read can begin.
      Message m{self->ws.got_text() ? MessageType::Text : MessageType::Binary,
                beast::buffers_to_string(self->buf.data())};
      self->buf.clear();
      p->set_value(std::move(m));
    });
  }

  // Does the bookkeeping shared by messages and pings; start begins the actual operation and must
  // call the completion it is given once. start runs before this function returns, which is why
  // callers may capture by reference in it. The completion's size argument has a default because a
  // ping reports no byte count.
  template <class Start>
  void startWrite(std::shared_ptr<std::promise<Status>> p, Start start) {
    if (writeErr) return p->set_value(Fail(*writeErr));
    if (closedByUs) return p->set_value(Fail(opError("write", net::ErrClosed())));
    writing = true;
    armWrite();
    start([self = shared_from_this(), p](const error_code& ec, std::size_t = 0) {
      self->writing = false;
      self->armWrite();
      if (ec) {
        self->writeErr = self->failure("write", ec, self->writeTimedOut);
        return p->set_value(Fail(*self->writeErr));
      }
      p->set_value(Ok());
    });
  }
};

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait for the close. Handlers still queued or pending hold the Impl themselves, so it
// outlives the Conn for as long as they need it.
Conn::~Conn() { Close(); }

Result<Message> Conn::ReadMessage() {
  auto p = std::make_shared<std::promise<Result<Message>>>();
  auto f = p->get_future();
  asio::post(impl_->ws.get_executor(), [impl = impl_, p] { impl->startRead(p); });
  return await(f);
}

Status Conn::WriteMessage(MessageType type, std::string_view data) {
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  // The bytes are owned by the completion handler as well, since the buffer given to async_write
  // must stay valid until the write has finished.
  auto bytes = std::make_shared<std::string>(data);
  asio::post(impl_->ws.get_executor(), [impl = impl_, p, bytes, type] {
    impl->startWrite(p, [&](auto done) {
      // The message type is a setting of the stream that applies to the next message, so it is set
      // on the I/O thread directly before the write it belongs to.
      impl->ws.text(type == MessageType::Text);
      impl->ws.async_write(asio::buffer(*bytes),
                           [bytes, done](const error_code& ec, std::size_t n) mutable { done(ec, n); });
    });
  });
  return await(f);
}

Status Conn::WritePing(std::string_view payload) {
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  websocket::ping_data data;
  // Control frames carry at most 125 bytes. A longer payload is cut to that, so 200 bytes send the
  // first 125.
  data.assign(payload.substr(0, data.max_size()));
  asio::post(impl_->ws.get_executor(), [impl = impl_, p, data] {
    impl->startWrite(p, [&](auto done) {
      impl->ws.async_ping(data, [done](const error_code& ec) mutable { done(ec); });
    });
  });
  return await(f);
}

// Stores the value first and re-arms afterwards. A read that starts in between picks up the new
// value itself, and one already waiting gets it from the posted armRead. Returns without waiting.
void Conn::SetReadDeadline(net::Deadline t) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->readDeadline = t;
  }
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->armRead(); });
}

void Conn::SetWriteDeadline(net::Deadline t) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->writeDeadline = t;
  }
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->armWrite(); });
}

void Conn::SetReadLimit(std::uint64_t bytes) {
  asio::post(impl_->ws.get_executor(), [impl = impl_, bytes] {
    // Zero leaves the limit in force as it was. A message over the limit ends the read with
    // ErrReadLimit, and that error then stays.
    if (bytes) impl->ws.read_message_max(bytes);
  });
}

void Conn::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onPong = std::move(fn);
}

// Returns at once, and calls after the first do nothing. closedByUs is set before the socket is
// cut, so the operations this interrupts report net::ErrClosed rather than a lost peer.
void Conn::Close() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] {
    if (impl->closedByUs) return;
    impl->closedByUs = true;
    impl->readTimer.cancel();
    impl->writeTimer.cancel();
    impl->shut();
  });
}

std::string Conn::LocalAddr() const { return impl_->local; }
std::string Conn::RemoteAddr() const { return impl_->remote; }

// ------------------------------------------------------------------ Dial

namespace {

std::optional<asio::ip::address> parseIP(std::string_view text) {
  text = strings::TrimSuffix(strings::TrimPrefix(text, "["), "]");
  error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = parseIP(host);
  return ip && ip->is_loopback();
}

// One no_proxy entry against an IP host: an address, or a CIDR block.
bool ipEntryMatches(const asio::ip::address& ip, std::string_view entry) {
  auto [addr, bitsText, hasBits] = strings::Cut(entry, "/");
  auto net = parseIP(addr);
  // An entry of the other family does not match, and the bit loop relies on this: both byte lists
  // must have the same length.
  if (!net || net->is_v4() != ip.is_v4()) return false;
  auto bytesOf = [](const asio::ip::address& a) {
    std::vector<unsigned char> out;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  const auto want = bytesOf(*net), got = bytesOf(ip);
  int bits = static_cast<int>(want.size()) * 8;
  if (hasBits) {
    // -1 stands for a malformed prefix. Such an entry matches nothing instead of falling back to
    // the whole address. The limit of three digits keeps stoi from overflowing.
    int n = -1;
    if (!bitsText.empty() && bitsText.size() <= 3 &&
        std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      n = std::stoi(std::string(bitsText));
    if (n < 0 || n > bits) return false;
    bits = n;
  }
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((want[i / 8] & mask) != (got[i / 8] & mask)) return false;
  }
  return true;
}

// no_proxy as libcurl reads it: names separated by commas, each matching
// itself and the names under it (a leading dot changes nothing), "*" for
// every host, and addresses or CIDR blocks for hosts given as addresses.
bool noProxyMatches(std::string_view list, std::string_view host) {
  const std::string h = strings::ToLower(strings::TrimSuffix(host, "."));
  const auto ip = parseIP(h);
  for (const auto& raw : strings::Split(list, ",")) {
    const std::string entry = strings::ToLower(strings::TrimSpaceView(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip) {
      if (ipEntryMatches(*ip, entry)) return true;
      continue;
    }
    std::string_view name = strings::TrimSuffix(strings::TrimPrefix(entry, "."), ".");
    if (name.empty()) continue;
    // The character before the ending must be a dot. With the entry ".example.org", name has 11
    // characters: api.example.org has 15, and its character 3 is a dot, so it matches;
    // badexample.org has 14, and its character 2 is "d", so it does not.
    if (h == name || (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.')) return true;
  }
  return false;
}

// Trusted roots as OpenSSL finds them by default: SSL_CERT_FILE and
// SSL_CERT_DIR when set, else its own bundle and folder, which on this
// system are the ones libcurl is built to read. Loading the bundle costs
// milliseconds, so the context is kept while those two settings stay.
Result<std::shared_ptr<asio::ssl::context>> clientTLS() {
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context> cached;
  static std::string cachedFor;
  const std::string key = Getenv("SSL_CERT_FILE") + '\n' + Getenv("SSL_CERT_DIR");
  // Held while loading too, so that simultaneous first dials load the roots once. A failed load is
  // not kept, and the next dial tries again.
  std::lock_guard lk(mu);
  if (cached && cachedFor == key) return cached;
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  c->set_default_verify_paths(ec);
  if (ec) return Fail(Errorf("tls: load system roots: %s", ec.message()));
  c->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  // Replacing the entry does not disturb connections made with the earlier context, as callers
  // hold a shared pointer of their own.
  cached = c;
  cachedFor = key;
  return c;
}

// Names the server for SNI and has OpenSSL check the certificate against
// it during the handshake.
Status expectPeer(Stream::TLS& tls, const std::string& host) {
  SSL* ssl = tls.native_handle();
  int ok = 0;
  // An address is checked against the certificate's IP entries and sent without SNI, which carries
  // only DNS names. A name is both sent and checked. If either setting fails the dial must stop,
  // since the handshake would otherwise not be tied to this host.
  if (parseIP(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) && SSL_set1_host(ssl, host.c_str());
  }
  if (!ok) return Fail(Errorf("tls: cannot verify host %q", host));
  return Ok();
}

std::string base64(std::string_view in) { return base64::Encode(in, base64::Encoding::Std); }

// Held by shared pointer in the handlers of the CONNECT step, because the asynchronous write and
// read refer to these objects until they complete.
struct ProxyConnect {
  bhttp::request<bhttp::empty_body> req;
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> res;
};

}  // namespace

// Gives the proxy to use, or an empty string for a direct connection. Loopback hosts are never
// proxied, whatever the environment says. An empty variable counts as unset, so the search moves
// on: for wss it goes https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY. An unreadable URL also gives
// an empty string; Dial reports that error itself.
std::string ProxyFromEnvironment(std::string_view rawURL) {
  auto u = http::ParseURL(rawURL);
  if (!u) return "";
  const std::string host = u->Hostname();
  if (host.empty() || isLoopbackHost(host)) return "";
  std::string proxy;
  // Lower case only for plain http, as libcurl has it: a request's
  // "Proxy:" header becomes HTTP_PROXY under CGI.
  if (u->scheme == "ws") proxy = Getenv("http_proxy");
  else if (u->scheme == "wss") proxy = Getenv("https_proxy");
  if (proxy.empty() && u->scheme == "wss") proxy = Getenv("HTTPS_PROXY");
  if (proxy.empty()) proxy = Getenv("all_proxy");
  if (proxy.empty()) proxy = Getenv("ALL_PROXY");
  if (proxy.empty()) return "";
  std::string noProxy = Getenv("no_proxy");
  if (noProxy.empty()) noProxy = Getenv("NO_PROXY");
  if (noProxyMatches(noProxy, host)) return "";
  return proxy;
}

namespace {

// Runs one asynchronous step of a dial on the I/O thread and waits for it;
// the dial context ending cuts the socket, which ends the step at once.
error_code dialStep(const Context& ctx, const std::shared_ptr<Conn::Impl>& impl,
                    std::function<void(std::function<void(error_code)>)> start) {
  auto p = std::make_shared<std::promise<error_code>>();
  auto f = p->get_future();
  // Posted before the cancellation is registered. The loop runs posted work in order, so even a
  // context that has already ended cuts the socket after the step has started, and the step then
  // completes with an error.
  asio::post(impl->ws.get_executor(), [p, start = std::move(start)] {
    start([p](const error_code& ec) { p->set_value(ec); });
  });
  auto reg = ctx.OnDone([impl] {
    asio::post(impl->ws.get_executor(), [impl] { impl->shut(); });
  });
  // Does not watch the context itself: its end closes the socket, the step fails, and the promise
  // is set in the ordinary way. The caller then learns from the context whether that was the
  // cause.
  error_code ec = f.get();
  reg.Reset();
  return ec;
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const Context& parent, std::string_view rawURL, const DialOptions& opts) {
  auto u = http::ParseURL(rawURL);
  if (!u) return Fail(u.error());
  if (u->scheme != "ws" && u->scheme != "wss") return Fail(Error("websocket: bad scheme"));
  if (u->host.empty()) return Fail(Error("malformed ws or wss URL"));
  const bool secure = u->scheme == "wss";
  std::string hostPort = u->host;
  if (u->Port().empty()) hostPort = u->host + (secure ? ":443" : ":80");

  // The proxy, when the environment names one for this host: a plain
  // HTTP proxy asked for a tunnel with CONNECT.
  std::optional<http::URL> proxy;
  if (std::string p = opts.useProxy ? ProxyFromEnvironment(rawURL) : ""; !p.empty()) {
    auto pu = http::ParseURL(p.find("://") == std::string::npos ? "http://" + p : p);
    if (!pu) return Fail(Errorf("websocket: proxy: %w", pu.error()));
    if (pu->scheme != "http") return Fail(Errorf("websocket: proxy scheme %q not supported", pu->scheme));
    if (pu->host.empty()) return Fail(Errorf("websocket: proxy %q has no host", p));
    // libcurl's default port for a proxy named without one.
    if (pu->Port().empty()) pu->host += ":1080";
    proxy = std::move(*pu);
  }

  ScopedContext ctx(parent);
  // One limit covers the whole dial, from the TCP connection to the upgrade, and does not start
  // again for each step. A timeout of zero or less leaves only the parent context to end it.
  std::optional<ScopedContext> bounded;
  const Context* dialCtx = &ctx.ctx();
  if (opts.handshakeTimeout.count() > 0) {
    bounded.emplace(ctx.ctx(), opts.handshakeTimeout);
    dialCtx = &bounded->ctx();
  }

  const std::string dialAddr = proxy ? proxy->host : hostPort;
  auto tcpConn = net::DialTCP(*dialCtx, "tcp", dialAddr);
  if (!tcpConn) return Fail(proxy ? Errorf("proxyconnect tcp: %w", tcpConn.error()) : tcpConn.error());
  UniqueFd fd;
  int dupErr = EBADF;  // when the connection is gone before Control runs
  (void)(*tcpConn)->Control([&](int raw) {
    // Duplicates the descriptor and marks it close-on-exec in one call, so a program started at
    // that moment cannot inherit it. errno is saved at once, before another call can change it.
    fd.reset(::fcntl(raw, F_DUPFD_CLOEXEC, 0));
    dupErr = errno;
  });
  // The duplicate carries the connection on; the error of closing the
  // original, had there been one, would change nothing for it.
  (void)(*tcpConn)->Close();
  if (!fd) return Fail(Errorf("dial tcp %s: %s", dialAddr, std::string(strerror(dupErr))));

  auto& io = Loop().io();
  tcp::socket sock(io);
  error_code ec;
  int family = 0;
  {
    // Asks the socket for its family because a host name may have led to IPv4 or IPv6, and asio
    // must be told the matching protocol.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    family = ss.ss_family;
  }
  sock.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  // On failure fd still owns the descriptor and closes it on return; releasing it before this
  // check would leak it.
  if (ec) return Fail(Errorf("dial tcp %s: %s", dialAddr, ec.message()));
  // Assigned, the descriptor belongs to the socket.
  (void)fd.release();
  auto impl = std::make_shared<Conn::Impl>(std::move(sock));
  // Every failure below ends the socket; one that came from the dial
  // context ending reads as the time-out or the caller's own error.
  auto fail = [&](Error err) -> Error {
    asio::post(io, [impl] { impl->shut(); });
    // A step cut by the context fails with an unhelpful socket error, so the contexts are asked
    // first. If the handshake limit passed while the parent is still running, the caller gets
    // net::ErrTimeout; if the parent ended, its own error.
    if (!dialCtx->Done()) return err;
    if (parent.Done()) return Wrap(*parent.Err(), "websocket: handshake");
    return Errorf("websocket: handshake: %w", net::ErrTimeout());
  };

  if (proxy) {
    auto x = std::make_shared<ProxyConnect>();
    x->req.method(bhttp::verb::connect);
    x->req.target(hostPort);
    x->req.version(11);
    x->req.set(bhttp::field::host, hostPort);
    if (!proxy->userinfo.empty()) {
      // User information in a URL is percent-encoded, so %40 becomes @ before the Basic encoding.
      // Text that does not decode is sent as it stands.
      auto cred = http::PathUnescape(proxy->userinfo);
      x->req.set(bhttp::field::proxy_authorization, "Basic " + base64(cred ? *cred : proxy->userinfo));
    }
    ec = dialStep(*dialCtx, impl, [impl, x](const std::function<void(error_code)>& done) {
      bhttp::async_write(impl->socket(), x->req, [impl, x, done](const error_code& e, std::size_t) {
        if (e) return done(e);
        // Reads the header only. After a successful CONNECT there is no body: what follows already
        // belongs to the tunnel.
        bhttp::async_read_header(impl->socket(), x->buf, x->res,
                                 [x, done](const error_code& e, std::size_t) { done(e); });
      });
    });
    if (ec) return Fail(fail(Errorf("proxyconnect tcp: %s", ec.message())));
    const auto& head = x->res.get();
    if (head.result_int() != 200)
      return Fail(fail(Errorf("websocket: proxy CONNECT %s: %d %s", hostPort, head.result_int(),
                              std::string(head.reason()))));
    // Nothing may follow the reply before we speak: such bytes would be
    // lost between the tunnel and the stream above it.
    if (x->buf.size() != 0) return Fail(fail(Error("websocket: proxy sent data after its CONNECT reply")));
  }

  if (secure) {
    auto tlsCtx = clientTLS();
    if (!tlsCtx) return Fail(fail(tlsCtx.error()));
    // The proxy step, if there was one, has finished, so nothing is pending on the socket being
    // moved. With a proxy the TLS session runs through the tunnel, and expectPeer names the target
    // host, not the proxy.
    auto& tls = impl->ws.next_layer().StartTLS(**tlsCtx);
    if (auto st = expectPeer(tls, u->Hostname()); !st) return Fail(fail(st.error()));
    ec = dialStep(*dialCtx, impl, [impl](const std::function<void(error_code)>& done) {
      impl->ws.next_layer().tls()->async_handshake(asio::ssl::stream_base::client,
                                                   [done](const error_code& e) { done(e); });
    });
    if (ec) {
      // The handshake error alone does not say why the certificate was refused; the session's
      // verify result does. X509_V_OK here means that the handshake failed for another reason.
      const long verify = SSL_get_verify_result(tls.native_handle());
      if (verify != X509_V_OK)
        return Fail(fail(Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify))));
      return Fail(fail(Errorf("tls: handshake: %s", ec.message())));
    }
  }

  auto headers = opts.headers;
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // Removed before the caller's headers are set, so a User-Agent passed in opts still goes out.
    // set() replaces, so of a name listed twice the last value is sent.
    req.erase(bhttp::field::user_agent);
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  auto res = std::make_shared<websocket::response_type>();
  std::string host = u->host;
  std::string target = u->RequestURI();
  ec = dialStep(*dialCtx, impl, [impl, res, host, target](const std::function<void(error_code)>& done) {
    impl->ws.async_handshake(*res, host, target, [done](const error_code& e) { done(e); });
  });
  if (ec) {
    if (!dialCtx->Done() && (ec == websocket::error::upgrade_declined || res->result_int() != 0)) {
      auto d = std::make_shared<HandshakeError>();
      d->status = res->result_int();
      d->body = res->body();
      return Fail(fail(Error("websocket: bad handshake", d)));
    }
    return Fail(fail(Errorf("websocket: handshake: %s", ec.message())));
  }
  return std::make_shared<Conn>(impl);
}

// ---------------------------------------------------------------- Server

std::optional<std::string> Request::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (strings::ASCIIEqualFold(k, name)) return v;
  return std::nullopt;
}

namespace {

// gorilla's default: no Origin, or one naming the request's own host.
bool sameOrigin(const Request& r) {
  auto origin = r.Header("Origin");
  if (!origin) return true;
  auto u = http::ParseURL(*origin);
  if (!u) return false;
  return strings::ASCIIEqualFold(u->host, r.Header("Host").value_or(""));
}

// A connection whose request is still being read. The pending handlers share it, so the buffer and
// request stay valid until the read ends.
struct Incoming {
  explicit Incoming(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o) : acceptor(Loop().io()), handler(std::move(h)), opts(o) {}
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions opts;
  TaskGroup tasks;
  int port = 0;
  std::string addr;

  std::mutex mu;
  bool closed = false;
  // Connections that have not yet delivered their request, kept so that Close can cut them instead
  // of waiting for their time-out.
  std::set<std::shared_ptr<Incoming>> waiting;
  // Set once no accept is pending any more.
  std::promise<void> acceptEnded;

  // Connections are taken with accept4 so that they are close-on-exec from
  // the start: a program the process starts meanwhile (the web view starts
  // its processes at any time) would otherwise keep a connection open
  // after we closed it, and its peer would never see the end.
  void accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const error_code& ec) {
      {
        std::lock_guard lk(self->mu);
        // Exactly one wait is pending at a time, and each way out of this handler either starts
        // the next or sets the promise. It is therefore set once; setting it twice would throw.
        if (self->closed) return self->acceptEnded.set_value();
      }
      if (ec) {
        if (ec == asio::error::operation_aborted) return self->acceptEnded.set_value();
        log::Printf("ws: accept: %s", ec.message());
        return self->accept();
      }
      const int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Another readiness, or a connection that went away before it was
        // taken: wait for the next one.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
          log::Printf("ws: accept: %s", std::strerror(errno));
        return self->accept();
      }
      error_code aec;
      tcp::socket s(Loop().io());
      s.assign(self->acceptor.local_endpoint(aec).protocol(), fd, aec);
      if (aec) {
        ::close(fd);
        log::Printf("ws: accept: %s", aec.message());
      } else {
        // The request is read asynchronously, so a slow client does not hold up the accept that
        // follows.
        self->readHead(std::make_shared<Incoming>(std::move(s)));
      }
      self->accept();
    });
  }

  void readHead(std::shared_ptr<Incoming> in) {
    {
      std::lock_guard lk(mu);
      // A connection accepted while Close was running is simply dropped; its socket closes with
      // the last reference.
      if (closed) return;
      waiting.insert(in);
    }
    in->timer.expires_after(opts.readHeaderTimeout);
    // Expiry closes the socket, which makes the read below fail and take the connection out of
    // waiting. As async_read takes the complete request, the limit covers a body as well as the
    // header.
    in->timer.async_wait([in](const error_code& ec) {
      if (ec) return;
      error_code ignored;
      in->sock.close(ignored);
    });
    bhttp::async_read(in->sock, in->buf, in->req, [self = shared_from_this(), in](const error_code& ec, std::size_t) {
      in->timer.cancel();
      {
        std::lock_guard lk(self->mu);
        self->waiting.erase(in);
      }
      if (ec) {
        error_code ignored;
        in->sock.close(ignored);
        return;
      }
      self->dispatch(in);
    });
  }

  void dispatch(std::shared_ptr<Incoming> in);
};

namespace {

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Incoming> in, Request r) : in_(std::move(in)), req_(std::move(r)) {}
  // A handler that returns without answering gives the client an empty 200, so that the request
  // does not stay open.
  ~ExchangeImpl() override {
    if (!answered_) Reply(200, "", "text/plain; charset=utf-8");
  }
  const Request& request() const override { return req_; }

  // Only the first answer counts; later calls do nothing. Blocks until the response is written and
  // the socket closed, ignoring write errors. Each connection serves one request, hence
  // keep_alive(false).
  void Reply(int status, std::string_view body, std::string_view contentType) override {
    if (answered_) return;
    answered_ = true;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, contentType);
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::string(body);
    res->prepare_payload();
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    auto in = in_;
    asio::post(in->sock.get_executor(), [in, res, p] {
      bhttp::async_write(in->sock, *res, [in, res, p](const error_code&, std::size_t) {
        error_code ignored;
        in->sock.shutdown(tcp::socket::shutdown_send, ignored);
        in->sock.close(ignored);
        p->set_value();
      });
    });
    f.wait();
  }

  Result<std::shared_ptr<Conn>> Upgrade(const UpgradeOptions& opts) override {
    if (answered_) return Fail(Error("websocket: response already written"));
    bool originOK = opts.checkOrigin ? opts.checkOrigin(req_) : sameOrigin(req_);
    if (!originOK) {
      Reply(403, "Forbidden\n", "text/plain; charset=utf-8");
      return Fail(Error("websocket: request origin not allowed by Upgrader.CheckOrigin"));
    }
    // Checked before the socket is handed over, so that an ordinary HTTP client still gets a
    // readable 400.
    if (!websocket::is_upgrade(in_->req)) {
      Reply(400, "Bad Request\n", "text/plain; charset=utf-8");
      return Fail(Error("websocket: the client is not using the websocket protocol"));
    }
    // Set before the socket is moved out of in_. Should the handshake fail, neither a later Reply
    // nor the destructor may write through the emptied socket.
    answered_ = true;
    auto impl = std::make_shared<Conn::Impl>(std::move(in_->sock));
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    auto in = in_;
    asio::post(impl->ws.get_executor(), [impl, in, p] {
      impl->ws.async_accept(in->req, [impl, p](const error_code& ec) { p->set_value(ec); });
    });
    if (auto ec = f.get()) {
      asio::post(impl->ws.get_executor(), [impl] { impl->shut(); });
      return Fail(Errorf("websocket: upgrade: %s", ec.message()));
    }
    return std::make_shared<Conn>(impl);
  }

 private:
  std::shared_ptr<Incoming> in_;
  Request req_;
  bool answered_ = false;
};

}  // namespace

// Runs on the I/O thread and only prepares the request there; the handler gets a task of its own,
// since it may block on reads and writes that need this thread.
void Server::Impl::dispatch(std::shared_ptr<Incoming> in) {
  Request r;
  r.method = std::string(in->req.method_string());
  r.target = std::string(in->req.target());
  std::string_view target = r.target;
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // For /a%20b?x=1 the path becomes "/a b" and the query holds x=1, while target keeps the raw
  // text. A path that does not unescape is used raw, and an unreadable query stays empty.
  auto unescaped = http::PathUnescape(path);
  r.path = unescaped ? *unescaped : std::string(path);
  if (auto v = http::ParseQuery(query)) r.query = std::move(*v);
  for (auto& f : in->req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  error_code ec;
  if (auto ep = in->sock.remote_endpoint(ec); !ec) r.remoteAddr = endpointText(ep);

  auto self = shared_from_this();
  bool started = tasks.Go([self, in, r = std::move(r)](const Context&) mutable {
    // Declared outside the try block, so it is destroyed after an exception has been logged, and
    // its destructor can still answer the request.
    ExchangeImpl ex(in, std::move(r));
    try {
      self->handler(ex);
    } catch (const std::exception& e) {
      log::Printf("ws: handler: %s", std::string(e.what()));
    }
  });
  if (!started) {
    error_code ignored;
    in->sock.close(ignored);
  }
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler, ServerOptions opts) {
  // The last colon separates the port, so [::1]:8080 gives host ::1 once the brackets are gone. An
  // empty host, as in ":8080", listens on all IPv4 addresses.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("listen tcp %s: missing port in address", address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(std::string(address.substr(colon + 1)));
  } catch (...) {
    return Fail(Errorf("listen tcp %s: invalid port", address));
  }
  error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Fail(Errorf("listen tcp %s: %s", address, ec.message()));

  auto impl = std::make_shared<Impl>(std::move(handler), opts);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  // Close-on-exec from the start, for the reason accept() gives.
  const int lfd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return Fail(Errorf("listen tcp %s: socket: %s", address, std::strerror(errno)));
  impl->acceptor.assign(ep.protocol(), lfd, ec);
  // A failed assign leaves the descriptor with us. From here on the acceptor owns it and closes it
  // when an error return drops impl.
  if (ec) ::close(lfd);
  // accept4 runs on the loop after a readiness another connection's end
  // may have taken back: it must not block there.
  if (!ec) impl->acceptor.non_blocking(true, ec);
  // Has effect only if set before bind. It lets the server take its port again while connections
  // of an earlier run are still in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp %s: bind: %s", address, ec.message()));
  // Asked of the socket, not copied from the argument: with port 0 the system picks a free one,
  // and Port() must report that.
  auto local = impl->acceptor.local_endpoint(ec);
  impl->port = local.port();
  impl->addr = endpointText(local);
  asio::post(Loop().io(), [impl] { impl->accept(); });
  return std::unique_ptr<Server>(new Server(impl));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }

void Server::Close() {
  std::set<std::shared_ptr<Incoming>> waiting;
  bool first = false;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) {
      first = true;
      impl_->closed = true;
      // Swapped out under the lock together with setting closed. A connection is thus either in
      // this set and gets cut below, or readHead sees closed and drops it.
      waiting.swap(impl_->waiting);
    }
  }
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(Loop().io(), [impl = impl_, waiting, done] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& in : waiting) in->sock.close(ignored);
    done->set_value();
  });
  // On the I/O thread waiting would block the very work posted above, so it is skipped there.
  if (!Loop().OnLoop()) {
    f.wait();
    // A promise gives out its future only once, so only the first caller may wait on it.
    if (first) impl_->acceptEnded.get_future().wait();
  }
  // Waits for the running handlers. Connections already handed to a handler are not cut here, so a
  // handler that keeps reading from an upgraded connection holds up Close until it returns.
  impl_->tasks.Wait();
}

}  // namespace kx::ws
