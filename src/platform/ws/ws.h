#pragma once
// WebSocket connections with the behaviour of Go's gorilla/websocket:
// blocking reads and writes bounded by deadlines, a read limit, pings and
// a pong handler, and a Close that ends the connection at once. The client
// dials ws:// and wss:// URLs (the latter checked against the system's
// certificate authorities), through the environment's proxy where one
// applies; the server is a small loopback HTTP listener whose handler
// answers plain HTTP or upgrades the request.
//
//   auto srv = ws::Server::Listen("127.0.0.1:0", [](ws::Exchange& ex) {
//     if (ex.request().path != "/ipc") return ex.Reply(404, "404 page not found\n");
//     auto conn = ex.Upgrade({});
//     ...
//   });
//   auto conn = ws::Dial(ctx, "ws://127.0.0.1:" + std::to_string(srv->Port()) + "/ipc", {});
//
// A connection allows one reader and one writer at a time (WritePing
// counts as a write). Socket work runs on one process-wide I/O thread;
// the pong handler runs there too and must not block.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"

namespace kx::ws {

enum class MessageType { Text = 1, Binary = 2 };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

// "websocket: read limit exceeded".
const Error& ErrReadLimit();
// The peer closed with a close frame or the connection ended without one:
// "websocket: close 1000 (normal)", "websocket: close 1006 (abnormal
// closure): unexpected EOF".
struct CloseError : ErrorDetail {
  int code = 0;
  std::string text;
};

// Carried by "websocket: bad handshake": what the server answered.
struct HandshakeError : ErrorDetail {
  int status = 0;
  std::string body;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);
  // Closes the connection.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next data message. Pings are answered while reading; pongs go to
  // the pong handler. A passed deadline, the read limit or Close ends the
  // connection (every later call fails too).
  Result<Message> ReadMessage();
  // One data message, as one frame.
  Status WriteMessage(MessageType type, std::string_view data);
  Status WriteText(std::string_view data) { return WriteMessage(MessageType::Text, data); }
  // A ping control frame, bounded by the write deadline.
  Status WritePing(std::string_view payload = {});

  // nullopt: no deadline. Applies to the call in progress as well.
  void SetReadDeadline(net::Deadline t);
  void SetWriteDeadline(net::Deadline t);
  // Largest message ReadMessage accepts (0: the library's default).
  void SetReadLimit(std::uint64_t bytes);
  // Runs on the I/O thread for every pong received; must not block.
  void SetPongHandler(std::function<void(std::string_view payload)> fn);

  // Ends the connection without a closing handshake; calls blocked in
  // other threads return with "use of closed network connection".
  void Close();

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct DialOptions {
  // Bounds the TCP connect and the opening handshake (0: only ctx).
  Duration handshakeTimeout = std::chrono::seconds(45);
  // Extra request headers ("Authorization", "X-Device-Id", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // False: connect directly whatever the environment's proxy settings say.
  bool useProxy = true;
};

// Dials a "ws://" or "wss://" URL. TLS trusts the system's certificate
// authorities as OpenSSL finds them (SSL_CERT_FILE and SSL_CERT_DIR move
// them) and checks the certificate against the URL's host. Errors: the
// dial error, "proxyconnect tcp: ...", "tls: failed to verify
// certificate: ...", "websocket: bad handshake" (with the HTTP status the
// server answered), "i/o timeout".
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const DialOptions& opts = {});

// The HTTP proxy Dial tunnels through with CONNECT for url, picked from the
// environment the way libcurl picks one for http:// and https://:
// "http_proxy" (lower case only) for ws://, "https_proxy" or "HTTPS_PROXY"
// for wss://, else "all_proxy" or "ALL_PROXY". None ("") for loopback
// hosts and for hosts that "no_proxy" (or "NO_PROXY") names: a
// comma-separated list of names (each covering the names under it),
// addresses, CIDR blocks, or "*".
std::string ProxyFromEnvironment(std::string_view url);

// One HTTP request to the server, as read from the wire.
struct Request {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // unescaped
  http::Values query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;  // "127.0.0.1:port" or "[::1]:port"

  // First value of a header by case-insensitive name; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct UpgradeOptions {
  // Admits the request (true) or refuses it with 403. Unset: gorilla's
  // default, an Origin absent or naming the request's own host.
  std::function<bool(const Request&)> checkOrigin;
};

// What a handler does with its request: exactly one Reply or Upgrade.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // A plain answer; the connection is then closed.
  virtual void Reply(int status, std::string_view body, std::string_view contentType = "text/plain; charset=utf-8") = 0;
  // Upgrades to a WebSocket. A refused origin or a request that is not a
  // WebSocket upgrade is answered with an HTTP error and reported as one.
  virtual Result<std::shared_ptr<Conn>> Upgrade(const UpgradeOptions& opts) = 0;
};

// Runs on a task of its own for each request; may block (a WebSocket
// reader loop lives here).
using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  // Time allowed for a request's head to arrive.
  Duration readHeaderTimeout = std::chrono::seconds(5);
};

class Server {
 public:
  struct Impl;
  // Listens on a numeric "ip:port" ("127.0.0.1:0" picks a free port) and
  // serves until Close.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  std::string Addr() const;
  // Stops accepting, ends connections still waiting for their request and
  // waits for running handlers (whose upgraded connections the caller
  // closes).
  void Close();

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kx::ws
