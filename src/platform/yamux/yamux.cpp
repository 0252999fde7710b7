#include "platform/yamux/yamux.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/goformat.h"
#include "core/stringbuf.h"
#include "platform/net/fd.h"

namespace kx::yamux {

namespace {

constexpr std::uint8_t kVersion = 0;
enum : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : std::uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };
enum : std::uint32_t { kGoAwayNormal = 0, kGoAwayProtoErr = 1 };
constexpr size_t kHeaderSize = 12;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kCoalesce = 64 * 1024;

struct Header {
  std::uint8_t version = 0, type = 0;
  std::uint16_t flags = 0;
  std::uint32_t id = 0, length = 0;
};

void put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
std::uint32_t get32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool passed(const net::Deadline& d) { return d && SteadyClock::now() >= *d; }

Error timeoutErr(std::string_view op) {
  return net::detail::OpWrap(op, "yamux", "", "", net::ErrTimeout(), true);
}

}  // namespace

const Error& ErrStreamReset() {
  static const Error& e = *new Error(Sentinel("connection reset"));
  return e;
}
const Error& ErrSessionShutdown() {
  static const Error& e = *new Error(Sentinel("session shutdown"));
  return e;
}
const Error& ErrRemoteGoAway() {
  static const Error& e = *new Error(Sentinel("remote end is not accepting connections"));
  return e;
}
const Error& ErrStreamOpenTimeout() {
  static const Error& e = *new Error(Sentinel("stream open timeout"));
  return e;
}

// One stream's state, shared by its handle and the session's table. Every
// field is guarded by mu.
struct Stream::State {
  explicit State(std::uint32_t i, std::uint32_t window) : id(i), recvWindow(window) {}
  std::uint32_t id;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;  // received, not yet read
  size_t headOff = 0;
  size_t buffered = 0;
  std::uint32_t recvWindow;
  std::uint32_t sendWindow = kInitialWindow;
  bool acked = false;      // the peer acknowledged our SYN (or we opened nothing)
  bool needAck = false;    // peer-opened; ACK goes out with Accept
  bool localFin = false;   // we sent FIN
  bool remoteFin = false;  // the peer sent FIN
  bool apiClosed = false;  // Close() was called: our calls fail
  std::optional<Error> dead;  // reset, open time-out or session end
  net::Deadline readDl, writeDl;
  std::optional<SteadyClock::time_point> openDl, closeDl;
};

struct Session::Impl {
  std::shared_ptr<net::Conn> conn;
  Timings t;
  bool client;
  std::string pending;

  mutable std::mutex mu;
  std::condition_variable cv;  // accept queue, pings, shutdown
  // The control writer and the timer thread wait apart, so that a stream
  // opened or closed wakes neither of them needlessly: a short stream's
  // round trip is mostly such wake-ups.
  std::condition_variable ctrlCv;
  std::condition_variable timerCv;
  // When the timer thread wakes next on its own (under mu).
  SteadyClock::time_point timerWake = SteadyClock::time_point::max();
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream::State>> streams;
  std::deque<std::shared_ptr<Stream::State>> acceptQ;
  std::uint32_t nextID;
  std::uint32_t nextPing = 0;
  std::map<std::uint32_t, bool> pings;  // outstanding ping id -> answered
  bool closed = false;
  bool remoteGoAway = false;
  std::optional<Error> err;

  std::mutex wmu;  // keeps frames whole on the wire
  std::string wbuf;  // under wmu
  std::thread reader, keeper, ctrl;
  // Frames the reader must send (ping answers, resets, window credit). The
  // reader never writes itself: a full connection would stop it reading
  // the window updates that let the other side drain it.
  std::deque<Header> ctrlQ;

  void queueCtrl(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      ctrlQ.push_back(Header{kVersion, type, flags, id, length});
    }
    ctrlCv.notify_one();
  }

  void ctrlLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      ctrlCv.wait(lk, [&] { return closed || !ctrlQ.empty(); });
      if (closed) return;
      Header h = ctrlQ.front();
      ctrlQ.pop_front();
      lk.unlock();
      (void)writeFrame(h.type, h.flags, h.id, h.length);
      lk.lock();
    }
  }

  Impl(std::shared_ptr<net::Conn> c, Timings tm, bool cl, std::string p)
      : conn(std::move(c)), t(tm), client(cl), pending(std::move(p)), nextID(cl ? 1 : 2) {}

  Status writeFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                    const char* body = nullptr, size_t bodyLen = 0) {
    char hdr[kHeaderSize];
    hdr[0] = static_cast<char>(kVersion);
    hdr[1] = static_cast<char>(type);
    put16(hdr + 2, flags);
    put32(hdr + 4, id);
    put32(hdr + 8, length);
    Status st;
    {
      std::lock_guard lk(wmu);
      {
        std::lock_guard slk(mu);
        if (closed) return Fail(ErrSessionShutdown());
      }
      (void)conn->SetWriteDeadline(SteadyClock::now() + t.connectionWriteTimeout);
      if (bodyLen && bodyLen <= kCoalesce) {
        // Header and body in one write: a copy costs less than a second
        // system call.
        wbuf.resize(kHeaderSize + bodyLen);
        std::memcpy(wbuf.data(), hdr, kHeaderSize);
        std::memcpy(wbuf.data() + kHeaderSize, body, bodyLen);
        auto w = conn->Write(wbuf.data(), wbuf.size());
        if (!w) st = Fail(w.error());
      } else {
        auto w = conn->Write(hdr, kHeaderSize);
        if (w && bodyLen) w = conn->Write(body, bodyLen);
        if (!w) st = Fail(w.error());
      }
    }
    if (!st) shutdown(Wrap(st.error(), "yamux write"));
    return st;
  }

  void shutdown(const Error& why) {
    std::vector<std::shared_ptr<Stream::State>> all;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      err = why;
      for (auto& [id, s] : streams) all.push_back(s);
      for (auto& s : acceptQ) all.push_back(s);
      streams.clear();
      acceptQ.clear();
    }
    cv.notify_all();
    ctrlCv.notify_all();
    timerCv.notify_all();
    (void)conn->Close();
    for (auto& s : all) {
      std::lock_guard lk(s->mu);
      if (!s->dead) s->dead = ErrSessionShutdown();
      s->cv.notify_all();
    }
  }

  // The timer thread hears of a deadline only when it would otherwise
  // sleep past it (deadlines of new streams lie after its usual wake).
  void deadlineSet(SteadyClock::time_point at) {
    bool earlier;
    {
      std::lock_guard lk(mu);
      earlier = at < timerWake;
    }
    if (earlier) timerCv.notify_one();
  }

  // A stream that ended before it was accepted also leaves the backlog.
  void forget(std::uint32_t id) {
    std::lock_guard lk(mu);
    streams.erase(id);
    std::erase_if(acceptQ, [id](const auto& s) { return s->id == id; });
  }

  // Reader side -------------------------------------------------------

  std::string rbuf;
  size_t roff = 0;

  Status fill() {
    if (roff == rbuf.size()) {
      rbuf.resize(kReadChunk);
      roff = 0;
      auto n = conn->Read(rbuf.data(), rbuf.size());
      if (!n) {
        rbuf.clear();
        return Fail(n.error());
      }
      rbuf.resize(*n);
    }
    return Ok();
  }

  Status readFull(char* dst, size_t n) {
    while (n) {
      if (roff == rbuf.size() && n >= kReadChunk) {
        // Large payloads skip the staging buffer.
        auto r = conn->Read(dst, n);
        if (!r) return Fail(r.error());
        dst += *r;
        n -= *r;
        continue;
      }
      KX_CHECK(fill());
      size_t k = std::min(n, rbuf.size() - roff);
      std::memcpy(dst, rbuf.data() + roff, k);
      roff += k;
      dst += k;
      n -= k;
    }
    return Ok();
  }

  void recvLoop() {
    rbuf = std::move(pending);
    roff = 0;
    for (;;) {
      unsigned char h[kHeaderSize];
      auto st = readFull(reinterpret_cast<char*>(h), kHeaderSize);
      if (!st) {
        shutdown(Is(st.error(), ErrEOF()) ? ErrSessionShutdown() : st.error());
        return;
      }
      Header hd{h[0], h[1], static_cast<std::uint16_t>((h[2] << 8) | h[3]), get32(h + 4), get32(h + 8)};
      if (hd.version != kVersion) {
        protoError(Errorf("yamux: invalid protocol version %d", int(hd.version)));
        return;
      }
      Status r;
      switch (hd.type) {
        case kData:
        case kWindowUpdate: r = streamFrame(hd); break;
        case kPing: r = pingFrame(hd); break;
        case kGoAway: {
          std::lock_guard lk(mu);
          remoteGoAway = true;
          break;
        }
        default: protoError(Errorf("yamux: invalid msg type %d", int(hd.type))); return;
      }
      if (!r) {
        shutdown(r.error());
        return;
      }
    }
  }

  void protoError(const Error& e) {
    (void)writeFrame(kGoAway, 0, 0, kGoAwayProtoErr);
    shutdown(e);
  }

  Status pingFrame(const Header& hd) {
    if (hd.flags & kSYN) {
      queueCtrl(kPing, kACK, 0, hd.length);
      return Ok();
    }
    {
      std::lock_guard lk(mu);
      if (auto it = pings.find(hd.length); it != pings.end()) it->second = true;
    }
    cv.notify_all();
    return Ok();
  }

  Status streamFrame(const Header& hd) {
    std::shared_ptr<Stream::State> s;
    bool backlogFull = false;
    {
      std::lock_guard lk(mu);
      auto it = streams.find(hd.id);
      if (hd.flags & kSYN) {
        if (it != streams.end()) return Fail(Errorf("yamux: duplicate stream %d", hd.id));
        if (static_cast<int>(acceptQ.size()) >= t.acceptBacklog) {
          backlogFull = true;
        } else {
          s = std::make_shared<Stream::State>(hd.id, t.maxStreamWindow);
          s->acked = true;
          s->needAck = true;
          streams.emplace(hd.id, s);
          acceptQ.push_back(s);
          cv.notify_all();
        }
      } else if (it != streams.end()) {
        s = it->second;
      }
    }
    std::string payload;
    if (hd.type == kData && hd.length) {
      // The length is the peer's word: it is held against the window
      // before a byte is allocated. No stream's window, not even one
      // already gone, is ever above the maximum; only the reader's own
      // reads can grow it meanwhile.
      std::uint32_t room = t.maxStreamWindow;
      if (s) {
        std::lock_guard lk(s->mu);
        room = s->recvWindow;
      }
      if (hd.length > room) {
        (void)writeFrame(kGoAway, 0, 0, kGoAwayProtoErr);
        return Fail(Errorf("yamux: receive window exceeded on stream %d", hd.id));
      }
      ResizeAndOverwrite(payload, hd.length, [](char*, size_t n) { return n; });
      KX_CHECK(readFull(payload.data(), hd.length));
    }
    if (backlogFull) {
      queueCtrl(kWindowUpdate, kRST, hd.id, 0);
      return Ok();
    }
    if (!s) return Ok();  // a stream already gone: its late frames are dropped

    std::uint32_t credit = 0;
    bool gone = false;
    {
      std::lock_guard lk(s->mu);
      if (hd.flags & kACK) {
        s->acked = true;
        s->openDl.reset();
      }
      if (hd.type == kWindowUpdate) {
        s->sendWindow += hd.length;
      } else if (hd.length) {
        if (s->apiClosed || s->dead) {
          credit = hd.length;  // nobody will read it: hand the window back
        } else {
          s->recvWindow -= hd.length;
          s->buffered += hd.length;
          s->chunks.push_back(std::move(payload));
        }
      }
      if (hd.flags & kFIN) {
        s->remoteFin = true;
        gone = s->localFin;
        if (gone) s->closeDl.reset();
      }
      if (hd.flags & kRST) {
        if (!s->dead) s->dead = ErrStreamReset();
        gone = true;
      }
      s->cv.notify_all();
    }
    if (gone) forget(hd.id);
    if (credit) queueCtrl(kWindowUpdate, 0, hd.id, credit);
    return Ok();
  }

  // Timers ------------------------------------------------------------

  void keepLoop() {
    auto nextPingAt = SteadyClock::now() + t.keepAliveInterval;
    std::unique_lock lk(mu);
    for (;;) {
      auto now = SteadyClock::now();
      auto wake = t.enableKeepAlive ? nextPingAt : now + std::chrono::hours(24);
      std::vector<std::shared_ptr<Stream::State>> expired;
      for (auto& [id, s] : streams) {
        std::lock_guard slk(s->mu);
        for (auto* d : {&s->openDl, &s->closeDl}) {
          if (!*d) continue;
          if (**d <= now) expired.push_back(s);
          else wake = std::min(wake, **d);
        }
      }
      if (!expired.empty()) {
        lk.unlock();
        for (auto& s : expired) expire(s);
        lk.lock();
        continue;
      }
      if (closed) return;
      if (t.enableKeepAlive && now >= nextPingAt) {
        lk.unlock();
        auto p = pingOnce();
        if (!p) {
          shutdown(Wrap(p.error(), "yamux keepalive failed"));
          return;
        }
        nextPingAt = SteadyClock::now() + t.keepAliveInterval;
        lk.lock();
        continue;
      }
      timerWake = wake;
      timerCv.wait_until(lk, wake);
      timerWake = SteadyClock::time_point::max();
      if (closed) return;
    }
  }

  void expire(const std::shared_ptr<Stream::State>& s) {
    {
      std::lock_guard lk(s->mu);
      bool opening = s->openDl && *s->openDl <= SteadyClock::now();
      s->openDl.reset();
      s->closeDl.reset();
      if (!s->dead) s->dead = opening ? ErrStreamOpenTimeout() : ErrStreamReset();
      s->cv.notify_all();
    }
    forget(s->id);
    (void)writeFrame(kWindowUpdate, kRST, s->id, 0);
  }

  Result<Duration> pingOnce() {
    std::uint32_t id;
    {
      std::lock_guard lk(mu);
      if (closed) return Fail(ErrSessionShutdown());
      id = nextPing++;
      pings[id] = false;
    }
    auto start = SteadyClock::now();
    KX_CHECK(writeFrame(kPing, kSYN, 0, id));
    std::unique_lock lk(mu);
    bool ok = cv.wait_until(lk, start + t.connectionWriteTimeout, [&] { return closed || pings[id]; });
    bool answered = pings[id];
    pings.erase(id);
    if (answered) return SteadyClock::now() - start;
    if (closed) return Fail(ErrSessionShutdown());
    (void)ok;
    return Fail(timeoutErr("ping"));
  }
};

// ---------------------------------------------------------------- Session

Session::Session(std::shared_ptr<net::Conn> conn, Timings t, bool client, std::string pending)
    : impl_(std::make_unique<Impl>(std::move(conn), t, client, std::move(pending))) {}

void Session::start() {
  impl_->reader = std::thread([this] { impl_->recvLoop(); });
  impl_->keeper = std::thread([this] { impl_->keepLoop(); });
  impl_->ctrl = std::thread([this] { impl_->ctrlLoop(); });
}

std::shared_ptr<Session> Session::Client(std::shared_ptr<net::Conn> conn, Timings t, std::string pending) {
  std::shared_ptr<Session> s(new Session(std::move(conn), t, true, std::move(pending)));
  s->start();
  return s;
}

std::shared_ptr<Session> Session::Server(std::shared_ptr<net::Conn> conn, Timings t, std::string pending) {
  std::shared_ptr<Session> s(new Session(std::move(conn), t, false, std::move(pending)));
  s->start();
  return s;
}

Session::~Session() {
  (void)Close();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->keeper.joinable()) impl_->keeper.join();
  if (impl_->ctrl.joinable()) impl_->ctrl.join();
}

Result<std::shared_ptr<Stream>> Session::Open() {
  std::shared_ptr<Stream::State> s;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrSessionShutdown());
    if (impl_->remoteGoAway) return Fail(ErrRemoteGoAway());
    std::uint32_t id = impl_->nextID;
    impl_->nextID += 2;
    s = std::make_shared<Stream::State>(id, impl_->t.maxStreamWindow);
    s->openDl = SteadyClock::now() + impl_->t.streamOpenTimeout;
    impl_->streams.emplace(id, s);
    if (*s->openDl < impl_->timerWake) impl_->timerCv.notify_one();
  }
  auto st = std::make_shared<Stream>(shared_from_this(), s->id, true);
  st->st_ = s;
  KX_CHECK(impl_->writeFrame(kWindowUpdate, kSYN, s->id, 0));
  return st;
}

Result<std::shared_ptr<Stream>> Session::Accept(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(impl_->mu);
    impl_->cv.notify_all();
  });
  std::shared_ptr<Stream::State> s;
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->closed || !impl_->acceptQ.empty() || ctx.Done(); });
    if (impl_->acceptQ.empty()) {
      if (impl_->closed) return Fail(ErrSessionShutdown());
      return Fail(*ctx.Err());
    }
    s = impl_->acceptQ.front();
    impl_->acceptQ.pop_front();
  }
  auto st = std::make_shared<Stream>(shared_from_this(), s->id, false);
  st->st_ = s;
  bool ack;
  {
    std::lock_guard lk(s->mu);
    ack = s->needAck;
    s->needAck = false;
  }
  if (ack) KX_CHECK(impl_->writeFrame(kWindowUpdate, kACK, s->id, 0));
  return st;
}

Result<Duration> Session::Ping() { return impl_->pingOnce(); }

Status Session::Close() {
  bool first;
  {
    std::lock_guard lk(impl_->mu);
    first = !impl_->closed;
  }
  if (first) {
    (void)impl_->writeFrame(kGoAway, 0, 0, kGoAwayNormal);
    impl_->shutdown(ErrSessionShutdown());
  }
  return Ok();
}

bool Session::IsClosed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

std::optional<Error> Session::Err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

bool Session::WaitClosed(Duration d) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] { return impl_->closed; });
}

int Session::NumStreams() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->streams.size());
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Session> s, std::uint32_t id, bool) : session_(s), id_(id) {}

Stream::~Stream() {
  // A dropped handle closes like a dropped descriptor.
  if (st_) (void)Close();
}

Result<size_t> Stream::Read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  auto s = st_;
  size_t got = 0;
  std::uint32_t delta = 0;
  {
    std::unique_lock lk(s->mu);
    for (;;) {
      if (s->apiClosed) return Fail(net::ErrClosed());
      if (s->buffered) break;
      if (s->remoteFin) return Fail(ErrEOF());
      if (s->dead) return Fail(*s->dead);
      if (passed(s->readDl)) return Fail(timeoutErr("read"));
      if (s->readDl) s->cv.wait_until(lk, *s->readDl);
      else s->cv.wait(lk);
    }
    char* out = static_cast<char*>(buf);
    while (got < n && !s->chunks.empty()) {
      auto& c = s->chunks.front();
      size_t k = std::min(n - got, c.size() - s->headOff);
      std::memcpy(out + got, c.data() + s->headOff, k);
      got += k;
      s->headOff += k;
      if (s->headOff == c.size()) {
        s->chunks.pop_front();
        s->headOff = 0;
      }
    }
    s->buffered -= got;
    auto sess = session_.lock();
    const std::uint32_t max = sess ? sess->impl_->t.maxStreamWindow : kInitialWindow;
    std::uint32_t want = max - static_cast<std::uint32_t>(s->buffered) - s->recvWindow;
    if (want >= max / 2 && !s->remoteFin && !s->dead) {
      delta = want;
      s->recvWindow += delta;
    }
  }
  if (delta) {
    if (auto sess = session_.lock()) (void)sess->impl_->writeFrame(kWindowUpdate, 0, id_, delta);
  }
  return got;
}

Result<size_t> Stream::Write(const void* buf, size_t n) {
  auto s = st_;
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    size_t k;
    {
      std::unique_lock lk(s->mu);
      for (;;) {
        if (s->apiClosed || s->localFin) return Fail(net::ErrClosed());
        if (s->dead) return Fail(*s->dead);
        if (passed(s->writeDl)) return Fail(timeoutErr("write"));
        if (s->sendWindow > 0) break;
        if (s->writeDl) s->cv.wait_until(lk, *s->writeDl);
        else s->cv.wait(lk);
      }
      k = std::min<size_t>(n - done, s->sendWindow);
      s->sendWindow -= static_cast<std::uint32_t>(k);
    }
    auto sess = session_.lock();
    if (!sess) return Fail(ErrSessionShutdown());
    KX_CHECK(sess->impl_->writeFrame(kData, 0, id_, static_cast<std::uint32_t>(k), p + done, k));
    done += k;
  }
  return n;
}

Status Stream::CloseWrite() {
  auto s = st_;
  bool gone;
  {
    std::lock_guard lk(s->mu);
    if (s->apiClosed) return Fail(net::ErrClosed());
    if (s->localFin || s->dead) return Ok();
    s->localFin = true;
    gone = s->remoteFin;
    s->cv.notify_all();
  }
  auto sess = session_.lock();
  if (!sess) return Ok();
  if (gone) sess->impl_->forget(id_);
  return sess->impl_->writeFrame(kWindowUpdate, kFIN, id_, 0);
}

Status Stream::Close() {
  auto s = st_;
  bool sendFin, gone;
  std::optional<SteadyClock::time_point> deadline;
  auto sess = session_.lock();
  {
    std::lock_guard lk(s->mu);
    if (s->apiClosed) return Ok();
    s->apiClosed = true;
    sendFin = !s->localFin && !s->dead;
    s->localFin = true;
    gone = s->remoteFin || s->dead.has_value();
    if (!gone && sess) deadline = s->closeDl = SteadyClock::now() + sess->impl_->t.streamCloseTimeout;
    // What was received and will never be read gives its window back.
    s->chunks.clear();
    s->buffered = 0;
    s->cv.notify_all();
  }
  if (!sess) return Ok();
  if (gone) sess->impl_->forget(id_);
  else if (deadline) sess->impl_->deadlineSet(*deadline);
  if (sendFin) (void)sess->impl_->writeFrame(kWindowUpdate, kFIN, id_, 0);
  return Ok();
}

void Stream::Reset() {
  auto s = st_;
  {
    std::lock_guard lk(s->mu);
    if (s->dead) return;
    s->dead = ErrStreamReset();
    s->openDl.reset();
    s->closeDl.reset();
    s->cv.notify_all();
  }
  if (auto sess = session_.lock()) {
    sess->impl_->forget(id_);
    (void)sess->impl_->writeFrame(kWindowUpdate, kRST, id_, 0);
  }
}

Status Stream::SetDeadline(net::Deadline t) {
  std::lock_guard lk(st_->mu);
  st_->readDl = st_->writeDl = t;
  st_->cv.notify_all();
  return Ok();
}
Status Stream::SetReadDeadline(net::Deadline t) {
  std::lock_guard lk(st_->mu);
  st_->readDl = t;
  st_->cv.notify_all();
  return Ok();
}
Status Stream::SetWriteDeadline(net::Deadline t) {
  std::lock_guard lk(st_->mu);
  st_->writeDl = t;
  st_->cv.notify_all();
  return Ok();
}

std::string Stream::LocalAddr() const {
  auto sess = session_.lock();
  return sess ? sess->impl_->conn->LocalAddr() : "yamux";
}
std::string Stream::RemoteAddr() const {
  auto sess = session_.lock();
  return sess ? sess->impl_->conn->RemoteAddr() : "yamux";
}

size_t Stream::Buffered() const {
  std::lock_guard lk(st_->mu);
  return st_->buffered;
}

}  // namespace kx::yamux
