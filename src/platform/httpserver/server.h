#pragma once
// A small HTTP/1.1 server for loopback control interfaces: a router on
// method and exact path (with one-segment wildcards), every connection on
// a thread of its own so that a handler may block for as long as its
// operation runs, a limit on the time a request's header may take, a cut
// on how much of a body is read, and a graceful stop with a deadline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/http/header.h"

namespace kx::httpserver {

struct Request {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without the query, still escaped
  std::string query;   // raw, without '?'
  http::Header header;
  // At most Options::bodyLimit bytes; truncated says more was sent.
  std::string body;
  bool truncated = false;
  // The values of the route's wildcards, unescaped, by name.
  std::map<std::string, std::string, std::less<>> params;

  std::string Param(std::string_view name) const;
  // First value of a query parameter, unescaped; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  http::Header header;
  std::string body;
};

using Handler = std::function<void(const Request&, Response&)>;

// Routes on the method and the exact path. A pattern segment "{name}"
// matches one non-empty segment. A path that matches no pattern gets 404;
// one that matches only for other methods gets 405 with Allow. A route for
// GET answers HEAD too (the body is dropped, its length kept).
class Router {
 public:
  void Handle(std::string method, std::string_view pattern, Handler h);
  void Serve(const Request& req, Response& resp) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

struct Options {
  // Time from a connection's start (or the end of its previous reply)
  // until the request's header has arrived.
  std::chrono::milliseconds headerTimeout{5000};
  // Bytes of a body that are read; the rest is left unread and the
  // connection closed after the reply.
  size_t bodyLimit = 1 << 20;
  // Time from the end of the header until the whole body has arrived; a
  // body that takes longer ends its connection unanswered. Zero: no limit.
  std::chrono::milliseconds bodyTimeout{0};
  // Sees each request with its header only, before a byte of its body is
  // read. Having answered into the response, it returns true: that answer
  // is written, the body is left unread and the connection closed.
  std::function<bool(const Request&, Response&)> screen;
  // Accepting ended with an error other than the server's own stop.
  std::function<void(const Error&)> onServeError;
};

class Server {
 public:
  // Listens on 127.0.0.1 at port (0: the system picks one). Fails with the
  // socket's error.
  static Result<std::unique_ptr<Server>> Listen(std::uint16_t port, Handler handler, Options opts = {});
  // Stops accepting and closes idle connections; requests in flight run
  // to their end and write their replies.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Starts accepting on a thread of its own.
  void Serve();
  // Stops accepting, closes idle connections and waits for requests in
  // flight until deadline; true when all had ended by then. Connections
  // still busy afterwards close once their reply is written.
  bool Shutdown(std::chrono::milliseconds deadline);
  // Closes everything at once, requests in flight included.
  void Close();

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> s_;
};

}  // namespace kx::httpserver
