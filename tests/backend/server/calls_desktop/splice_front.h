#pragma once
// A loopback TCP front that reads the head of each connection's first
// request, picks a backend for it and then relays the bytes both ways.
// It lets one address serve the realtime socket from one fake and the
// REST routes from another (by path), and stands in as the HTTPS proxy
// that takes a CONNECT to a real host name to a loopback TLS fake.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kx::testing {

struct SpliceRoute {
  int port = 0;            // backend on 127.0.0.1
  std::string forward;     // bytes sent to the backend first
  std::string reply;       // bytes sent back to the client first
};

// head: the request line and headers, up to and including the blank line.
// nullopt closes the connection.
using SpliceChooser = std::function<std::optional<SpliceRoute>(const std::string& head)>;

class SpliceFront {
 public:
  explicit SpliceFront(SpliceChooser choose);
  ~SpliceFront();
  SpliceFront(const SpliceFront&) = delete;
  SpliceFront& operator=(const SpliceFront&) = delete;

  int port() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The path of a head's request line ("" when there is none).
  static std::string PathOf(const std::string& head);
  // By path prefix: the head is passed on unchanged.
  static SpliceChooser ByPath(std::string prefix, int prefixPort, int otherPort);
  // An HTTPS proxy: every CONNECT is answered 200 and relayed to port.
  static SpliceChooser Connect(int port);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kx::testing
