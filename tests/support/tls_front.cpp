#include "support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "core/files.h"
#include "core/goformat.h"
#include "support/socket_io.h"

namespace kx::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, std::string>>& exts) {
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) addExt(x.get(), signer, nid, value);
  check(X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return x;
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

bool sslWriteAll(SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    int w = SSL_write(ssl, p, static_cast<int>(n));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TestCA::TestCA(const std::vector<std::string>& dnsNames) {
  Key caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Key srvKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(caKey && srvKey, "keygen");
  Cert ca = makeCert(caKey.get(), "Kestrova Test CA", 1, nullptr, nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  std::vector<std::pair<int, std::string>> exts{{NID_basic_constraints, "critical,CA:FALSE"},
                                                {NID_key_usage, "critical,digitalSignature"},
                                                {NID_ext_key_usage, "serverAuth"},
                                                {NID_subject_key_identifier, "hash"},
                                                {NID_authority_key_identifier, "keyid:always"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  Cert srv = makeCert(srvKey.get(), dnsNames.empty() ? "localhost" : dnsNames.front(), 2, ca.get(), caKey.get(),
                      exts);
  caCert_ = pem(ca.get());
  serverCert_ = pem(srv.get());
  serverKey_ = pem(srvKey.get());
}

Status TestCA::WriteBundle(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << caCert_;
  if (!out) return Fail(Sprintf("write %s failed", path));
  return Ok();
}

namespace {
constexpr const char* kCAFiles[] = {"ca.pem", "server.pem", "server.key"};
}  // namespace

Status TestCA::Save(const std::string& dir) const {
  const std::string* parts[] = {&caCert_, &serverCert_, &serverKey_};
  for (int i = 0; i < 3; ++i) {
    std::ofstream out(dir + "/" + kCAFiles[i], std::ios::binary | std::ios::trunc);
    out << *parts[i];
    if (!out) return Fail(Sprintf("write %s/%s failed", dir, kCAFiles[i]));
  }
  return Ok();
}

Result<TestCA> TestCA::Load(const std::string& dir) {
  TestCA ca;
  std::string* parts[] = {&ca.caCert_, &ca.serverCert_, &ca.serverKey_};
  for (int i = 0; i < 3; ++i) {
    *parts[i] = KX_TRY(ReadFile(dir + "/" + kCAFiles[i]));
  }
  return ca;
}

struct TlsFront::Impl {
  int listenFd = -1;
  int wakeFd = -1;
  SSL_CTX* ctx = nullptr;
  TaskGroup tasks;

  mutable std::mutex mu;
  std::map<std::string, int> routes;
  std::map<std::string, int> handshakes;
  bool closed = false;

  void acceptLoop(const Context& c);
  void relay(int cfd);
  int routeFor(const std::string& host);
};

TlsFront::TlsFront(int listenFd, const TestCA& ca) : impl_(std::make_shared<Impl>()) {
  impl_->listenFd = listenFd;
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(ca.ServerCertPEM().data(), static_cast<int>(ca.ServerCertPEM().size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(ca.ServerKeyPEM().data(), static_cast<int>(ca.ServerKeyPEM().size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  check(cert && key && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1,
        "server certificate");
  X509_free(cert);
  EVP_PKEY_free(key);
  auto impl = impl_;
  impl_->tasks.Go([impl](const Context& c) { impl->acceptLoop(c); });
}

TlsFront::~TlsFront() {
  Close();
  SSL_CTX_free(impl_->ctx);
  ::close(impl_->wakeFd);
}

void TlsFront::Route(const std::string& host, int port) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[host] = port;
}

int TlsFront::Connections(const std::string& host) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->handshakes.find(host);
  return it == impl_->handshakes.end() ? 0 : it->second;
}

void TlsFront::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  std::uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
  impl_->tasks.Stop();
  ::close(impl_->listenFd);
}

void TlsFront::Impl::acceptLoop(const Context& c) {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents || c.Done()) return;
    int cfd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    if (!tasks.Go([this, cfd](const Context&) { relay(cfd); })) {
      ::close(cfd);
      return;
    }
  }
}

int TlsFront::Impl::routeFor(const std::string& host) {
  std::lock_guard lk(mu);
  ++handshakes[host];
  auto it = routes.find(host);
  return it == routes.end() ? 0 : it->second;
}

void TlsFront::Impl::relay(int cfd) {
  // OpenSSL writes to the socket with write(): a client that has gone (a
  // probe that timed out) would end the whole test process with SIGPIPE at
  // the close_notify. This thread is the connection's own, so the signal is
  // blocked for it; the write fails with EPIPE, and a signal left pending
  // ends with the thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // A client that stops half-way through a handshake must not hold the
  // front forever.
  timeval tv{10, 0};
  ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, cfd);
  int bfd = -1;
  if (SSL_accept(ssl) == 1) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (int port = routeFor(sni ? sni : ""); port > 0) {
      bfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(bfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(bfd);
        bfd = -1;
      }
    }
  }
  char buf[32 * 1024];
  while (bfd >= 0) {
    if (SSL_pending(ssl) == 0) {
      pollfd p[3] = {{cfd, POLLIN, 0}, {bfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents) break;
      if (p[1].revents) {
        ssize_t n = ::recv(bfd, buf, sizeof buf, 0);
        if (n <= 0 || !sslWriteAll(ssl, buf, static_cast<size_t>(n))) break;
        continue;
      }
      if (!p[0].revents) continue;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      break;
    }
    if (!SendAll(bfd, buf, static_cast<size_t>(n))) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  if (bfd >= 0) ::close(bfd);
  ::close(cfd);
}

}  // namespace kx::testing
