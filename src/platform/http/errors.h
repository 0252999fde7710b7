#pragma once
// Errors of the HTTP layer. Their texts follow Go's net/http because the
// error classifiers elsewhere look for those substrings; code that decides
// what to do should test with Is/As or the predicates below, not by text.
#include <string>

#include "core/error.h"
#include "core/io.h"

namespace kx::http {

// The shared end-of-stream sentinels: "EOF" when the server closed the
// connection before answering, "unexpected EOF" when it closed in the
// middle of a body.
using ::kx::ErrEOF;
using ::kx::ErrUnexpectedEOF;
// "http: response body too large": a buffered body passed its cap.
const Error& ErrBodyTooLarge();
// A BodySink returns this to stop reading without failing: the round trip
// then succeeds with what arrived so far.
const Error& ErrAbortBody();
// Client::check_redirect returns this to get the redirect response itself
// instead of following it ("net/http: use last response").
const Error& ErrUseLastResponse();

enum class NetErrorKind {
  kRefused,     // connect: connection refused
  kNoSuchHost,  // lookup failed
  kTimeout,     // i/o timeout (dial, TLS handshake, read)
  kTLS,         // handshake or certificate failure
  kReset,       // connection reset by peer / broken pipe
  kClosed,      // EOF or unexpected EOF
  kProtocol,    // malformed response, unsupported scheme
  kOther,
};

// Detail attached to every transport failure.
struct NetError : ErrorDetail {
  NetErrorKind kind = NetErrorKind::kOther;
  // Go's OpError op: "dial", "read", "write", "" when not applicable.
  std::string op;
  // The libcurl result code behind the failure (0 when none).
  int curl_code = 0;
  NetError(NetErrorKind k, std::string o, int code) : kind(k), op(std::move(o)), curl_code(code) {}
  bool Timeout() const { return kind == NetErrorKind::kTimeout; }
};

NetErrorKind KindOf(const Error& err);  // kOther when no NetError in the chain
// Network time-outs and context deadlines alike.
bool IsTimeout(const Error& err);
bool IsConnRefused(const Error& err);
bool IsNoSuchHost(const Error& err);
bool IsTLS(const Error& err);
// The request's context was cancelled (not a deadline).
bool IsCanceled(const Error& err);

}  // namespace kx::http
