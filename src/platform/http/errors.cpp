#include "platform/http/errors.h"

#include <cerrno>

#include <curl/curl.h>

#include "core/context.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/curl_error.h"

namespace kx::http {

const Error& ErrBodyTooLarge() {
  static const Error& e = *new Error(Sentinel("http: response body too large"));  // never destroyed: usable at exit
  return e;
}
const Error& ErrAbortBody() {
  static const Error& e = *new Error(Sentinel("http: body reading stopped"));  // never destroyed: usable at exit
  return e;
}
const Error& ErrUseLastResponse() {
  static const Error& e = *new Error(Sentinel("net/http: use last response"));  // never destroyed: usable at exit
  return e;
}

NetErrorKind KindOf(const Error& err) {
  if (auto* d = As<NetError>(err)) return d->kind;
  return NetErrorKind::kOther;
}
bool IsTimeout(const Error& err) {
  return KindOf(err) == NetErrorKind::kTimeout || Is(err, ErrDeadlineExceeded());
}
bool IsConnRefused(const Error& err) { return KindOf(err) == NetErrorKind::kRefused; }
bool IsNoSuchHost(const Error& err) { return KindOf(err) == NetErrorKind::kNoSuchHost; }
bool IsTLS(const Error& err) { return KindOf(err) == NetErrorKind::kTLS; }
bool IsCanceled(const Error& err) { return Is(err, ErrCanceled()); }

namespace detail {

namespace {

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

Error make(NetErrorKind kind, std::string op, const CurlFailure& f, std::string text) {
  return Error(std::move(text), std::make_shared<NetError>(kind, std::move(op), f.code));
}

Error makeWithCause(NetErrorKind kind, std::string op, const CurlFailure& f, const Error& cause) {
  return Error(cause.message(), std::make_shared<NetError>(kind, std::move(op), f.code), cause);
}

bool contains(const std::string& s, std::string_view needle) {
  return s.find(needle) != std::string::npos;
}

bool containsNoCase(std::string_view s, std::string_view needle) {
  return strings::Contains(strings::ASCIIToLower(s), needle);
}

}  // namespace

Error CurlError(const CurlFailure& f) {
  const std::string msg = f.message.empty() ? curl_easy_strerror(static_cast<CURLcode>(f.code)) : f.message;
  const std::string remote = hostPort(f.remote_ip.empty() ? f.host : f.remote_ip,
                                      f.remote_port ? f.remote_port : f.port);
  const std::string local = f.local_ip.empty() ? std::string() : hostPort(f.local_ip, f.local_port);
  const std::string conn = local.empty() ? remote : local + "->" + remote;

  auto readErr = [&](int err) {
    if (err == 0) err = ECONNRESET;
    return make(NetErrorKind::kReset, "read", f, Sprintf("read tcp %s: read: %s", conn, ErrnoText(err)));
  };

  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return make(NetErrorKind::kNoSuchHost, "dial", f, Sprintf("dial tcp: lookup %s: no such host", f.host));
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string proxy = msg;
      if (auto p = msg.rfind(": "); p != std::string::npos) proxy = msg.substr(p + 2);
      return make(NetErrorKind::kNoSuchHost, "proxyconnect", f,
                  Sprintf("proxyconnect tcp: dial tcp: lookup %s: no such host", proxy));
    }
    case CURLE_COULDNT_CONNECT: {
      int err = f.os_errno;
      if (err == 0 && containsNoCase(msg, "refused")) err = ECONNREFUSED;
      if (err == ETIMEDOUT) {
        return make(NetErrorKind::kTimeout, "dial", f, Sprintf("dial tcp %s: i/o timeout", remote));
      }
      if (err == 0) return make(NetErrorKind::kOther, "dial", f, Sprintf("dial tcp %s: %s", remote, msg));
      return make(err == ECONNREFUSED ? NetErrorKind::kRefused : NetErrorKind::kOther, "dial", f,
                  Sprintf("dial tcp %s: connect: %s", remote, ErrnoText(err)));
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (!f.connected) {
        return make(NetErrorKind::kTimeout, "dial", f, Sprintf("dial tcp %s: i/o timeout", remote));
      }
      if (f.scheme == "https" && !f.got_head && containsNoCase(msg, "ssl")) {
        return make(NetErrorKind::kTimeout, "", f, "net/http: TLS handshake timeout");
      }
      return make(NetErrorKind::kTimeout, "read", f, Sprintf("read tcp %s: i/o timeout", conn));
    case CURLE_GOT_NOTHING:
      return makeWithCause(NetErrorKind::kClosed, "read", f, ErrEOF());
    case CURLE_PARTIAL_FILE:
      return makeWithCause(NetErrorKind::kClosed, "read", f, ErrUnexpectedEOF());
    case CURLE_RECV_ERROR:
      if (f.os_errno != 0 || containsNoCase(msg, "reset")) return readErr(f.os_errno);
      return makeWithCause(NetErrorKind::kClosed, "read", f, f.got_head ? ErrUnexpectedEOF() : ErrEOF());
    case CURLE_SEND_ERROR: {
      int err = f.os_errno ? f.os_errno : EPIPE;
      return make(NetErrorKind::kReset, "write", f, Sprintf("write tcp %s: write: %s", conn, ErrnoText(err)));
    }
    case CURLE_SSL_CONNECT_ERROR:
      if (containsNoCase(msg, "connection reset")) return readErr(ECONNRESET);
      if (containsNoCase(msg, "wrong version number") || containsNoCase(msg, "packet length too long")) {
        return make(NetErrorKind::kTLS, "", f, "tls: first record does not look like a TLS handshake");
      }
      if (contains(msg, "SSL_ERROR_SYSCALL") || containsNoCase(msg, "unexpected eof")) {
        return makeWithCause(NetErrorKind::kClosed, "read", f, ErrEOF());
      }
      return make(NetErrorKind::kTLS, "", f, "tls: " + msg);
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string why;
      if (containsNoCase(msg, "self-signed") || containsNoCase(msg, "self signed") ||
          containsNoCase(msg, "unable to get local issuer") || containsNoCase(msg, "unable to get issuer")) {
        why = "x509: certificate signed by unknown authority";
      } else if (containsNoCase(msg, "expired") || containsNoCase(msg, "not yet valid")) {
        why = "x509: certificate has expired or is not yet valid";
      } else if (containsNoCase(msg, "subject name") || containsNoCase(msg, "does not match")) {
        why = Sprintf("x509: certificate is not valid for %s", f.host);
      } else {
        why = msg;
      }
      return make(NetErrorKind::kTLS, "", f, "tls: failed to verify certificate: " + why);
    }
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return make(NetErrorKind::kTLS, "", f, "tls: " + msg);
    case CURLE_WEIRD_SERVER_REPLY:
      return make(NetErrorKind::kProtocol, "", f,
                  "net/http: HTTP/1.x transport connection broken: malformed HTTP response");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make(NetErrorKind::kProtocol, "", f, Sprintf("unsupported protocol scheme %q", f.scheme));
    case CURLE_BAD_CONTENT_ENCODING:
      return make(NetErrorKind::kProtocol, "", f, "gzip: invalid header");
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return make(NetErrorKind::kProtocol, "", f, "http2: " + msg);
    default:
      return make(NetErrorKind::kOther, "", f, msg);
  }
}

}  // namespace detail
}  // namespace kx::http
