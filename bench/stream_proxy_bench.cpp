// The relay's stream proxy between loopback TCP connections against socat
// forwarding the same bytes, in the same run:
//   1 GiB one way: "throughput ratio X.XXx" (ours / socat; goal >= 0.90x);
//   10,000 round trips of 100 bytes to an echo server through the proxy
//   and directly: "added p99 X.XXX ms" (goal <= 1.000 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "backend/velkapi/relay/streamproxy.h"
#include "platform/net/net.h"
#include "platform/proc/process.h"

namespace {

using namespace kx;
using namespace std::chrono_literals;
using Timer = std::chrono::steady_clock;

constexpr std::int64_t kTotal = std::int64_t{1} << 30;

int portOf(const std::string& addr) { return std::stoi(net::SplitHostPort(addr)->port); }

// Accepts one connection and reads everything; returns the byte count.
std::future<std::int64_t> sink(std::shared_ptr<net::TCPListener> ln) {
  return std::async(std::launch::async, [ln] {
    auto c = *ln->Accept();
    std::vector<char> buf(1 << 16);
    std::int64_t n = 0;
    while (auto r = c->Read(buf.data(), buf.size())) n += *r;
    return n;
  });
}

double send(const std::string& addr) {
  auto c = *net::Dial(Context::Background(), "tcp", addr);
  std::vector<char> buf(1 << 16, 'x');
  auto t0 = Timer::now();
  for (std::int64_t left = kTotal; left > 0; left -= static_cast<std::int64_t>(buf.size()))
    (void)c->Write(buf.data(), buf.size());
  (void)c->CloseWrite();
  char b;
  (void)c->Read(&b, 1);  // the far end closes once everything arrived
  return std::chrono::duration<double>(Timer::now() - t0).count();
}

// A proxy in front of target: accepts one connection and proxies it.
std::pair<std::string, std::future<void>> proxyTo(const std::string& target) {
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  std::string addr = ln->Addr();
  auto f = std::async(std::launch::async, [ln, target] {
    auto a = *ln->Accept();
    auto b = *net::Dial(Context::Background(), "tcp", target);
    (void)velkapi::relay::proxyTCPWithMetrics(Context::Background(), a, b, "bench", nullptr, "outbound", "inbound");
    (void)a->Close();
    (void)b->Close();
  });
  return {addr, std::move(f)};
}

struct Socat {
  std::unique_ptr<proc::Process> p;
  std::string addr;
  explicit Socat(const std::string& target) {
    auto probe = *net::ListenTCP("tcp", "127.0.0.1:0");
    addr = probe->Addr();
    (void)probe->Close();
    proc::Command c;
    c.path = "socat";
    c.args = {"TCP-LISTEN:" + std::to_string(portOf(addr)) + ",bind=127.0.0.1,reuseaddr", "TCP:" + target};
    p = std::move(*proc::Start(c));
    // Until socat listens.
    for (int i = 0; i < 500; ++i) {
      if (socatListening()) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool socatListening() {
    // A listening socket shows in /proc/net/tcp with state 0A.
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", portOf(addr));
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::strstr(line, hex) && std::strstr(line, " 0A ")) found = true;
    std::fclose(f);
    return found;
  }
  ~Socat() { (void)p->Kill(); }
};

std::future<void> echoServer(std::shared_ptr<net::TCPListener> ln) {
  return std::async(std::launch::async, [ln] {
    auto c = *ln->Accept();
    char buf[4096];
    while (auto n = c->Read(buf, sizeof buf))
      if (!c->Write(buf, *n)) break;
  });
}

double p99RoundTrip(const std::string& addr) {
  auto c = *net::DialTCP(Context::Background(), "tcp", addr);
  (void)c->SetNoDelay(true);
  char msg[100] = {}, back[100];
  std::vector<double> us;
  for (int i = 0; i < 10000; ++i) {
    auto t0 = Timer::now();
    (void)c->Write(msg, sizeof msg);
    (void)net::ReadFull(*c, back, sizeof back);
    us.push_back(std::chrono::duration<double, std::micro>(Timer::now() - t0).count());
  }
  (void)c->Close();
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100] / 1000.0;
}

}  // namespace

int main() {
  // Throughput: the same gigabyte through our proxy and through socat.
  double ours, theirs;
  {
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    auto got = sink(ln);
    auto [addr, done] = proxyTo(ln->Addr());
    ours = send(addr);
    if (got.get() != kTotal) std::printf("proxy lost bytes\n");
    done.get();
  }
  {
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    auto got = sink(ln);
    Socat s(ln->Addr());
    theirs = send(s.addr);
    if (got.get() != kTotal) std::printf("socat lost bytes\n");
  }
  std::printf("1 GiB: proxy %.2f s (%.0f MiB/s), socat %.2f s (%.0f MiB/s)\n", ours, 1024 / ours, theirs,
              1024 / theirs);
  std::printf("throughput ratio %.2fx\n", theirs / ours);

  // Latency: 100-byte round trips, directly and through the proxy.
  double direct, proxied;
  {
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    auto e = echoServer(ln);
    direct = p99RoundTrip(ln->Addr());
    e.get();
  }
  {
    auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    auto e = echoServer(ln);
    auto [addr, done] = proxyTo(ln->Addr());
    proxied = p99RoundTrip(addr);
    done.get();
    e.get();
  }
  std::printf("p99 round trip: direct %.3f ms, through the proxy %.3f ms\n", direct, proxied);
  std::printf("added p99 %.3f ms\n", proxied - direct);
  return 0;
}
