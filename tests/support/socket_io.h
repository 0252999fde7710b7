#pragma once
// Plain socket writes for the tests' own relays and fronts.
#include <cstddef>

#include "core/unique_fd.h"

namespace kx::testing {

// Sends all n bytes on a connected socket (without SIGPIPE), going on
// after interruptions; false once the socket refuses or fails.
bool SendAll(int fd, const char* p, size_t n);

// A TCP socket bound to a free loopback port and not listening: a dial to
// the port is refused, and no other server can take the port while the
// socket is held. fd is invalid when the system refused.
struct BoundPort {
  UniqueFd fd;
  int port = 0;
};
BoundPort BindLoopback();

}  // namespace kx::testing
