// The UDP bridge's token bucket under overload: datagrams offered at four
// times its rate through a Host fed by a StreamCarrier over loopback TCP.
// Delivered datagrams are compared with the bucket's allowance (one
// second's burst plus rate times the time that passed); both ratios should
// be close to 1.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "backend/udpbridge/udpbridge.h"
#include "platform/net/net.h"

using namespace kx;
using namespace std::chrono_literals;

namespace {

struct Delivered {
  double bytes = 0, packets = 0, seconds = 0;
};

Delivered run(size_t size, double packetsPerSecond, Duration length) {
  auto sink = *net::ListenUDP("127.0.0.1:0", "udp4");
  (void)sink->SetReadBuffer(8 << 20);
  const int port = std::stoi(net::SplitHostPort(sink->LocalAddr())->port);
  std::atomic<std::int64_t> gotBytes{0}, gotPackets{0};
  std::thread reader([&] {
    char buf[2048];
    while (auto d = sink->ReadFrom(buf, sizeof buf)) {
      gotBytes += static_cast<std::int64_t>(d->n);
      ++gotPackets;
    }
  });

  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  const auto start = SteadyClock::now();
  auto host = *udpbridge::NewHost({port}, [](std::uint16_t, std::string_view) { return Ok(); }, "bench");
  std::thread receiver([&] {
    auto c = *ln->Accept();
    udpbridge::StreamCarrier in(c);
    (void)in.Run([&](std::uint16_t p, std::string_view d) { host->HandleFrame(p, d); });
  });
  auto out = *net::Dial(Context::Background(), "tcp", ln->Addr());
  udpbridge::StreamCarrier carrier(out);
  const std::string payload(size, 'v');
  const auto p = static_cast<std::uint16_t>(port);
  std::int64_t sent = 0;
  for (auto now = SteadyClock::now(); now - start < length; now = SteadyClock::now()) {
    const auto due = static_cast<std::int64_t>(std::chrono::duration<double>(now - start).count() * packetsPerSecond);
    for (; sent < due; ++sent) (void)carrier.Send(p, payload);
    std::this_thread::sleep_for(200us);  // pacing of the offered load
  }
  (void)out->Close();
  receiver.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // Every datagram the host sent is in the sink's queue by now (loopback
  // delivers at once); a marker from here shows the reader has seen them.
  auto mark = *net::DialUDP(Context::Background(), "udp4", sink->LocalAddr());
  const auto before = gotPackets.load();
  (void)mark->Write("", 0);
  while (gotPackets.load() == before) std::this_thread::sleep_for(1ms);
  (void)sink->Close();
  reader.join();
  return {static_cast<double>(gotBytes.load()), static_cast<double>(gotPackets.load() - 1), seconds};
}

}  // namespace

int main() {
  const Duration length = 5s;
  // 1200-byte datagrams at four times the byte rate: bytes are the limit.
  auto big = run(1200, 4 * udpbridge::kRateBytes / 1200, length);
  const double byteAllowance = udpbridge::kRateBytes * (1 + big.seconds);
  // 100-byte datagrams at four times the datagram rate: datagrams are.
  auto small = run(100, 4 * udpbridge::kRatePackets, length);
  const double packetAllowance = udpbridge::kRatePackets * (1 + small.seconds);
  std::printf("bytes delivered %.0f allowance %.0f over %.2f s\n", big.bytes, byteAllowance, big.seconds);
  std::printf("packets delivered %.0f allowance %.0f over %.2f s\n", small.packets, packetAllowance, small.seconds);
  std::printf("bytes ratio %.3f\n", big.bytes / byteAllowance);
  std::printf("packets ratio %.3f\n", small.packets / packetAllowance);
  return 0;
}
