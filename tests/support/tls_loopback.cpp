#include "support/tls_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/http/curl_transport.h"

namespace kx::testing {

TlsLoopback::TlsLoopback(int backendPort) : bundle_(dir_ / "ca.pem") {
  if (!ca_.WriteBundle(bundle_)) throw std::runtime_error("write CA bundle");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  front_ = std::make_unique<TlsFront>(fd, ca_);
  front_->Route("localhost", backendPort);
}

TlsLoopback::~TlsLoopback() { front_->Close(); }

std::string TlsLoopback::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

std::shared_ptr<http::Transport> TlsLoopback::Transport() const {
  http::CurlOptions opts;
  opts.ca_file = bundle_;
  opts.env_proxy = false;
  return std::make_shared<http::CurlTransport>(opts);
}

}  // namespace kx::testing
