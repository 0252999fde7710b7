/*
 * Carries UDP datagrams as port-tagged frames, with frame port 0 set aside for a JSON list of
 * ports. `Host` dials a loopback socket when the first frame for an allowed port arrives and reads
 * its replies on a task; `Guest` binds a listener for an announced port and remembers who last
 * sent to it, so frames coming back have an address. Each side has one mutex for its socket map
 * and closed flag, and one limiter for both directions. `StreamCarrier` turns such frames into
 * bytes on a stream and back.
 */
#include "backend/udpbridge/udpbridge.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/net/addr.h"

namespace kx::udpbridge {

std::vector<int> sanitizePorts(const std::vector<int>& ports) {
  // The set does both the ordering and the removal of repeats: {30000, 80, 24454, 30000} comes out
  // as {24454, 30000}. The lower bound also keeps out 0, which would collide with the control
  // frames.
  std::set<int> seen;
  for (int p : ports) {
    if (p >= 1024 && p <= 65535) seen.insert(p);
  }
  return {seen.begin(), seen.end()};
}

bool isLongHeader(std::string_view d) {
  // One byte of flags and four of version are read below, so anything shorter cannot be judged and
  // counts as no long header.
  if (d.size() < 5) return false;
  // Going through unsigned char matters where char is signed: 0xC3 would otherwise widen to
  // 0xFFFFFFC3 and spoil the shifts and ORs.
  const auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  // Both top bits must be set: 0xC3 passes, while 0x43 leaves 0x40 and is a short header.
  if ((b(0) & 0xC0) != 0xC0) return false;
  const std::uint32_t version = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
  return version == 0 || version == 1;
}

std::string portsText(const std::vector<int>& ports) {
  std::string s = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(ports[i]);
  }
  return s + "]";
}

limiter::limiter(const Clock& clock) : clock_(clock), last_(clock.SteadyNow()) {}

// Elapsed time is turned into allowance on demand, so no timer is needed. Half a second after
// running dry the bucket holds 262144 bytes and 1500 datagrams; the cap is one second's worth, so
// a long idle spell does not save up a larger burst.
bool limiter::allow(size_t n) {
  std::lock_guard lk(mu_);
  const auto now = clock_.SteadyNow();
  const double dt = std::chrono::duration<double>(now - last_).count();
  if (dt > 0) {
    bytesLeft_ = std::min(kRateBytes, bytesLeft_ + dt * kRateBytes);
    pktsLeft_ = std::min(kRatePackets, pktsLeft_ + dt * kRatePackets);
  }
  // Moves on even when the datagram is refused, because the time up to now has been credited
  // already and would otherwise count twice.
  last_ = now;
  // Both budgets are tested before either is charged. A fraction of a datagram, say 0.9, is not
  // enough.
  if (static_cast<double>(n) > bytesLeft_ || pktsLeft_ < 1) return false;
  bytesLeft_ -= static_cast<double>(n);
  pktsLeft_ -= 1;
  return true;
}

namespace {

// Applied to frames coming from the channel. The two read loops check size alone, so a long-header
// packet from a local socket is still sent out.
bool droppedFromChannel(std::string_view payload) {
  return payload.empty() || payload.size() > kMaxPayload || isLongHeader(payload);
}

}  // namespace

// ------------------------------------------------------------------ host

Host::Host(FrameSender send, std::string tag, const Clock& clock)
    : send_(std::move(send)), lim_(clock), tag_(std::move(tag)) {}

// The reader tasks hold `this`, so they are stopped before the members go away; the sockets are
// closed ahead of that.
Host::~Host() {
  Close();
  tasks_.Stop();
}

Status Host::sendControl(const std::vector<int>& ports) {
  return send_(0, json::Marshal(controlFrame{1, ports}));
}

Result<std::unique_ptr<Host>> NewHost(const std::vector<int>& ports, FrameSender send, std::string_view tag,
                                      const Clock& clock) {
  if (!send) return Fail(Errorf("udpbridge: nil sender"));
  auto clean = sanitizePorts(ports);
  if (clean.empty()) return Fail(Errorf("udpbridge: no allowed ports"));
  // Plain new, since the constructor is private and make_unique could not reach it; this function
  // is a friend.
  std::unique_ptr<Host> h(new Host(std::move(send), strings::TrimSpace(tag), clock));
  h->allowed_.insert(clean.begin(), clean.end());
  KX_CHECK(h->sendControl(clean));
  log::Printf("[udpbridge host %s] started ports=%s", h->tag_, portsText(clean));
  return h;
}

std::vector<int> Host::Ports() {
  std::lock_guard lk(mu_);
  return {allowed_.begin(), allowed_.end()};
}

void Host::UpdatePorts(const std::vector<int>& ports) {
  auto clean = sanitizePorts(ports);
  std::vector<int> all;
  {
    std::lock_guard lk(mu_);
    if (closed_ || clean.empty()) return;
    bool added = false;
    // insert reports whether the port was new. With {2000} allowed, an update of {2000, 3000} sets
    // added and announces both ports, while {2000} alone sends nothing.
    for (int p : clean) added |= allowed_.insert(p).second;
    if (!added) return;
    all.assign(allowed_.begin(), allowed_.end());
  }
  // Sent after the lock is released, so a slow sender does not hold up HandleFrame, and one that
  // calls back into this object does not deadlock.
  if (sendControl(all)) log::Printf("[udpbridge host %s] ports updated=%s", tag_, portsText(all));
}

void Host::HandleFrame(std::uint16_t port, std::string_view payload) {
  // The limiter comes last in the chain, so frames dropped for their port, size or header use up
  // no allowance.
  if (port == 0 || droppedFromChannel(payload) || !lim_.allow(payload.size())) return;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !allowed_.contains(port)) return;
  }
  auto sock = openPortSocket(port);
  if (!sock) return;
  (void)(*sock)->Write(payload.data(), payload.size());
}

Result<std::shared_ptr<net::UDPConn>> Host::openPortSocket(std::uint16_t port) {
  // Held across lookup, dial and insert, so two frames arriving together cannot open two sockets
  // for one port. closed_ is tested again because Close may have run since HandleFrame looked.
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Errorf("closed"));
  if (auto it = socks_.find(port); it != socks_.end()) return it->second;
  auto sock = KX_TRY(net::DialUDP(Context::Background(), "udp4", "127.0.0.1:" + std::to_string(port)));
  socks_[port] = sock;
  tasks_.Go([this, port, sock](const Context&) { readReplies(port, sock); });
  return sock;
}

void Host::readReplies(std::uint16_t port, std::shared_ptr<net::UDPConn> sock) {
  // Larger than the payload limit on purpose of the length test below: a datagram of 1510 bytes
  // reads as 1510 and is dropped, where a 1500-byte buffer would pass on its cut-off start as if
  // whole.
  std::string buf(kReadBuf, '\0');
  for (;;) {
    auto n = sock->Read(buf.data(), buf.size());
    if (!n) {
      // A datagram that found no listener comes back as "connection
      // refused" on a connected socket; the port may open later.
      if (net::SysErrno(n.error()) == ECONNREFUSED) continue;
      return;
    }
    if (*n < 1 || *n > kMaxPayload || !lim_.allow(*n)) continue;
    if (!send_(port, std::string_view(buf.data(), *n))) return;
  }
}

void Host::Close() {
  std::map<int, std::shared_ptr<net::UDPConn>> socks;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Taking the map out under the lock lets the sockets be closed without holding it. With
    // closed_ set, openPortSocket adds no more, and a second Close returns early.
    socks.swap(socks_);
  }
  for (auto& [_, s] : socks) (void)s->Close();
}

// ----------------------------------------------------------------- guest

Guest::Guest(std::string_view listenHost, std::string_view tag, const Clock& clock)
    : listenHost_(strings::TrimSpace(listenHost)), lim_(clock), tag_(strings::TrimSpace(tag)) {
  if (listenHost_.empty()) listenHost_ = "127.0.0.1";
}

Guest::~Guest() {
  Close();
  tasks_.Stop();
}

void Guest::SetSender(FrameSender send) {
  std::lock_guard lk(mu_);
  send_ = std::move(send);
}

bool Guest::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

std::vector<int> Guest::Ports() {
  std::lock_guard lk(mu_);
  std::vector<int> out;
  for (auto& [p, _] : socks_) out.push_back(p);
  return out;
}

void Guest::HandleFrame(std::uint16_t port, std::string_view payload) {
  if (port == 0) {
    controlFrame cf;
    if (!json::Unmarshal(payload, cf)) return;
    std::vector<int> left;
    for (int p : sanitizePorts(cf.Ports)) {
      {
        std::lock_guard lk(mu_);
        // A port already listened on passes even at the limit, so repeating an announcement is
        // harmless; with 64 listeners a new port goes to left. The lock ends with this block
        // because ensureListener takes the same non-recursive mutex.
        if (!socks_.contains(p) && socks_.size() >= kMaxGuestPorts) {
          left.push_back(p);
          continue;
        }
      }
      ensureListener(p);
    }
    if (!left.empty()) {
      log::Printf("[udpbridge guest %s] at most %d ports: left out %s", tag_, static_cast<int>(kMaxGuestPorts),
                  portsText(left));
    }
    return;
  }
  if (droppedFromChannel(payload) || !lim_.allow(payload.size())) return;
  std::shared_ptr<guestSock> gs;
  {
    std::lock_guard lk(mu_);
    auto it = socks_.find(port);
    if (it == socks_.end()) return;
    gs = it->second;
  }
  std::string to;
  {
    std::lock_guard lk(gs->mu);
    to = gs->last;
  }
  // Until a local client has sent something to this port there is no address to deliver to, so the
  // frame is dropped.
  if (to.empty()) return;
  (void)gs->conn->WriteTo(payload.data(), payload.size(), to);
}

void Guest::ensureListener(int port) {
  std::string host;
  {
    std::lock_guard lk(mu_);
    if (closed_ || socks_.contains(port)) return;
    host = listenHost_;
  }
  in_addr a4{};
  in6_addr a6{};
  const bool isIP = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  auto conn = net::ListenUDP(net::JoinHostPort(isIP ? host : "0.0.0.0", std::to_string(port)), "udp4");
  if (!conn) {
    log::Printf("[udpbridge guest %s] listen %s:%d failed: %v", tag_, host, port, conn.error());
    return;
  }
  auto gs = std::make_shared<guestSock>();
  gs->conn = *conn;
  {
    std::lock_guard lk(mu_);
    // The lock was free during the bind, so Close or another control frame may have come in
    // between; the new socket is then surplus and is closed here.
    if (closed_ || socks_.contains(port)) {
      (void)gs->conn->Close();
      return;
    }
    socks_[port] = gs;
  }
  log::Printf("[udpbridge guest %s] listening udp %s:%d", tag_, host, port);
  tasks_.Go([this, port, gs](const Context&) { readLocal(port, gs); });
}

void Guest::readLocal(int port, std::shared_ptr<guestSock> gs) {
  std::string buf(kReadBuf, '\0');
  for (;;) {
    auto d = gs->conn->ReadFrom(buf.data(), buf.size());
    if (!d) return;
    if (d->n < 1 || d->n > kMaxPayload) continue;
    {
      std::lock_guard lk(gs->mu);
      // Recorded before the limiter is asked, so a datagram dropped for rate still updates the
      // return address.
      gs->last = d->addr;
    }
    if (!lim_.allow(d->n)) continue;
    FrameSender send;
    {
      std::lock_guard lk(mu_);
      // Copied so that SetSender can swap the sender while the old one is still in use, and so
      // that mu_ is not held during the send.
      send = send_;
    }
    if (send) (void)send(static_cast<std::uint16_t>(port), std::string_view(buf.data(), d->n));
  }
}

void Guest::Close() {
  std::map<int, std::shared_ptr<guestSock>> socks;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    socks.swap(socks_);
  }
  for (auto& [_, s] : socks) (void)s->conn->Close();
}

// --------------------------------------------------------- stream carrier

Status StreamCarrier::Send(std::uint16_t port, std::string_view payload) {
  if (!rw_) return Fail(Errorf("udpbridge: nil carrier"));
  if (payload.size() > kMaxPayload) return Fail(Errorf("udpbridge: datagram too big: %d", payload.size()));
  // The size check above is what keeps the copy inside this buffer, and it also keeps the length
  // within its two bytes.
  char frame[4 + kMaxPayload];
  // High byte first: port 24454 is 0x5F86 and goes out as 5F 86; a length of 300 goes out as 01
  // 2C.
  frame[0] = static_cast<char>(port >> 8);
  frame[1] = static_cast<char>(port);
  frame[2] = static_cast<char>(payload.size() >> 8);
  frame[3] = static_cast<char>(payload.size());
  std::copy(payload.begin(), payload.end(), frame + 4);
  std::lock_guard lk(wmu_);
  auto n = rw_->Write(frame, 4 + payload.size());
  if (!n) return Fail(n.error());
  return Ok();
}

Status StreamCarrier::Run(const FrameHandler& handle) {
  if (!rw_) return Fail(Errorf("udpbridge: nil carrier"));
  unsigned char hdr[4];
  std::string payload;
  for (;;) {
    KX_CHECK(net::ReadFull(*rw_, hdr, 4));
    const std::uint16_t port = static_cast<std::uint16_t>(hdr[0] << 8 | hdr[1]);
    const size_t len = static_cast<size_t>(hdr[2] << 8 | hdr[3]);
    // Frames carry no marker to search for, so after an unusable length there is no way to find
    // the next one, and reading ends.
    if (len > kMaxPayload) return Fail(Errorf("udpbridge: oversized frame: %d", len));
    payload.resize(len);
    if (len) KX_CHECK(net::ReadFull(*rw_, payload.data(), len));
    // The view points into a buffer reused for the next frame, so a handler must copy what it
    // keeps. Frames of length 0 are handed over too.
    handle(port, payload);
  }
}

Status StreamCarrier::Close() {
  if (!rw_) return Ok();
  return rw_->Close();
}

}  // namespace kx::udpbridge
