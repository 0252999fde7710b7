#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "core/context.h"
#include "platform/http/curl_error.h"
#include "platform/http/errors.h"
#include "platform/net/io.h"

namespace kx::http {
namespace {

using detail::CurlFailure;

CurlFailure failure(CURLcode code, std::string message = "", int err = 0) {
  CurlFailure f;
  f.code = code;
  f.message = std::move(message);
  f.os_errno = err;
  f.scheme = "http";
  f.host = "api.example.test";
  f.port = 80;
  return f;
}

CurlFailure connected(CurlFailure f) {
  f.remote_ip = "127.0.0.1";
  f.remote_port = 8080;
  f.local_ip = "127.0.0.1";
  f.local_port = 50000;
  f.connected = true;
  return f;
}

struct MapCase {
  const char* name;
  CurlFailure in;
  std::string text;
  NetErrorKind kind;
};

// The texts are the ones Go's net/http prints for the same failures; the
// classifiers elsewhere match on them.
TEST(HttpErrors, CurlFailuresReadLikeGo) {
  auto refused = failure(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9", ECONNREFUSED);
  refused.remote_ip = "127.0.0.1";
  refused.remote_port = 9;
  auto refused6 = refused;
  refused6.remote_ip = "::1";
  auto tlsTimeout = connected(failure(CURLE_OPERATION_TIMEDOUT, "SSL connection timeout"));
  tlsTimeout.scheme = "https";

  const MapCase cases[] = {
      {"refused", refused, "dial tcp 127.0.0.1:9: connect: connection refused", NetErrorKind::kRefused},
      {"refused v6", refused6, "dial tcp [::1]:9: connect: connection refused", NetErrorKind::kRefused},
      {"unreachable", failure(CURLE_COULDNT_CONNECT, "", ENETUNREACH),
       "dial tcp api.example.test:80: connect: network is unreachable", NetErrorKind::kOther},
      {"dns", failure(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: api.example.test"),
       "dial tcp: lookup api.example.test: no such host", NetErrorKind::kNoSuchHost},
      {"dial timeout", failure(CURLE_OPERATION_TIMEDOUT, "Connection timed out after 30001 milliseconds"),
       "dial tcp api.example.test:80: i/o timeout", NetErrorKind::kTimeout},
      {"connect errno timeout", failure(CURLE_COULDNT_CONNECT, "", ETIMEDOUT),
       "dial tcp api.example.test:80: i/o timeout", NetErrorKind::kTimeout},
      {"tls handshake timeout", tlsTimeout, "net/http: TLS handshake timeout", NetErrorKind::kTimeout},
      {"read timeout", connected(failure(CURLE_OPERATION_TIMEDOUT, "Operation timed out")),
       "read tcp 127.0.0.1:50000->127.0.0.1:8080: i/o timeout", NetErrorKind::kTimeout},
      {"reset", connected(failure(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", ECONNRESET)),
       "read tcp 127.0.0.1:50000->127.0.0.1:8080: read: connection reset by peer", NetErrorKind::kReset},
      {"broken pipe", connected(failure(CURLE_SEND_ERROR, "Send failure: Broken pipe", EPIPE)),
       "write tcp 127.0.0.1:50000->127.0.0.1:8080: write: broken pipe", NetErrorKind::kReset},
      {"got nothing", connected(failure(CURLE_GOT_NOTHING, "Empty reply from server")), "EOF",
       NetErrorKind::kClosed},
      {"partial", connected(failure(CURLE_PARTIAL_FILE, "transfer closed with 90 bytes remaining to read")),
       "unexpected EOF", NetErrorKind::kClosed},
      {"not tls", failure(CURLE_SSL_CONNECT_ERROR, "OpenSSL/3.0.11: error:0A00010B:SSL routines::wrong version number"),
       "tls: first record does not look like a TLS handshake", NetErrorKind::kTLS},
      {"unknown ca", failure(CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate"),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", NetErrorKind::kTLS},
      {"expired", failure(CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: certificate has expired"),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid", NetErrorKind::kTLS},
      {"wrong name",
       failure(CURLE_PEER_FAILED_VERIFICATION,
               "SSL: no alternative certificate subject name matches target host name 'api.example.test'"),
       "tls: failed to verify certificate: x509: certificate is not valid for api.example.test", NetErrorKind::kTLS},
      {"handshake eof", failure(CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection"),
       "EOF", NetErrorKind::kClosed},
      {"bad reply", connected(failure(CURLE_WEIRD_SERVER_REPLY, "Unsupported HTTP version in response")),
       "net/http: HTTP/1.x transport connection broken: malformed HTTP response", NetErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    Error e = detail::CurlError(c.in);
    EXPECT_EQ(e.message(), c.text) << c.name;
    EXPECT_EQ(KindOf(e), c.kind) << c.name;
    ASSERT_NE(As<NetError>(e), nullptr) << c.name;
    EXPECT_EQ(As<NetError>(e)->curl_code, static_cast<int>(c.in.code)) << c.name;
  }
}

// A body that ends early is the same error whether it came through a
// socket or the HTTP client, so callers above both need one test.
TEST(HttpErrors, EndOfStreamMatchesAcrossLayers) {
  Error eof = detail::CurlError(connected(failure(CURLE_GOT_NOTHING)));
  EXPECT_TRUE(Is(eof, net::ErrEOF()));
  EXPECT_FALSE(Is(eof, net::ErrUnexpectedEOF()));
  Error partial = detail::CurlError(connected(failure(CURLE_PARTIAL_FILE)));
  EXPECT_TRUE(Is(partial, net::ErrUnexpectedEOF()));
  EXPECT_FALSE(Is(partial, net::ErrEOF()));
}

TEST(HttpErrors, SentinelsAndPredicates) {
  Error eof = detail::CurlError(connected(failure(CURLE_GOT_NOTHING)));
  EXPECT_TRUE(Is(eof, ErrEOF()));
  EXPECT_FALSE(Is(eof, ErrUnexpectedEOF()));
  Error partial = detail::CurlError(connected(failure(CURLE_PARTIAL_FILE)));
  EXPECT_TRUE(Is(partial, ErrUnexpectedEOF()));

  auto refused = failure(CURLE_COULDNT_CONNECT, "", ECONNREFUSED);
  EXPECT_TRUE(IsConnRefused(detail::CurlError(refused)));
  EXPECT_FALSE(IsTimeout(detail::CurlError(refused)));
  EXPECT_TRUE(IsTimeout(detail::CurlError(failure(CURLE_OPERATION_TIMEDOUT))));
  EXPECT_TRUE(IsNoSuchHost(detail::CurlError(failure(CURLE_COULDNT_RESOLVE_HOST))));
  EXPECT_TRUE(IsTLS(detail::CurlError(failure(CURLE_PEER_FAILED_VERIFICATION, "x"))));

  // Context errors, wrapped the way the client wraps them, keep their meaning.
  Error canceled = Wrap(ErrCanceled(), "Get \"http://x\"");
  Error deadline = Wrap(ErrDeadlineExceeded(), "Get \"http://x\"");
  EXPECT_TRUE(IsCanceled(canceled));
  EXPECT_FALSE(IsTimeout(canceled));
  EXPECT_TRUE(IsTimeout(deadline));
  EXPECT_FALSE(IsCanceled(deadline));
}

}  // namespace
}  // namespace kx::http
