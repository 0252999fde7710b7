#pragma once
// Connections with Go's behaviour: blocking calls bounded by deadlines,
// errors with Go's texts ("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout"),
// and one interface for TCP, yamux streams, tunnels and in-memory pipes so
// that proxies and protocols are written once.
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/net/io.h"

namespace kx::net {

using Deadline = std::optional<SteadyClock::time_point>;

// "i/o timeout": a deadline passed. Reads and writes wrap it in the
// operation's prefix; Is(err, ErrTimeout()) holds.
const Error& ErrTimeout();
// "use of closed network connection": the call's own side was closed.
const Error& ErrClosed();
// "io: read/write on closed pipe".
const Error& ErrClosedPipe();

// What failed, as Go's *net.OpError records it. Attached to the errors the
// socket layers return so callers can ask questions without parsing text.
struct OpError : ErrorDetail {
  std::string op;      // "read", "write", "dial", "accept", ...
  std::string net;     // "tcp", "udp", "pipe"
  std::string source;  // local address, when known
  std::string addr;    // remote (or listening) address, when known
  bool timeout = false;
  int sysErrno = 0;    // the errno behind it, if any
};

// True when err came from a passed deadline (of a call or of a context
// given to Dial), like Go's net.Error.Timeout().
bool IsTimeout(const Error& err);
// The errno recorded in err's chain, or 0.
int SysErrno(const Error& err);

// Every call of a connection, listener or packet socket is safe from any
// thread; concurrent Reads (or Writes) are allowed but interleave bytes.
class Conn : public Reader, public Writer {
 public:
  // Read: some bytes, or an error (ErrEOF() once the peer finished).
  // Write: every byte, or an error.
  // Close: further calls fail with ErrClosed() (pipes: ErrClosedPipe());
  // calls blocked in other threads return at once.
  virtual Status Close() = 0;
  // Ends our direction: the peer reads EOF and may still send to us.
  virtual Status CloseWrite() = 0;
  // nullopt clears the deadline. A deadline in the past fails pending and
  // future calls with a timeout; moving it later makes the connection
  // usable again.
  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;
  // "ip:port" ("[::1]:port" for IPv6), or the transport's own name.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; after Close() fails with ErrClosed().
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual Status Close() = 0;
  virtual std::string Addr() const = 0;
};

struct Datagram {
  size_t n = 0;
  std::string addr;  // sender, "ip:port"
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram; a datagram longer than n is cut to n bytes.
  virtual Result<Datagram> ReadFrom(void* buf, size_t n) = 0;
  // addr is a numeric "ip:port".
  virtual Result<size_t> WriteTo(const void* buf, size_t n, const std::string& addr) = 0;
  virtual Status Close() = 0;
  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;
  virtual std::string LocalAddr() const = 0;
};

}  // namespace kx::net
