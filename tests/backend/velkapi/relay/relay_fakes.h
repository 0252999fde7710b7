#pragma once
// Loopback stand-ins for the relay's far ends: the relay server (the
// reference yamux peer in its relay mode) and the game's LAN port.
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "platform/net/net.h"
#include "platform/proc/process.h"
#include "support/eventually.h"

namespace kx::velkapi::relay::testing {

// One host link: answers the hello line with reply and then opens a yamux
// stream for every connection to joinAddr. With secretsFile, only joining
// links whose hello names a secret listed there (one a line) get through.
class RefRelay {
 public:
  explicit RefRelay(std::string reply = "OK", std::string secretsFile = "");
  ~RefRelay();
  std::string ip() const { return "127.0.0.1"; }
  int port() const;
  // The host's hello line (without its line feed), once it came.
  std::string hello();
  // Waits until the relay saw the host link end.
  bool hostGone(Duration limit = std::chrono::seconds(20));
  // A joining link through the relay, its hello line sent.
  std::shared_ptr<net::Conn> join(const std::string& secret = "guest-sec");
  // The hello lines of joining links (without their line feeds), once
  // n came.
  std::vector<std::string> joined(size_t n);
  // The hello lines of joining links refused for their secret.
  std::vector<std::string> refused();

  std::string addr, joinAddr;

 private:
  std::unique_ptr<proc::Process> p_;
  std::promise<std::string> hello_;
  std::shared_future<std::string> helloF_ = hello_.get_future().share();
  std::promise<void> gone_;
  std::shared_future<void> goneF_ = gone_.get_future().share();
  std::mutex mu_;
  std::condition_variable joinedCv_;
  std::vector<std::string> joined_, refused_;
};

// A loopback TCP port that refuses every connection: bound, never
// listening. While it is held no other listener takes the port, and no
// dial gets it as its own source port (a dial to a free loopback port can
// connect to itself).
class RefusingPort {
 public:
  explicit RefusingPort(int port = 0);
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// A TCP echo on 127.0.0.1 standing in for the game's LAN world.
class TCPEcho {
 public:
  explicit TCPEcho(int port = 0);
  ~TCPEcho();
  int port() const { return port_; }
  // Stops listening and drops every connection; the port then refuses
  // connections until the echo is destroyed.
  void Close();

 private:
  void stop();  // under mu_
  std::optional<RefusingPort> closed_;
  std::shared_ptr<net::TCPListener> ln_;
  int port_ = 0;
  std::mutex mu_;
  std::list<std::shared_ptr<net::Conn>> conns_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

int portOf(const std::string& addr);

// Exactly n bytes (within 20 s), or "<short>".
std::string readN(net::Conn& c, size_t n);

}  // namespace kx::velkapi::relay::testing
