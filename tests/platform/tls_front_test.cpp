// The tests' TLS front as the process that hosts it sees it: a client
// that vanishes must cost it a connection, never the process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "support/socket_io.h"
#include "support/tls_loopback.h"

namespace kx::testing {
namespace {

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TlsFront, AClientResetAfterTheHandshakeEndsOnlyItsRelay) {
  // The backend: one connection, held until the front lets it go, which
  // it does only after its last write towards the client.
  auto [backend, backendPort] = BindLoopback();
  ASSERT_TRUE(backend);
  ASSERT_EQ(::listen(backend.get(), 4), 0);
  const int ln = backend.get();
  std::promise<void> accepted;
  auto acceptedNow = accepted.get_future();
  auto backendSawEnd = std::async(std::launch::async, [ln, &accepted] {
    pollfd p{ln, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    int c = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    accepted.set_value();
    pollfd q{c, POLLIN, 0};
    char b[256];
    const bool ended = ::poll(&q, 1, 20000) == 1 && ::recv(c, b, sizeof b, 0) <= 0;
    ::close(c);
    return ended;
  });

  TlsLoopback tls(backendPort);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, tls.caBundle().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = dialLoopback(tls.port());
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1);
  // The front dials the backend once its side of the handshake is done.
  ASSERT_EQ(acceptedNow.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Gone with a reset: the front's next write to it (its close_notify)
  // fails with EPIPE, which is what raises SIGPIPE.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  EXPECT_TRUE(backendSawEnd.get()) << "the front never let the backend go after the client left";
}

}  // namespace
}  // namespace kx::testing
