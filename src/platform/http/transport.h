#pragma once
// Requests, responses and the Transport that carries one exchange. A
// Transport does a single round trip (no redirects); Client builds on it.
// The process has one default Transport that other layers may wrap (the
// connectivity monitor does) by installing a Transport that holds the
// previous one and calls it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/http/header.h"

namespace kx::http {

// Cap on a buffered response body unless the request sets another. Large
// downloads go through a BodySink instead.
inline constexpr std::int64_t kDefaultMaxBody = std::int64_t{64} << 20;

// A streaming request body: fills buf with up to cap bytes and returns the
// count, 0 at the end, or an error (which fails the request).
using BodySource = std::function<Result<size_t>(char* buf, size_t cap)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body: `body` bytes, or `body_source` when set. content_length
  // applies to body_source (-1: unknown, sent chunked).
  std::string body;
  BodySource body_source;
  std::int64_t content_length = -1;
  Context ctx;
  // Buffered reading (no sink): the cap on the body, and whether passing
  // it keeps the first max_body bytes (truncate_body) or fails with
  // ErrBodyTooLarge(). A negative max_body means no cap.
  std::int64_t max_body = kDefaultMaxBody;
  bool truncate_body = false;

  Request() = default;
  Request(Context c, std::string m, std::string u)
      : method(std::move(m)), url(std::move(u)), ctx(std::move(c)) {}
  bool HasBody() const { return !body.empty() || static_cast<bool>(body_source); }
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK", as Go's Response.Status
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  Header header;
  // From Content-Length; -1 when unknown or when gzip was decoded for us.
  std::int64_t content_length = -1;
  std::string url;     // the URL that produced this response (after redirects)
  std::string body;    // buffered body; empty when a sink took it
  bool truncated = false;     // the buffered body was cut at max_body
  bool uncompressed = false;  // gzip was requested and decoded transparently
};

// Receives a response as it arrives. on_head runs once with the status and
// headers (body empty); returning an error aborts the exchange before any
// body is read. on_data then gets each chunk straight from the network
// buffer; returning an error aborts the transfer and that error is what the
// round trip returns. ErrAbortBody() from either stops reading and the
// round trip succeeds.
struct BodySink {
  std::function<Status(const Response& head)> on_head;
  std::function<Status(std::string_view chunk)> on_data;
};

// A sink that appends into *out up to max bytes; past that it either stops
// (truncate: *truncated set, ErrAbortBody()) or fails with ErrBodyTooLarge().
BodySink BufferingSink(std::string* out, std::int64_t max, bool truncate, bool* truncated);

class Transport {
 public:
  virtual ~Transport() = default;
  // One request/response exchange. With sink == nullptr the body is
  // buffered into Response::body under the request's cap. Thread-safe.
  virtual Result<Response> RoundTrip(Request& req, BodySink* sink) = 0;
};

// The process-wide transport (a CurlTransport unless replaced).
std::shared_ptr<Transport> DefaultTransport();
// Installs t as the default and returns the previous one; nullptr restores
// the built-in transport.
std::shared_ptr<Transport> SetDefaultTransport(std::shared_ptr<Transport> t);

// Go's http.StatusText ("Not Found"); "" for unknown codes.
std::string StatusText(int code);

}  // namespace kx::http
