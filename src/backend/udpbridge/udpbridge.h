#pragma once
// Voice-chat datagrams between a host machine and a joining machine over
// any channel that moves frames (a relay byte stream, a data channel).
// `Host` delivers each datagram to 127.0.0.1 on its port and sends the
// replies back, for the ports it announces; `Guest` listens on the
// announced ports and hands the host's datagrams to the last local client
// of each port. Nothing is queued anywhere: a datagram that cannot go at
// once is dropped, as UDP itself would.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "platform/net/conn.h"
#include "platform/net/udp.h"

namespace kx::udpbridge {

// One datagram per frame; longer ones are dropped, never split.
inline constexpr size_t kMaxPayload = 1500;
inline constexpr size_t kReadBuf = 1564;
// The token bucket: per side, both directions together.
inline constexpr double kRateBytes = 524288;
inline constexpr double kRatePackets = 3000;
// Ports one guest listens on at most; real hosts announce a handful.
inline constexpr size_t kMaxGuestPorts = 64;

// Puts one frame on the channel; must accept concurrent calls.
using FrameSender = std::function<Status(std::uint16_t port, std::string_view payload)>;
using FrameHandler = std::function<void(std::uint16_t port, std::string_view payload)>;

// The payload of a frame on port 0.
struct controlFrame {
  int V = 1;
  std::vector<int> Ports;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("v", &controlFrame::V), field("ports", &controlFrame::Ports));
  }
};

// From 1024 to 65535, the first of repeats kept, ascending.
std::vector<int> sanitizePorts(const std::vector<int>& ports);
// A QUIC long-header packet of version negotiation or version 1.
bool isLongHeader(std::string_view datagram);
// The list as %v prints it: "[1 2 3]".
std::string portsText(const std::vector<int>& ports);

class limiter {
 public:
  explicit limiter(const Clock& clock);
  // Takes n bytes and one datagram, or refuses and takes nothing.
  bool allow(size_t n);

 private:
  const Clock& clock_;
  std::mutex mu_;
  double bytesLeft_ = kRateBytes, pktsLeft_ = kRatePackets;
  SteadyClock::time_point last_;
};

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Adds ports (never removes any) and announces the whole set when one
  // was new.
  void UpdatePorts(const std::vector<int>& ports);
  // A frame from the peer.
  void HandleFrame(std::uint16_t port, std::string_view payload);
  void Close();
  std::vector<int> Ports();

 private:
  friend Result<std::unique_ptr<Host>> NewHost(const std::vector<int>&, FrameSender, std::string_view,
                                               const Clock&);
  Host(FrameSender send, std::string tag, const Clock& clock);
  Result<std::shared_ptr<net::UDPConn>> openPortSocket(std::uint16_t port);
  void readReplies(std::uint16_t port, std::shared_ptr<net::UDPConn> sock);
  Status sendControl(const std::vector<int>& ports);

  std::mutex mu_;
  std::set<int> allowed_;
  std::map<int, std::shared_ptr<net::UDPConn>> socks_;
  FrameSender send_;
  limiter lim_;
  bool closed_ = false;
  std::string tag_;
  TaskGroup tasks_;
};

// Fails with "udpbridge: nil sender", "udpbridge: no allowed ports" or the
// error of sending the first control frame.
Result<std::unique_ptr<Host>> NewHost(const std::vector<int>& ports, FrameSender send, std::string_view tag,
                                      const Clock& clock = SystemClock());

struct guestSock {
  std::shared_ptr<net::UDPConn> conn;
  std::mutex mu;
  std::string last;  // the last local client, empty until one sent
};

class Guest {
 public:
  // listenHost empty: "127.0.0.1"; text that is no IP: every address.
  Guest(std::string_view listenHost, std::string_view tag, const Clock& clock = SystemClock());
  ~Guest();
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  void SetSender(FrameSender send);
  void HandleFrame(std::uint16_t port, std::string_view payload);
  bool Closed();
  void Close();
  // Ports listened on now, ascending.
  std::vector<int> Ports();

 private:
  void ensureListener(int port);
  void readLocal(int port, std::shared_ptr<guestSock> gs);

  std::mutex mu_;
  std::string listenHost_;
  FrameSender send_;
  std::map<int, std::shared_ptr<guestSock>> socks_;
  limiter lim_;
  bool closed_ = false;
  std::string tag_;
  TaskGroup tasks_;
};

inline std::shared_ptr<Guest> NewGuest(std::string_view listenHost, std::string_view tag,
                                       const Clock& clock = SystemClock()) {
  return std::make_shared<Guest>(listenHost, tag, clock);
}
// An absent guest counts as closed.
inline bool Closed(const std::shared_ptr<Guest>& g) { return !g || g->Closed(); }

// Frames on a byte stream: port and length (big-endian, 2 bytes each),
// then the payload, back to back.
class StreamCarrier {
 public:
  explicit StreamCarrier(std::shared_ptr<net::Conn> rw) : rw_(std::move(rw)) {}
  // "udpbridge: nil carrier", "udpbridge: datagram too big: %d" or the
  // write error. A whole frame goes out under one lock.
  Status Send(std::uint16_t port, std::string_view payload);
  // Reads frames until the stream fails and returns why ("udpbridge:
  // oversized frame: %d" for a length above 1500).
  Status Run(const FrameHandler& handle);
  Status Close();
  FrameSender Sender() {
    return [this](std::uint16_t port, std::string_view p) { return Send(port, p); };
  }

 private:
  std::shared_ptr<net::Conn> rw_;
  std::mutex wmu_;
};

}  // namespace kx::udpbridge
