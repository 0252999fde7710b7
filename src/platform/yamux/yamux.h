#pragma once
// The yamux stream multiplexer, protocol version 0: many ordered byte
// streams over one connection, each with its own flow-control window.
//
// Frames carry a 12-byte header (version, type, flags, stream id, length,
// big-endian); types Data, WindowUpdate, Ping and GoAway; flags SYN, ACK,
// FIN and RST. The client opens odd stream ids, the server even ones. Every
// stream is a net::Conn: deadlines, CloseWrite as FIN, Close (FIN, then a
// reset if the peer does not close within the close time-out) and Reset.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/net/conn.h"

namespace kx::yamux {

// The session's limits. The defaults are the relay link's; tests shrink
// the durations.
struct Timings {
  // Peer-opened streams waiting for Accept; a further one is reset.
  int acceptBacklog = 256;
  bool enableKeepAlive = true;
  Duration keepAliveInterval = std::chrono::seconds(30);
  // A frame that cannot be written, or a ping left unanswered, within this
  // time ends the session.
  Duration connectionWriteTimeout = std::chrono::seconds(10);
  // The receive window of every stream: the protocol's initial window,
  // never enlarged.
  std::uint32_t maxStreamWindow = 256 * 1024;
  // A stream we open that the peer has not acknowledged by then is reset.
  Duration streamOpenTimeout = std::chrono::seconds(75);
  // After our close, how long the peer has to close its side before the
  // stream is reset.
  Duration streamCloseTimeout = std::chrono::minutes(5);
};

inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

// "connection reset": the stream was reset by either side.
const Error& ErrStreamReset();
// "session shutdown".
const Error& ErrSessionShutdown();
// "remote end is not accepting connections" (the peer sent GoAway).
const Error& ErrRemoteGoAway();
// "stream open timeout".
const Error& ErrStreamOpenTimeout();

class Session;

class Stream final : public net::Conn {
 public:
  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  Status Close() override;
  Status CloseWrite() override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // Ends both directions at once with RST; the peer's calls fail with
  // ErrStreamReset().
  void Reset();
  std::uint32_t ID() const { return id_; }
  // Bytes received and not yet read: never above the receive window.
  size_t Buffered() const;

  struct State;
  Stream(std::shared_ptr<Session> s, std::uint32_t id, bool opened);
  ~Stream() override;

 private:
  friend class Session;
  std::weak_ptr<Session> session_;
  std::uint32_t id_;
  std::shared_ptr<State> st_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the session over conn. Bytes already read from conn (past a
  // handshake line, say) are passed as `pending` and parsed first.
  static std::shared_ptr<Session> Client(std::shared_ptr<net::Conn> conn, Timings t = {},
                                         std::string pending = {});
  static std::shared_ptr<Session> Server(std::shared_ptr<net::Conn> conn, Timings t = {},
                                         std::string pending = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (sends SYN) without waiting for the peer's ACK.
  Result<std::shared_ptr<Stream>> Open();
  // The next peer-opened stream; fails once the session has ended or ctx
  // ends.
  Result<std::shared_ptr<Stream>> Accept(const Context& ctx = Context::Background());
  // Round trip of one ping.
  Result<Duration> Ping();
  // Sends GoAway, ends every stream and closes the connection.
  Status Close();
  bool IsClosed() const;
  // Why the session ended (nullopt while open).
  std::optional<Error> Err() const;
  // Blocks until the session has ended or d passed; true when ended.
  bool WaitClosed(Duration d) const;
  int NumStreams() const;

  struct Impl;

 private:
  friend class Stream;
  Session(std::shared_ptr<net::Conn> conn, Timings t, bool client, std::string pending);
  void start();
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::yamux
