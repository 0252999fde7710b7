#pragma once
// HTTPS in front of the plain loopback fakes: a test certificate authority
// and a TLS terminator that picks the fake for each connection by the host
// name the client asked for (SNI) and relays the bytes both ways.
//
//   TestCA ca({"piston-meta.mojang.com", "libraries.minecraft.net"});
//   ca.WriteBundle(dir + "/ca.pem");
//   TlsFront front(listenFd, ca);
//   front.Route("piston-meta.mojang.com", mojangFake.port());
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace kx::testing {

// A certificate authority made for one test and one server certificate it
// signed for the given DNS names.
class TestCA {
 public:
  explicit TestCA(const std::vector<std::string>& dnsNames);
  const std::string& CACertPEM() const { return caCert_; }
  const std::string& ServerCertPEM() const { return serverCert_; }
  const std::string& ServerKeyPEM() const { return serverKey_; }
  // Writes the CA certificate as a one-entry bundle.
  Status WriteBundle(const std::string& path) const;
  // The three PEMs into dir and back, for a child process that serves
  // under the same authority (a namespace's trust is fixed when it is made).
  Status Save(const std::string& dir) const;
  static Result<TestCA> Load(const std::string& dir);

 private:
  TestCA() = default;
  std::string caCert_, serverCert_, serverKey_;
};

class TlsFront {
 public:
  // Takes ownership of listenFd, a listening TCP socket.
  TlsFront(int listenFd, const TestCA& ca);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Connections for host go to 127.0.0.1:port; a host without a route has
  // its connection closed after the handshake.
  void Route(const std::string& host, int port);
  // Handshakes completed, per host name.
  int Connections(const std::string& host) const;
  // Stops accepting, cuts every relay and joins its threads.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kx::testing
