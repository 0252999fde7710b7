#pragma once
// A private network and mount namespace for running the built executable
// end to end with no test hooks in the product: inside it only the
// loopback interface exists, the real host names the product uses resolve
// to 127.0.0.1 (a hosts file bind-mounted over /etc/hosts), and a test
// certificate authority is the one trusted (a CA bundle bind-mounted over
// the system's), so the product's own HTTPS clients talk to loopback fakes.
//
//   auto ns = NetNamespace::Create({.hosts = {"piston-meta.mojang.com"}, .caBundle = ca.BundlePath()});
//   int fd = *(*ns)->Listen(443);           // a socket inside, served here
//   proc::Command cmd = (*ns)->Wrap(cmd);   // runs cmd inside
//
// Needs root (CAP_SYS_ADMIN); Available() tells whether this machine
// allows it. The namespace lives as long as the object (a holder process
// keeps it; it also dies with the test process).
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/proc/process.h"

namespace kx::testing {

// The system's certificates folder: the bundle libcurl and OpenSSL read by
// default ("ca-certificates.crt") and the hashed per-authority files.
inline constexpr const char* kSystemCertsDir = "/etc/ssl/certs";

struct NetNamespaceOptions {
  // Names that resolve to 127.0.0.1 inside ("localhost" always does).
  std::vector<std::string> hosts;
  // More lines of the hosts file, {address, name}, in this order (one name
  // may have several addresses).
  std::vector<std::pair<std::string, std::string>> addressed;
  // A PEM file that is the only CA bundle inside (the certificates folder
  // holds it alone); empty: the system's folder stays.
  std::string caBundle;
  // Where the hosts file is written; empty: a private temporary folder.
  std::string workDir;
};

// Moves the calling thread, and every thread and process it starts from
// then on, into a new network namespace whose only interface is loopback,
// brought up. For a window that must run in the test's own process (a
// thread cannot change its mount namespace, so names resolve as outside).
Status EnterPrivateNetwork();

// A listening TCP socket on 127.0.0.1:port in the calling thread's network
// namespace, owned by the caller (a child already inside serves from it).
Result<int> ListenLoopback(int port);

class NetNamespace {
 public:
  static Result<std::unique_ptr<NetNamespace>> Create(NetNamespaceOptions opts);
  // Whether namespaces can be made here (root with CAP_SYS_ADMIN).
  static bool Available();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // A listening TCP socket on 127.0.0.1:port inside the namespace (0: an
  // ephemeral port), owned by the caller; accept() on it here.
  Result<int> Listen(int port);
  // An unconnected TCP socket (IPv4) of the namespace, owned by the caller:
  // connect() on it here reaches the namespace's addresses.
  Result<int> StreamSocket();
  // cmd run inside the namespace (through nsenter), in cmd.dir or "/".
  proc::Command Wrap(proc::Command cmd) const;
  // Runs the tests of this binary that filter names (disabled ones too)
  // inside, with env added; "" when they passed, else the child's output.
  std::string RunTestChild(const std::string& filter, std::vector<std::string> env, Duration limit) const;
  pid_t HolderPid() const { return pid_; }

 private:
  NetNamespace() = default;
  // make's socket, made by a thread inside the namespace.
  Result<int> inside(const std::function<Result<int>()>& make) const;
  pid_t pid_ = -1;
  int holdFd_ = -1;  // closing it ends the holder
  std::string ownDir_;
};

}  // namespace kx::testing
