#pragma once
// The Transport over libcurl. Each round trip runs on the caller's thread
// through a private multi handle so that a context ending wakes the
// transfer at once; easy handles (and their live connections) are pooled
// for keep-alive, DNS results and TLS sessions are shared between them.
#include <chrono>
#include <memory>
#include <string>

#include "platform/http/transport.h"

namespace kx::http {

struct CurlOptions {
  // TCP connect plus TLS handshake (Go's dialer default).
  std::chrono::milliseconds dial_timeout{30'000};
  // Idle handles kept for reuse; each may hold open connections.
  int max_idle = 16;
  // Sent when the request sets no User-Agent.
  std::string user_agent = "Go-http-client/1.1";
  // CA bundle to trust instead of the system's (empty: system).
  std::string ca_file;
  // Receive buffer: the largest chunk a sink gets at once.
  size_t buffer_size = 128 * 1024;
  // Whether proxies from the environment (http_proxy, ...) apply.
  bool env_proxy = true;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(Request& req, BodySink* sink) override;
  // Drops pooled handles and the connections they keep.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::http
