#pragma once
// Stands between a node game client and a proxy that answers it itself.
// The proxy waits 30 ms for a game's first bytes and answers only a
// handshake found in them; a game sends its handshake right after
// connecting, but a node client on a loaded machine can take longer to get
// from its connect to its first write. So the forwarder takes the client's
// opening bytes first and only then connects to the proxy, with the bytes
// queued in the kernel before the connection exists (TCP_FASTOPEN_CONNECT):
// they go out with the handshake, whoever is scheduled. The rest is copied
// as it comes, an end as an end and a reset as a reset.
//
//   OpeningForwarder game(proxy->Port());          // here, on 127.0.0.1
//   OpeningForwarder game(port, guestNet.get());   // inside a namespace
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

namespace kx::testing {

class NetNamespace;

// A connection to 127.0.0.1:port whose first bytes are queued before it
// exists, as the forwarder below sends a game's: a proxy that looks for
// them for 30 ms finds them at its first read, however late this thread
// runs after its connect. Empty (and a test failure) when it fails.
UniqueFd ConnectWithOpening(int port, std::string_view bytes);

class OpeningForwarder {
 public:
  // Listens on 127.0.0.1 and forwards to 127.0.0.1:target, both in ns when
  // one is given (a client started inside it reaches port()).
  explicit OpeningForwarder(int target, NetNamespace* ns = nullptr);
  ~OpeningForwarder();
  OpeningForwarder(const OpeningForwarder&) = delete;
  OpeningForwarder& operator=(const OpeningForwarder&) = delete;

  std::string port() const { return std::to_string(port_); }

 private:
  void forward(UniqueFd client);

  int target_;
  NetNamespace* ns_;
  int port_ = 0;
  UniqueFd listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace kx::testing
