// Our yamux client and server against the reference client and server
// (Debian's, in tests/support/yamux_peer) over one loopback TCP connection,
// in the same run: 8 streams of 128 MiB each, then 2,000 short
// open-write-close streams. Prints "ratio X.XXx" of throughputs (ours /
// reference; goal >= 1.00x).
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "platform/net/net.h"
#include "platform/proc/process.h"
#include "platform/yamux/yamux.h"
#include "support/yamux_peer.h"

namespace {

using namespace kx;
using Timer = std::chrono::steady_clock;

constexpr int kStreams = 8;
// Must stay a multiple of the 64 KiB write buffer in ours(): left is unsigned and has to land
// exactly on zero, here after 2,048 writes, or it would wrap round and the loop would go on.
constexpr std::uint64_t kSize = 128ull << 20;
constexpr int kShort = 2000;

// Returns the reference client's total seconds, or -1 if it could not be run or printed no total;
// main tests for that.
double reference() {
  proc::Command srv;
  srv.path = testing::YamuxPeerPath();
  srv.args = {"server"};
  // The promise and flag are shared because the callback holds its own copies. The flag lets only
  // the first address line set the promise, as a second set_value would throw.
  auto addrP = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  srv.stdoutMode = proc::Output::Lines;
  srv.onStdoutLine = [addrP, once](std::string_view l) {
    if (l.starts_with("addr ")) std::call_once(*once, [&] { addrP->set_value(std::string(l.substr(5))); });
  };
  auto server = std::move(*proc::Start(srv));
  // Blocks until the server has printed its address, which the client needs as an argument.
  const std::string addr = addrP->get_future().get();
  proc::Command cli;
  cli.path = testing::YamuxPeerPath();
  cli.args = {"client", addr, "bench", std::to_string(kStreams), std::to_string(kSize), std::to_string(kShort)};
  cli.stdoutMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), cli);
  (void)server->Kill();
  if (!r) return -1;
  double bulk = -1;
  for (const auto& line : strings::Split(r->stdoutData, "\n")) {
    if (line.starts_with("bulk ")) bulk = std::stod(line.substr(5));
    if (line.starts_with("seconds ")) {
      // This total includes the bulk phase, so the short streams are the difference. The bulk line
      // has to come before it, since the function returns here.
      const double secs = std::stod(line.substr(8));
      std::printf("reference: bulk %.2f s, short streams %.2f s\n", bulk, secs - bulk);
      return secs;
    }
  }
  return -1;
}

double ours() {
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  auto served = std::async(std::launch::async, [ln] {
    auto c = *ln->Accept();
    auto sess = yamux::Session::Server(c);
    testing::YamuxServeAll(sess);
  });
  auto conn = *net::Dial(Context::Background(), "tcp", ln->Addr());
  auto sess = yamux::Session::Client(conn);
  auto t0 = Timer::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&] {
      auto s = *sess->Open();
      auto h = testing::YamuxHeader('S', kSize);
      (void)s->Write(h.data(), h.size());
      std::vector<char> buf(64 * 1024);
      for (std::uint64_t left = kSize; left > 0; left -= buf.size()) (void)s->Write(buf.data(), buf.size());
      // Waiting for a byte from the peer keeps the clock running past the last local write.
      char k;
      (void)net::ReadFull(*s, &k, 1);
      (void)s->Close();
    });
  }
  for (auto& t : ts) t.join();
  const double bulk = std::chrono::duration<double>(Timer::now() - t0).count();
  // Header and payload share one string, so a short stream needs a single write.
  std::string small = testing::YamuxHeader('S', 100) + std::string(100, '\0');
  for (int i = 0; i < kShort; ++i) {
    auto s = *sess->Open();
    (void)s->Write(small.data(), small.size());
    char k;
    (void)net::ReadFull(*s, &k, 1);
    (void)s->Close();
  }
  // Still counted from t0, so it spans both phases like the reference's total.
  double secs = std::chrono::duration<double>(Timer::now() - t0).count();
  std::printf("ours: bulk %.2f s, short streams %.2f s\n", bulk, secs - bulk);
  (void)sess->Close();
  served.get();
  return secs;
}

}  // namespace

int main() {
  // About 1024.2 MiB: 8 x 128 plus 2,000 x 109 bytes.
  const double mb = (kStreams * static_cast<double>(kSize) + kShort * 109.0) / (1 << 20);
  double theirs = reference();
  double mine = ours();
  if (theirs <= 0) {
    std::printf("reference peer failed\n");
    return 1;
  }
  std::printf("reference %.2f s (%.0f MiB/s), ours %.2f s (%.0f MiB/s)\n", theirs, mb / theirs, mine, mb / mine);
  // Both sides move the same load, so throughputs compare as inverse times: 3 s against our 2 s
  // prints 1.50x.
  std::printf("ratio %.2fx\n", theirs / mine);
  return 0;
}
