/*
 * Collects response bodies in memory under a cap, keeps the process-wide transport and names
 * status codes. The sink's two callbacks share the caller's string: the head sizes it, then each
 * chunk is checked against the cap and appended. The default transport lives in one mutex-guarded
 * holder, which builds a CurlTransport on first use and keeps it for later restoring.
 */
#include "platform/http/transport.h"

#include <mutex>

#include "platform/http/curl_transport.h"
#include "platform/http/errors.h"

namespace kx::http {

// The callbacks keep both pointers, so the targets must outlive the sink. truncated may be null;
// it is set to true on a cut and not touched otherwise.
BodySink BufferingSink(std::string* out, std::int64_t max, bool truncate, bool* truncated) {
  BodySink s;
  s.on_head = [out, max](const Response& head) -> Status {
    // Reserve what the server announced, within the cap.
    if (head.content_length > 0) {
      auto want = max >= 0 ? std::min(head.content_length, max) : head.content_length;
      // An announced length is no proof of the data to come, so at most 16 MiB is reserved up
      // front; a longer body grows the string as it arrives.
      out->reserve(static_cast<size_t>(std::min<std::int64_t>(want, std::int64_t{16} << 20)));
    }
    return Ok();
  };
  s.on_data = [out, max, truncate, truncated](std::string_view chunk) -> Status {
    // A body of exactly max bytes passes. With max 10, 8 bytes held and a chunk of 5, truncation
    // keeps 2 more, while the failing mode appends nothing of that chunk.
    if (max >= 0 && static_cast<std::int64_t>(out->size() + chunk.size()) > max) {
      if (!truncate) return Fail(ErrBodyTooLarge());
      out->append(chunk.substr(0, static_cast<size_t>(max) - out->size()));
      if (truncated) *truncated = true;
      return Fail(ErrAbortBody());
    }
    out->append(chunk);
    return Ok();
  };
  return s;
}

namespace {

// mu guards both pointers. current stays null until the first call that needs it, and builtin,
// once made, is kept so that restoring gives back the same instance.
struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<Transport> builtin;
  std::shared_ptr<Transport> current;
};

// Never destroyed: requests may still run on other threads at exit.
DefaultHolder& holder() {
  static auto* h = new DefaultHolder();
  return *h;
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  auto& h = holder();
  std::lock_guard lk(h.mu);
  if (!h.current) {
    if (!h.builtin) h.builtin = std::make_shared<CurlTransport>();
    h.current = h.builtin;
  }
  // The caller gets its own reference, so a transport replaced meanwhile lives on until its last
  // user lets go.
  return h.current;
}

std::shared_ptr<Transport> SetDefaultTransport(std::shared_ptr<Transport> t) {
  auto& h = holder();
  std::lock_guard lk(h.mu);
  if (!h.builtin) h.builtin = std::make_shared<CurlTransport>();
  // Before first use current is null, so the built-in one stands in: a wrapper installed early
  // still gets a transport to call.
  auto prev = h.current ? h.current : h.builtin;
  h.current = t ? std::move(t) : h.builtin;
  return prev;
}

// Codes 413, 414, 416 and 422 keep wordings older than those of RFC 9110, so compare codes and not
// texts. 306 has no entry and gives "".
std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace kx::http
