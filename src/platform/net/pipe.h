#pragma once
// In-memory connections with Go's net.Pipe semantics: synchronous (a Write
// returns once the other end has read every byte), deadlines, Close on one
// end gives EOF to the other end's reads and "io: read/write on closed
// pipe" to its writes.
#include <memory>
#include <utility>

#include "platform/net/conn.h"

namespace kx::net {

// Both ends address themselves as "pipe". CloseWrite ends one direction:
// the other end reads EOF and can still write back. Dropping an end closes
// it.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe();

}  // namespace kx::net
