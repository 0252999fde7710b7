// A game connection over a WebRTC tunnel against the bare data channel
// under it and a direct loopback TCP connection, in the same run:
//   256 MiB one way, then 20,000 round trips of 100-byte packets.
//   Proxy path: TCP client -> LocalProxy -> WebRTC tunnel -> HostProxy ->
//   TCP sink or echo. Bare channel: the layer's data channel with the same
//   window, 16 KiB messages. TCP: client straight to the sink or echo.
//   The round trips of the three paths alternate, one of each in turn.
//   "throughput ratio A X.XX" (proxy path / bare channel; goal >= 0.80)
//   "p99 ratio C X.XX" (proxy path p99 / bare channel p99; goal <= 1.50)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/p2p/session/proxy.h"
#include "backend/p2p/session/webrtc_tunnel.h"
#include "platform/net/net.h"
#include "platform/webrtc/webrtc.h"

namespace {

using namespace kx;
using namespace kx::p2p::session;
using Timer = std::chrono::steady_clock;

constexpr std::int64_t kTotal = std::int64_t{256} << 20;
constexpr int kRounds = 20000;
constexpr size_t kPacket = 100;

// A value handed across threads once.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> v;
  void put(T x) {
    std::lock_guard lk(mu);
    v = std::move(x);
    cv.notify_all();
  }
  T take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return v.has_value(); });
    return *v;
  }
};

struct ChannelPair {
  std::shared_ptr<webrtc::PeerConnection> a, b;
  std::shared_ptr<webrtc::DataChannel> ca, cb;
};

std::shared_ptr<webrtc::Factory> factory() {
  webrtc::FactoryOptions o;
  o.AllowLoopback = true;
  return *webrtc::NewFactory(o);
}

void cross(webrtc::PeerConnection& from, std::shared_ptr<webrtc::PeerConnection> to) {
  std::weak_ptr<webrtc::PeerConnection> weak = to;
  from.OnICECandidate([weak](const std::optional<webrtc::ICECandidateInit>& c) {
    if (auto p = weak.lock(); p && c) std::thread([p, c = *c] { (void)p->AddICECandidate(c); }).detach();
  });
}

void waitOpen(webrtc::DataChannel& dc) {
  auto s = std::make_shared<Slot<bool>>();
  dc.OnOpen([s] { s->put(true); });
  if (dc.ReadyState() != "open") s->take();
  dc.OnOpen(nullptr);
}

// Two connections on factories of their own (as two processes would be).
ChannelPair connectPair(webrtc::Factory& fa, webrtc::Factory& fb) {
  ChannelPair p;
  p.a = *fa.NewPeerConnection({});
  p.b = *fb.NewPeerConnection({});
  cross(*p.a, p.b);
  cross(*p.b, p.a);
  auto got = std::make_shared<Slot<std::shared_ptr<webrtc::DataChannel>>>();
  p.b->OnDataChannel([got](std::shared_ptr<webrtc::DataChannel> dc) { got->put(std::move(dc)); });
  p.ca = *p.a->CreateDataChannel("minecraft-data");
  auto offer = *p.a->CreateOffer();
  (void)p.a->SetLocalDescription(offer);
  (void)p.b->SetRemoteDescription(offer);
  auto answer = *p.b->CreateAnswer();
  (void)p.b->SetLocalDescription(answer);
  (void)p.a->SetRemoteDescription(answer);
  p.cb = got->take();
  waitOpen(*p.ca);
  waitOpen(*p.cb);
  return p;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// ---------------------------------------------------------------- TCP ends

std::future<double> sinkUntil(std::shared_ptr<net::TCPListener> ln, Timer::time_point* start) {
  return std::async(std::launch::async, [ln, start] {
    auto c = *ln->Accept();
    std::vector<char> buf(1 << 16);
    std::int64_t n = 0;
    while (n < kTotal) {
      auto r = c->Read(buf.data(), buf.size());
      if (!r) break;
      n += *r;
    }
    double secs = std::chrono::duration<double>(Timer::now() - *start).count();
    (void)c->Close();
    return secs;
  });
}

void echoOne(std::shared_ptr<net::TCPListener> ln) {
  auto c = *ln->Accept();
  setTCPNoDelay(*c);
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto r = c->Read(buf.data(), buf.size());
    if (!r) return;
    if (!c->Write(buf.data(), *r)) return;
  }
}

double pushThroughput(const std::string& addr, std::future<double>& done, Timer::time_point& start) {
  auto c = *net::Dial(Context::Background(), "tcp", addr);
  std::vector<char> buf(1 << 16, 'x');
  start = Timer::now();
  for (std::int64_t left = kTotal; left > 0; left -= static_cast<std::int64_t>(buf.size()))
    (void)c->Write(buf.data(), buf.size());
  double secs = done.get();
  (void)c->Close();
  return static_cast<double>(kTotal) / (1 << 20) / secs;
}

// ------------------------------------------------------------- the paths

// A game connection's whole route: a fresh channel pair per connection,
// whose guest end becomes the LocalProxy's tunnel and whose host end is
// served by a HostProxy that dials gameAddr.
struct ProxyRoute {
  std::vector<std::thread> hosts;
  std::vector<ChannelPair> pairs;
  std::mutex mu;
  std::shared_ptr<LocalProxy> proxy;

  ProxyRoute(webrtc::Factory& fa, webrtc::Factory& fb, const std::string& gameAddr) {
    TunnelDialer dial = [&fa, &fb, gameAddr, this](const Context&) -> Result<std::shared_ptr<Tunnel>> {
      auto p = connectPair(fa, fb);
      auto guest = NewWebRTCTunnel(p.ca);
      auto host = NewWebRTCTunnel(p.cb);
      std::lock_guard lk(mu);
      pairs.push_back(p);
      hosts.emplace_back([host, gameAddr] {
        HostProxy hp{gameAddr};
        (void)hp.ServePeer(Context::Background(), host);
      });
      return std::shared_ptr<Tunnel>(guest);
    };
    proxy = *StartLocalProxyWithDialer(Context::Background(), 0, "", dial);
  }
  ~ProxyRoute() {
    (void)proxy->Close();
    for (auto& p : pairs) {
      p.a->Close();
      p.b->Close();
    }
    for (auto& t : hosts) t.join();
  }
};

double proxyThroughput(webrtc::Factory& fa, webrtc::Factory& fb) {
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  Timer::time_point start;
  auto done = sinkUntil(ln, &start);
  ProxyRoute route(fa, fb, ln->Addr());
  return pushThroughput(route.proxy->LocalAddr, done, start);
}

// The layer's channel with the tunnel's own window: 16 KiB messages while
// less than 4 MiB is buffered, woken at the 1 MiB low mark.
double bareThroughput(webrtc::Factory& fa, webrtc::Factory& fb) {
  auto p = connectPair(fa, fb);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t low = 0;
  p.ca->SetBufferedAmountLowThreshold(kWebRTCLowMark);
  p.ca->OnBufferedAmountLow([&] {
    std::lock_guard lk(mu);
    ++low;
    cv.notify_all();
  });
  auto done = std::make_shared<Slot<double>>();
  Timer::time_point start;
  std::atomic<std::int64_t> got{0};
  p.cb->OnMessage([&, done](std::string_view d, bool) {
    if ((got += static_cast<std::int64_t>(d.size())) >= kTotal)
      done->put(std::chrono::duration<double>(Timer::now() - start).count());
  });
  std::string piece(kWebRTCSendChunk, 'x');
  start = Timer::now();
  for (std::int64_t left = kTotal; left > 0; left -= static_cast<std::int64_t>(piece.size())) {
    while (p.ca->BufferedAmount() >= kWebRTCSendWindow) {
      std::unique_lock lk(mu);
      auto seen = low;
      cv.wait_for(lk, kWebRTCWindowRecheck, [&] { return low != seen; });
    }
    (void)p.ca->Send(piece);
  }
  double secs = done->take();
  p.cb->OnMessage(nullptr);
  p.ca->OnBufferedAmountLow(nullptr);
  p.a->Close();
  p.b->Close();
  return static_cast<double>(kTotal) / (1 << 20) / secs;
}

// One 100-byte round trip at a time over a TCP connection.
struct TCPRoundTrip {
  std::shared_ptr<net::Conn> c;
  std::string out = std::string(kPacket, 'p'), in = std::string(kPacket, '\0');
  explicit TCPRoundTrip(const std::string& addr) : c(*net::Dial(Context::Background(), "tcp", addr)) {
    setTCPNoDelay(*c);
  }
  ~TCPRoundTrip() { (void)c->Close(); }
  void once() {
    (void)c->Write(out.data(), out.size());
    size_t got = 0;
    while (got < kPacket) got += *c->Read(in.data() + got, kPacket - got);
  }
};

// The same over the layer's channel, echoed by the other end's callback.
struct BareRoundTrip {
  ChannelPair p;
  std::mutex mu;
  std::condition_variable cv;
  size_t back = 0, sent = 0;
  std::string out = std::string(kPacket, 'p');
  BareRoundTrip(webrtc::Factory& fa, webrtc::Factory& fb) : p(connectPair(fa, fb)) {
    p.cb->OnMessage([cb = p.cb](std::string_view d, bool) { (void)cb->Send(d); });
    p.ca->OnMessage([this](std::string_view d, bool) {
      std::lock_guard lk(mu);
      back += d.size();
      cv.notify_all();
    });
  }
  ~BareRoundTrip() {
    p.ca->OnMessage(nullptr);
    p.cb->OnMessage(nullptr);
    p.a->Close();
    p.b->Close();
  }
  void once() {
    sent += kPacket;
    (void)p.ca->Send(out);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return back >= sent; });
  }
};

// KX_BENCH_HOPS=1 adds, beside each turn, how many times a thread of the
// process (both peers, the proxies and the TCP ends) blocked per round
// trip: the thread hand-offs a path costs, a figure the machine's load
// does not move. Off, nothing of it runs.
const bool kCountHops = std::getenv("KX_BENCH_HOPS") != nullptr;

long blockedSoFar() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

struct Latency {
  std::vector<double> ms;
  long blocked = 0;
  template <class F>
  void time(F&& roundTrip) {
    const long b0 = kCountHops ? blockedSoFar() : 0;
    auto t0 = Timer::now();
    roundTrip();
    ms.push_back(std::chrono::duration<double, std::milli>(Timer::now() - t0).count());
    if (kCountHops) blocked += blockedSoFar() - b0;
  }
  double hops() const { return static_cast<double>(blocked) / static_cast<double>(ms.size()); }
};

struct Turn {
  double proxyMiBps = 0, bareMiBps = 0, tcpMiBps = 0;
  Latency proxy, bare, tcp;
};

// The round trips of the three paths alternate one by one, in an order
// that rotates, so a burst of load on the shared machine falls on all of
// them alike instead of on whichever path was running at the time.
void roundTrips(webrtc::Factory& fa, webrtc::Factory& fb, Turn& t) {
  auto proxyEcho = *net::ListenTCP("tcp", "127.0.0.1:0");
  auto tcpEcho = *net::ListenTCP("tcp", "127.0.0.1:0");
  std::thread pe([proxyEcho] { echoOne(proxyEcho); }), te([tcpEcho] { echoOne(tcpEcho); });
  {
    ProxyRoute route(fa, fb, proxyEcho->Addr());
    TCPRoundTrip proxy(route.proxy->LocalAddr), tcp(tcpEcho->Addr());
    BareRoundTrip bare(fa, fb);
    // A first exchange on each opens the proxy's tunnel and wakes every
    // thread before the timed ones.
    proxy.once(), bare.once(), tcp.once();
    for (auto* l : {&t.proxy, &t.bare, &t.tcp}) l->ms.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0: t.proxy.time([&] { proxy.once(); }); break;
          case 1: t.bare.time([&] { bare.once(); }); break;
          default: t.tcp.time([&] { tcp.once(); }); break;
        }
      }
    }
  }
  pe.join();
  te.join();
}

Turn runTurn(webrtc::Factory& fa, webrtc::Factory& fb) {
  Turn t;
  {
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    Timer::time_point start;
    auto done = sinkUntil(ln, &start);
    t.tcpMiBps = pushThroughput(ln->Addr(), done, start);
  }
  t.bareMiBps = bareThroughput(fa, fb);
  t.proxyMiBps = proxyThroughput(fa, fb);
  roundTrips(fa, fb, t);
  return t;
}

// The machine is shared: the paths run in turns and each figure is the
// median of its turns.
constexpr int kTurns = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  setenv("KESTROVA_LAN_ANNOUNCE", "0", 1);
  auto fa = factory(), fb = factory();
  std::vector<double> tcpT, tcpL, bareT, bareL, proxyT, proxyL, latencyRatio;
  for (int turn = 0; turn < kTurns; ++turn) {
    Turn t = runTurn(*fa, *fb);
    tcpT.push_back(t.tcpMiBps), tcpL.push_back(p99(t.tcp.ms));
    bareT.push_back(t.bareMiBps), bareL.push_back(p99(t.bare.ms));
    proxyT.push_back(t.proxyMiBps), proxyL.push_back(p99(t.proxy.ms));
    latencyRatio.push_back(proxyL.back() / bareL.back());
    std::printf("turn %d: proxy %.1f MiB/s p99 %.3f ms, bare %.1f MiB/s p99 %.3f ms, tcp %.1f MiB/s p99 %.3f ms\n",
                turn + 1, proxyT.back(), proxyL.back(), bareT.back(), bareL.back(), tcpT.back(), tcpL.back());
    if (kCountHops)
      std::printf("turn %d: threads blocked per round trip: proxy %.2f, bare %.2f\n", turn + 1, t.proxy.hops(),
                  t.bare.hops());
  }
  const double tcpMiBps = median(tcpT), bareMiBps = median(bareT), proxyMiBps = median(proxyT);
  const double tcpP99 = median(tcpL), bareP99 = median(bareL), proxyP99 = median(proxyL);
  std::printf("256 MiB one way: proxy path %.1f MiB/s, bare channel %.1f MiB/s, tcp %.1f MiB/s\n", proxyMiBps,
              bareMiBps, tcpMiBps);
  std::printf("20000 round trips of 100 bytes, p99: proxy path %.3f ms, bare channel %.3f ms, tcp %.3f ms\n",
              proxyP99, bareP99, tcpP99);
  std::printf("throughput ratio A %.2f (goal >= 0.80)\n", proxyMiBps / bareMiBps);
  // Within a turn both paths saw the same machine, so C is the median of
  // the turns' own ratios.
  std::printf("p99 ratio C %.2f (goal <= 1.50)\n", median(latencyRatio));
  return 0;
}
