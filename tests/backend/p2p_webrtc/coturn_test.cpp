// ICE servers naming a local TURN server (Debian's coturn with a static
// user): a relay candidate is gathered with the right credentials and none
// with wrong ones; the trace names the server without its credentials.
#include <gtest/gtest.h>

#include "backend/p2p/session/trace.h"
#include "negotiation_support.h"
#include "platform/net/udp.h"
#include "platform/proc/process.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::p2p::session {
namespace {

using namespace p2p::testing;
using kx::testing::PythonServer;
using kx::testing::TempDir;

// turnserver on 127.0.0.1, user "kx" with password "s3cret-pass".
class Coturn {
 public:
  explicit Coturn(const std::string& dir) {
    // A port below the ephemeral range: one picked by the kernel and let
    // go could be handed to another test (a UDP socket, or the outgoing
    // side of a TCP connection) before turnserver binds it, both UDP and
    // TCP, and turnserver would then never answer.
    port = kx::testing::ClosedLoopbackPort();
    proc::Command c;
    c.path = "/usr/bin/turnserver";
    c.args = {"-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port), "--relay-ip=127.0.0.1",
              "--user=kx:s3cret-pass", "--realm=kestrova.test", "--lt-cred-mech", "--no-cli", "--no-tls", "--no-dtls",
              "--allow-loopback-peers", "--pidfile=" + dir + "/turn.pid", "--userdb=" + dir + "/turn.db",
              "--log-file=" + dir + "/turn.log"};
    auto p = proc::Start(c);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc_ = std::move(*p);
  }
  ~Coturn() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  // Until the server answers a STUN binding request (real time, bounded).
  bool WaitReady() {
    auto sock = net::DialUDP(Context::Background(), "udp4", "127.0.0.1:" + std::to_string(port));
    if (!sock) return false;
    const unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'k', 'x', 't', 'u', 'r', 'n', 'p', 'r', 'o', 'b', 'e', '!'};
    auto until = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < until) {
      (void)(*sock)->Write(req, sizeof req);
      (void)(*sock)->SetReadDeadline(SteadyClock::now() + std::chrono::milliseconds(100));
      char buf[512];
      auto n = (*sock)->Read(buf, sizeof buf);
      if (n && *n >= 20 && buf[0] == 0x01 && buf[1] == 0x01) return true;  // binding success
    }
    return false;
  }
  int port = 0;

 private:
  std::unique_ptr<proc::Process> proc_;
};

using TurnRelay = TwoLaunchers;

TEST_F(TurnRelay, RelayCandidateWithTheCredentialsOnly) {
  Coturn turn(tmp.path());
  ASSERT_TRUE(turn.WaitReady());
  std::string url = "turn:127.0.0.1:" + std::to_string(turn.port) + "?transport=udp";
  struct Row {
    const char* password;
    bool relay;
  } rows[] = {{"s3cret-pass", true}, {"wrong-pass", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.password);
    std::filesystem::remove(p2pTracePath());
    ScriptPeer host(HostParams(b));  // takes the offer and stays silent
    auto gp = GuestParams(a);
    // Long enough for the gathering to end on a loaded machine: the host
    // stays silent, so the attempt always runs to this limit.
    gp.TimeoutMS = 8000;
    gp.ICEServers = {{{url}, "kx", row.password}};
    auto r = TryWebRTCClient(Context::Background(), gp);
    ASSERT_FALSE(r);
    auto trace = TraceText();
    // Gathering ended within the attempt, so every candidate was traced.
    ASSERT_NE(trace.find("webrtc_client_ice_candidate_complete"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("typ=relay") != std::string::npos, row.relay) << trace;
    EXPECT_NE(trace.find("ice=turn:127.0.0.1:" + std::to_string(turn.port) + "\n"), std::string::npos);
    EXPECT_EQ(trace.find(row.password), std::string::npos);
    EXPECT_EQ(trace.find("transport=udp"), std::string::npos);
    // The host was told about it: the relay candidate crossed as a message.
    size_t relayed = 0;
    while (auto m = host.Expect("ice_candidate", std::chrono::seconds(1))) {
      if (m->payload["candidate"].get<std::string>().find("typ relay") != std::string::npos) ++relayed;
    }
    EXPECT_EQ(relayed > 0, row.relay);
  }
}

}  // namespace
}  // namespace kx::p2p::session
