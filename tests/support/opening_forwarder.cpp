#include "support/opening_forwarder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/netns.h"
#include "support/socket_io.h"

namespace kx::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// The bytes are queued on the socket before the connection exists and go
// out with its handshake.
bool connectWithOpening(const UniqueFd& fd, int port, std::string_view bytes) {
  int on = 1;
  EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on), 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  return SendAll(fd.get(), bytes.data(), bytes.size());
}

// Copies until the source ends (its end passed on) or resets (the reset
// passed on, as a zero linger close does).
void copy(int from, int to) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      if (!SendAll(to, buf, static_cast<size_t>(n))) return;
      continue;
    }
    if (n == 0) {
      ::shutdown(to, SHUT_WR);
    } else {
      linger l{1, 0};
      ::setsockopt(to, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(to, SHUT_RDWR);
    }
    return;
  }
}

}  // namespace

UniqueFd ConnectWithOpening(int port, std::string_view bytes) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !connectWithOpening(fd, port, bytes)) {
    ADD_FAILURE() << "no connection to 127.0.0.1:" << port << " with its opening: " << std::strerror(errno);
    return {};
  }
  return fd;
}

OpeningForwarder::OpeningForwarder(int target, NetNamespace* ns) : target_(target), ns_(ns) {
  auto ln = ns_ ? ns_->Listen(0) : ListenLoopback(0);
  if (!ln) {
    ADD_FAILURE() << "forwarder: " << ln.error().message();
    return;
  }
  listener_ = UniqueFd(*ln);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { forward(UniqueFd(c)); });
    }
  });
}

OpeningForwarder::~OpeningForwarder() {
  if (!acceptor_.joinable()) return;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  std::lock_guard lk(mu_);
  for (auto& t : conns_) t.join();
}

void OpeningForwarder::forward(UniqueFd client) {
  char first[4096];
  ssize_t n = ::recv(client.get(), first, sizeof first, 0);
  if (n <= 0) return;
  auto s = ns_ ? ns_->StreamSocket() : Result<int>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s || *s < 0) {
    ADD_FAILURE() << "forwarder: no socket to the proxy";
    return;
  }
  UniqueFd proxy(*s);
  if (!connectWithOpening(proxy, target_, std::string_view(first, static_cast<size_t>(n)))) return;
  std::thread up([&] { copy(client.get(), proxy.get()); });
  copy(proxy.get(), client.get());
  up.join();
}

}  // namespace kx::testing
