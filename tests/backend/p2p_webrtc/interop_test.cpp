// Our two sides against independent WebRTC stacks (aiortc, werift,
// @roamhq/wrtc), each speaking the signalling envelopes through the
// loopback fake of the API socket; 10 MiB cross and come back.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/p2p/session/trace.h"
#include "negotiation_support.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using namespace p2p::testing;
using kx::testing::PythonServer;
using kx::testing::TempDir;

// 10 * 1,048,576 = 10,485,760 bytes. The same number goes to the peer as its last argument and
// comes back in its "done 10485760" line, so both sides must agree on it.
constexpr size_t kBytes = 10 << 20;

struct PeerKind {
  const char* name;
  // Needs at least two entries: the first is the program to run, the second a script path relative
  // to the source root.
  std::vector<std::string> command;  // interpreter and script (and library)
};

// An independent peer process; its output lines, as they come.
class IndependentPeer {
 public:
  IndependentPeer(const PeerKind& kind, std::vector<std::string> args) {
    proc::Command cmd;
    cmd.path = kind.command[0];
    cmd.args.assign(kind.command.begin() + 1, kind.command.end());
    // Only the script path is made absolute. A library name after it, such as "werift", stays as
    // it is and comes before the test's own arguments.
    cmd.args[0] = kx::testing::SourceDir() + "/" + cmd.args[0];
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    cmd.onStdoutLine = [this](std::string_view l) { lines.Put(std::string(l)); };
    cmd.onStderrLine = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      stderr_ += std::string(l) + "\n";
    };
    auto p = proc::Start(cmd);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc_ = std::move(*p);
  }
  // The output callbacks hold this, and mu_ and stderr_ are destroyed before proc_, so the process
  // is ended here while they still exist.
  ~IndependentPeer() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  std::string errors() {
    std::lock_guard lk(mu_);
    return stderr_;
  }
  Inbox<std::string> lines;

 private:
  std::unique_ptr<proc::Process> proc_;
  std::mutex mu_;
  std::string stderr_;
};

std::string interopPattern(size_t n) {
  std::string s(n, '\0');
  // Each byte is bits 13 to 20 of the product: i = 0, 1, 2 give 0, 187, 119. Neighbours differ
  // widely, so a shifted or swapped piece shows up in the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// 10 MiB out through the tunnel, the peer's echo read back beside it.
void crossAndCompare(WebRTCTunnel& t) {
  static const std::string data = interopPattern(kBytes);
  // Writing has its own thread because the peer echoes as it receives. If nothing read until all
  // was written, the echo could fill the way back and stall both directions.
  std::thread w([&] { EXPECT_TRUE(t.Write(data.data(), data.size())); });
  std::string got(kBytes, '\0');
  size_t n = 0;
  while (n < kBytes) {
    // A read may bring fewer bytes than asked for, so n marks where the next piece goes.
    auto r = t.Read(got.data() + n, kBytes - n);
    ASSERT_TRUE(r) << r.error().message();
    n += *r;
  }
  w.join();
  // Compared as a bool, since EXPECT_EQ would print both 10 MiB strings on a mismatch.
  EXPECT_TRUE(got == data) << "the echo differs";
}

class WebRTCInterop : public TwoLaunchersOf<::testing::TestWithParam<PeerKind>> {
 protected:
  std::string wsURL() const { return "ws://127.0.0.1:" + std::to_string(fake->port()) + "/api/ws"; }

};

TEST_P(WebRTCInterop, OurOfferTheirAnswer) {
  IndependentPeer peer(GetParam(), {wsURL(), "tokB", "answer", "h_42_host", "g_100_guest", "100", "room1", "sess1",
                                    std::to_string(kBytes)});
  // The attempt starts only after "ready", so that its first messages find the peer listening.
  ASSERT_EQ(peer.lines.Take(), "ready") << peer.errors();
  auto gp = GuestParams(a);
  gp.TimeoutMS = 30000;
  auto t = TryWebRTCClient(Context::Background(), gp);
  ASSERT_TRUE(t) << t.error().message() << "\n" << peer.errors();
  crossAndCompare(**t);
  EXPECT_EQ(peer.lines.Take(), "done " + std::to_string(kBytes)) << peer.errors();
  (void)(*t)->Close();
}

TEST_P(WebRTCInterop, TheirOfferOurAnswer) {
  IndependentPeer peer(GetParam(), {wsURL(), "tokA", "offer", "g_100_guest", "h_42_host", "42", "room1", "sess1",
                                    std::to_string(kBytes)});
  auto hp = HostParams(b);
  hp.TimeoutMS = 30000;
  // AcceptWebRTCHostPeer blocks until the offer has been worked through, so it runs beside the
  // test and starts before "ready" is awaited. If an assertion returns early, the future's
  // destructor still waits for it to finish.
  auto host = std::async(std::launch::async, [hp] { return AcceptWebRTCHostPeer(Context::Background(), hp); });
  ASSERT_EQ(peer.lines.Take(), "ready") << peer.errors();
  auto t = host.get();
  ASSERT_TRUE(t) << t.error().message() << "\n" << peer.errors();
  crossAndCompare(**t);
  EXPECT_EQ(peer.lines.Take(), "done " + std::to_string(kBytes)) << peer.errors();
  (void)(*t)->Close();
}

// The two node rows share one script and differ only in the library argument. The generator puts
// the name in the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, WebRTCInterop,
                         ::testing::Values(PeerKind{"aiortc", {"/usr/bin/python3", "tests/backend/p2p_webrtc/aiortc_peer.py"}},
                                           PeerKind{"werift", {"/usr/bin/node", "tests/backend/p2p_webrtc/node_rtc_peer.js", "werift"}},
                                           PeerKind{"wrtc", {"/usr/bin/node", "tests/backend/p2p_webrtc/node_rtc_peer.js", "wrtc"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::p2p::session
