#pragma once
// HTTPS on loopback inside the test process: a test CA, a TLS front on an
// ephemeral 127.0.0.1 port that hands "localhost" connections to a plain
// fake, and a transport that trusts only that CA.
//
//   HttpServer srv;
//   TlsLoopback tls(srv.port());
//   client.transport = tls.Transport();
//   client.Get(ctx, tls.url("/x"));      // https://localhost:PORT/x
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/transport.h"
#include "support/tempdir.h"
#include "support/tls_front.h"

namespace kx::testing {

class TlsLoopback {
 public:
  explicit TlsLoopback(int backendPort);
  ~TlsLoopback();
  TlsLoopback(const TlsLoopback&) = delete;
  TlsLoopback& operator=(const TlsLoopback&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  const std::string& caBundle() const { return bundle_; }
  // A fresh libcurl transport that trusts the test CA alone.
  std::shared_ptr<http::Transport> Transport() const;
  // TLS handshakes completed so far.
  int Handshakes() const { return front_->Connections("localhost"); }

 private:
  TestCA ca_{{"localhost"}};
  TempDir dir_;
  std::string bundle_;
  int port_ = 0;
  std::unique_ptr<TlsFront> front_;
};

}  // namespace kx::testing
