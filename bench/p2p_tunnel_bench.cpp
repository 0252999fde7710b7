// A game connection over a WebRTC tunnel against the bare data channel
// under it and a direct loopback TCP connection, in the same run:
//   256 MiB one way, then 20,000 round trips of 100-byte packets.
//   Proxy path: TCP client -> LocalProxy -> WebRTC tunnel -> HostProxy ->
//   TCP sink or echo. Bare channel: the layer's data channel with the same
//   window, 16 KiB messages. TCP: client straight to the sink or echo.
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

std::vector<double> roundTrips(const std::string& addr) {
  auto c = *net::Dial(Context::Background(), "tcp", addr);
  setTCPNoDelay(*c);
  std::string out(kPacket, 'p'), in(kPacket, '\0');
  std::vector<double> ms;
  ms.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Timer::now();
    (void)c->Write(out.data(), out.size());
    size_t got = 0;
    while (got < kPacket) got += *c->Read(in.data() + got, kPacket - got);
    ms.push_back(std::chrono::duration<double, std::milli>(Timer::now() - t0).count());
  }
  (void)c->Close();
  return ms;
}

// ------------------------------------------------------------- the paths

struct Figures {
  double mibps = 0, p99ms = 0;
  double hops = 0;  // with KX_BENCH_HOPS only
};

// KX_BENCH_HOPS=1 adds, beside each turn, how many times a thread of the
// process (both peers, the proxies and the TCP ends) blocked per round
// trip: the thread hand-offs a path costs, a figure the machine's load
// does not move. Off, nothing of it runs.
struct HopCount {
  bool on = std::getenv("KX_BENCH_HOPS") != nullptr;
  long start = 0;
  static long blocked() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
  }
  void begin() {
    if (on) start = blocked();
  }
  double perRound() const { return on ? static_cast<double>(blocked() - start) / kRounds : 0; }
};

Figures tcpDirect() {
  Figures f;
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  Timer::time_point start;
  auto done = sinkUntil(ln, &start);
  f.mibps = pushThroughput(ln->Addr(), done, start);
  auto eln = *net::ListenTCP("tcp", "127.0.0.1:0");
  std::thread e([eln] { echoOne(eln); });
  f.p99ms = p99(roundTrips(eln->Addr()));
  e.join();
  return f;
}

// The layer's channel with the tunnel's own window: 16 KiB messages while
// less than 4 MiB is buffered, woken at the 1 MiB low mark.
Figures bareChannel(webrtc::Factory& fa, webrtc::Factory& fb) {
  Figures f;
  {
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
    f.mibps = static_cast<double>(kTotal) / (1 << 20) / done->take();
    p.cb->OnMessage(nullptr);
    p.a->Close();
    p.b->Close();
  }
  {
    auto p = connectPair(fa, fb);
    p.cb->OnMessage([cb = p.cb](std::string_view d, bool) { (void)cb->Send(d); });
    std::mutex mu;
    std::condition_variable cv;
    size_t back = 0;
    p.ca->OnMessage([&](std::string_view d, bool) {
      std::lock_guard lk(mu);
      back += d.size();
      cv.notify_all();
    });
    std::string out(kPacket, 'p');
    std::vector<double> ms;
    HopCount hops;
    hops.begin();
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Timer::now();
      (void)p.ca->Send(out);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return back >= kPacket * (i + 1); });
      ms.push_back(std::chrono::duration<double, std::milli>(Timer::now() - t0).count());
    }
    f.hops = hops.perRound();
    f.p99ms = p99(ms);
    p.cb->OnMessage(nullptr);
    p.a->Close();
    p.b->Close();
  }
  return f;
}

// A fresh channel pair per game connection: the guest's end becomes the
// LocalProxy's tunnel, the host's end is served by a HostProxy.
Figures proxyPath(webrtc::Factory& fa, webrtc::Factory& fb, const std::string& gameAddr,
                  const std::function<void(const std::string& proxyAddr)>& run) {
  std::vector<std::thread> hosts;
  std::vector<ChannelPair> pairs;
  std::mutex mu;
  TunnelDialer dial = [&](const Context&) -> Result<std::shared_ptr<Tunnel>> {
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
  auto proxy = *StartLocalProxyWithDialer(Context::Background(), 0, "", dial);
  run(proxy->LocalAddr);
  (void)proxy->Close();
  for (auto& p : pairs) {
    p.a->Close();
    p.b->Close();
  }
  for (auto& t : hosts) t.join();
  return {};
}

// The machine is shared: the paths run in turns and each figure is the
// median of its turns.
constexpr int kTurns = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures proxyFigures(webrtc::Factory& fa, webrtc::Factory& fb) {
  Figures f;
  {
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    Timer::time_point start;
    auto done = sinkUntil(ln, &start);
    proxyPath(fa, fb, ln->Addr(), [&](const std::string& addr) { f.mibps = pushThroughput(addr, done, start); });
  }
  {
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    std::thread e([ln] { echoOne(ln); });
    proxyPath(fa, fb, ln->Addr(), [&](const std::string& addr) {
      HopCount hops;
      hops.begin();
      f.p99ms = p99(roundTrips(addr));
      f.hops = hops.perRound();
    });
    e.join();
  }
  return f;
}

}  // namespace

int main() {
  setenv("KESTROVA_LAN_ANNOUNCE", "0", 1);
  auto fa = factory(), fb = factory();
  std::vector<double> tcpT, tcpL, bareT, bareL, proxyT, proxyL;
  for (int turn = 0; turn < kTurns; ++turn) {
    Figures t = tcpDirect(), b = bareChannel(*fa, *fb), p = proxyFigures(*fa, *fb);
    tcpT.push_back(t.mibps), tcpL.push_back(t.p99ms);
    bareT.push_back(b.mibps), bareL.push_back(b.p99ms);
    proxyT.push_back(p.mibps), proxyL.push_back(p.p99ms);
    std::printf("turn %d: proxy %.1f MiB/s p99 %.3f ms, bare %.1f MiB/s p99 %.3f ms, tcp %.1f MiB/s p99 %.3f ms\n",
                turn + 1, p.mibps, p.p99ms, b.mibps, b.p99ms, t.mibps, t.p99ms);
    if (HopCount{}.on) std::printf("turn %d: threads blocked per round trip: proxy %.2f, bare %.2f\n", turn + 1, p.hops, b.hops);
  }
  Figures tcp{median(tcpT), median(tcpL)}, bare{median(bareT), median(bareL)}, proxy{median(proxyT), median(proxyL)};
  std::printf("256 MiB one way: proxy path %.1f MiB/s, bare channel %.1f MiB/s, tcp %.1f MiB/s\n", proxy.mibps,
              bare.mibps, tcp.mibps);
  std::printf("20000 round trips of 100 bytes, p99: proxy path %.3f ms, bare channel %.3f ms, tcp %.3f ms\n",
              proxy.p99ms, bare.p99ms, tcp.p99ms);
  std::printf("throughput ratio A %.2f (goal >= 0.80)\n", proxy.mibps / bare.mibps);
  std::printf("p99 ratio C %.2f (goal <= 1.50)\n", proxy.p99ms / bare.p99ms);
  return 0;
}
