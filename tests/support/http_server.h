#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests.
//
//   HttpServer srv;
//   srv.Reply("GET", "/v1/ping", 200, "pong");
//   srv.Handle("POST", "/upload", [](const HttpRequest& r, HttpResponseWriter& w) {
//     w.Header().Set("Content-Type", "application/json");
//     w.Write(R"({"size":)" + std::to_string(r.body.size()) + "}");
//   });
//   srv.Hang("GET", "/never");           // reads the request, never answers
//   ... client.Get(ctx, srv.url("/v1/ping")) ...
//   EXPECT_EQ(srv.Hits("/v1/ping"), 1);
//
// Handlers run on the connection's own thread and write like Go's
// http.ResponseWriter: headers, then WriteHeader, then Write. A handler
// that returns without Flush() gets a Content-Length response; after
// Flush() the rest is streamed (chunked unless it set Content-Length).
// The destructor stops everything, hanging connections included.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"

namespace kx::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without the query, still escaped
  std::string query;   // raw, without '?'
  http::Header header;
  std::string body;
  int connection = 0;  // 1-based number of the connection that carried it

  // First value of a query parameter, unescaped ("" when absent).
  std::string Query(std::string_view key) const;
};

class HttpResponseWriter {
 public:
  // Response headers; changes after the head is sent have no effect.
  http::Header& Header() { return header_; }
  void WriteHeader(int status);
  // Buffers until Flush(); after it, sends at once.
  void Write(std::string_view data);
  // Sends the head (chunked unless Content-Length is set) and what is
  // buffered. False once the client has gone.
  bool Flush();
  // Waits d unless the server is closing (then false).
  bool Sleep(std::chrono::milliseconds d);
  // Never answers: returns when the client disconnects or the server
  // closes. The connection is dropped afterwards.
  void Hang();
  // Sends what is written so far and ends the connection with a FIN, so a
  // body shorter than its Content-Length (or an unterminated chunked
  // stream) reaches the client.
  void CloseConnection();
  // Sends what is written so far and resets the connection (RST).
  void ResetConnection();
  // Ends the connection (FIN) without sending anything not yet flushed:
  // the client sees the server hang up before answering.
  void Drop();
  // Sends bytes as they are, for hand-made or malformed responses. The
  // connection is closed after the handler returns.
  void WriteRaw(std::string_view bytes);

  const HttpRequest& request() const { return req_; }

  struct Conn;

 private:
  friend class HttpServer;
  HttpResponseWriter(const HttpRequest& req, Conn& conn) : req_(req), conn_(conn) {}
  bool sendAll(std::string_view data);
  bool sendHead(std::string_view body);
  std::string frame(std::string_view data);
  bool sendBody(std::string_view data);
  bool bodyless() const;
  // Completes the response after the handler; false: drop the connection.
  bool finish();

  const HttpRequest& req_;
  Conn& conn_;
  http::Header header_;
  int status_ = 200;
  std::string buf_;
  bool headSent_ = false;
  bool chunked_ = false;
  std::int64_t declared_ = -1;  // Content-Length sent in the head
  std::int64_t sent_ = 0;       // body bytes sent
  bool closed_ = false;
  bool failed_ = false;
  bool raw_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponseWriter&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", optionally with a path appended.
  std::string url() const;
  std::string url(std::string_view path) const;

  // method "" matches any method. Exact paths win over prefixes; the
  // longest prefix wins. Registering the same route again replaces it.
  void Handle(std::string method, std::string path, HttpHandler h);
  void HandlePrefix(std::string method, std::string prefix, HttpHandler h);
  // A fixed response.
  void Reply(std::string method, std::string path, int status, std::string body, http::Header header = {});
  // Reads the request and never answers.
  void Hang(std::string method, std::string path);
  // While on, new connections are accepted and held without reading.
  void SetStall(bool on);

  // Requests seen for a path (query excluded), routed or not.
  int Hits(std::string_view path) const;
  std::vector<HttpRequest> Requests() const;
  // Waits until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Connections accepted so far.
  int Connections() const;

  // Stops accepting, cuts every connection and joins every thread.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (found free below the kernel's
// ephemeral range, then released), so a
// connection to it is refused; and "http://127.0.0.1:<that port>".
int ClosedLoopbackPort();
std::string RefusedURL();
// A UDP port on 127.0.0.1 that no socket holds, from the same range: one
// that a socket bound to port 0 was given and let go could be given to
// another program's socket before the caller binds it.
int FreeLoopbackUDPPort();

}  // namespace kx::testing
