// The direct transport's pieces: the announced address over an injected
// interface list and inside a private network namespace, the accept that
// ends with its context, ready frames and the transport attempts.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <future>
#include <thread>

#include "backend/server/filesync/service.h"
#include "platform/net/iface.h"
#include "platform/net/tcp.h"
#include "support/netns.h"

namespace kx::server::filesync {
namespace {

using namespace std::chrono_literals;
namespace fr = velkapi::filerelay;

// Replaces the two inputs of the address choice, the interface list and the outbound probe, for
// the object's lifetime. The destructor puts the earlier list source back but sets the probe to
// nullptr, so these objects follow one another and are not nested.
class Interfaces {
 public:
  explicit Interfaces(std::vector<net::InterfaceAddr> list, std::string outbound) {
    // Both lambdas hold copies, because they are called after the constructor's parameters have
    // gone.
    saved_ = net::SetInterfaceAddrsSource([list] { return Result<std::vector<net::InterfaceAddr>>(list); });
    setOutboundIPv4Probe([outbound] { return outbound; });
  }
  ~Interfaces() {
    net::SetInterfaceAddrsSource(saved_);
    setOutboundIPv4Probe(nullptr);
  }

 private:
  net::InterfaceAddrsSource saved_;
};

TEST(DirectHostIP, InjectedInterfaces) {
  struct Case {
    std::string name;
    std::vector<net::InterfaceAddr> list;
    std::string outbound;  // the route probe's answer, already judged
    std::string want;
  };
  const std::vector<Case> cases = {
      {"docker0 only, outbound refused", {{"docker0", "172.17.0.1", 16}}, "", ""},
      {"vEthernet (WSL) skipped", {{"vEthernet (WSL)", "192.168.80.1", 20}, {"eth9", "10.1.2.3", 8}}, "", "10.1.2.3"},
      {"a plain LAN address", {{"lo", "127.0.0.1", 8}, {"enp9s9", "192.168.1.20", 24}}, "", "192.168.1.20"},
      {"IPv4-mapped form", {{"enp9s9", "::ffff:10.9.8.7", 104}}, "", "10.9.8.7"},
      {"public only: the outbound route", {{"enp9s9", "203.0.113.5", 24}, {"enp9s9", "fe80::1", 64}}, "203.0.113.5",
       "203.0.113.5"},
      {"none", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the real sources are back before the next case installs its own.
    Interfaces fake(c.list, c.outbound);
    EXPECT_EQ(detectDirectHostIP(), c.want);
  }
  // No address to announce: the listener is closed again.
  Interfaces none({}, "");
  EXPECT_EQ(startDirectFilesListener().error().message(), "direct host ip is empty");
}

TEST(DirectHostIP, NamesAndOutboundAddresses) {
  for (auto n : {"docker0", "vEthernet (WSL)", "br-1234", "VirtualBox Host-Only", "vboxnet0", "VMware Network"})
    EXPECT_TRUE(isVirtualInterfaceName(n)) << n;
  for (auto n : {"", "eth0", "wlp2s0", "enp3s0"}) EXPECT_FALSE(isVirtualInterfaceName(n)) << n;
  for (auto ip : {"127.0.0.1", "169.254.3.4", "0.0.0.0", "172.16.0.1", "172.31.255.255", "::1", "fe80::1", ""})
    EXPECT_FALSE(isUsableOutboundIPv4(ip)) << ip;
  for (auto ip : {"172.15.0.1", "172.32.0.1", "10.0.0.1", "192.168.0.1", "203.0.113.9"})
    EXPECT_TRUE(isUsableOutboundIPv4(ip)) << ip;
}

TEST(DirectHostIP, LANInterfaceInAPrivateNamespace) {
  if (!kx::testing::NetNamespace::Available()) GTEST_SKIP() << "needs network namespaces";
  // Its own thread: the namespace is the thread's, and what it starts.
  std::string got, err;
  // A fatal assertion in here would leave only the lambda, so failures travel out in err. The join
  // comes before either string is read, which is why they need no lock.
  std::thread([&] {
    if (auto st = kx::testing::EnterPrivateNetwork(); !st) {
      err = st.error().message();
      return;
    }
    // A veth pair stands in for the dummy interface where the kernel has
    // no dummy driver; only its own end carries the address.
    for (const char* cmd : {"ip link add kxlan0 type veth peer name kxpeer0", "ip addr add 10.77.0.1/24 dev kxlan0",
                            "ip link set kxlan0 up", "ip link set kxpeer0 up"}) {
      // The child process is forked from this thread and inherits its network namespace, so the
      // links are made there and not on the host.
      const int rc = std::system(cmd);
      if (rc != 0) {
        err = std::string(cmd) + " failed";
        return;
      }
    }
    auto ln = startDirectFilesListener();
    if (!ln) {
      err = ln.error().message();
      return;
    }
    got = ln->second.ip + ":" + std::to_string(ln->second.port > 0);
    (void)ln->first.ln->Close();
  }).join();
  ASSERT_EQ(err, "");
  EXPECT_EQ(got, "10.77.0.1:1");
}

TEST(DirectListener, AcceptReturnsAConnectionOrEndsWithItsContext) {
  auto ln = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  directFilesListener l{*ln};
  // Accept blocks this thread, so the dial needs another one. The address is copied into the task.
  auto client = std::async(std::launch::async, [addr = (*ln)->Addr()] {
    return net::Dial(Context::Background(), "tcp", addr);
  });
  auto c = Accept(&l, Context::Background());
  ASSERT_TRUE(c);
  ASSERT_TRUE(client.get());

  // Nobody comes: the context ends the wait, the listener is closed and
  // the accept's task has ended by the time Accept returns.
  auto [ctx, cancel] = WithDeadline(Context::Background(), SteadyClock::now() + 100ms);
  const auto start = SteadyClock::now();
  auto none = Accept(&l, ctx);
  ASSERT_FALSE(none);
  // A loose bound on a 100 ms wait: it catches a hang without failing on a slow machine.
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_FALSE(net::Dial(Context::Background(), "tcp", (*ln)->Addr()));  // closed
  // The context has run out by now, so this message also shows that the null listener is reported
  // ahead of the context's end.
  EXPECT_EQ(Accept(nullptr, ctx).error().message(), "nil listener");
  cancel();
}

// Two ends of one loopback TCP connection: a dialled, b was accepted.
struct StreamPair {
  std::shared_ptr<net::Conn> a, b;
};
StreamPair Pair() {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  // Captures the listener by reference, which holds because the future is collected before the
  // function returns. Closing the listener afterwards leaves the accepted connection open.
  auto fut = std::async(std::launch::async, [&] { return ln->Accept(); });
  auto a = *net::Dial(Context::Background(), "tcp", ln->Addr());
  auto b = *fut.get();
  (void)ln->Close();
  return {a, b};
}

TEST(ReadyFrames, WrittenByTheHostAndCheckedByTheReceiver) {
  {
    auto [a, b] = Pair();
    ASSERT_TRUE(writeTransportReadyFrames(a.get(), " sess ", 42));
    // One reader serves both lines, since a buffered reader may already have taken bytes of the
    // second frame while reading the first.
    fr::BufferedReader r(*b);
    EXPECT_EQ(*r.ReadLine(), R"({"type":"handshake","status":"accepted","channel_id":"sess","total_bytes":42})" "\n");
    EXPECT_EQ(*r.ReadLine(), R"({"type":"ready","status":"ready","channel_id":"sess","total_bytes":42})" "\n");
  }
  struct Case {
    std::string name, wire, session, want;
  };
  const std::string hs = R"({"type":"handshake","status":"accepted","channel_id":"S1"})" "\n";
  // Words and ids are compared case-sensitively. An id check is skipped when either side is blank.
  // The refused handshakes come without a ready frame, so the reader has to judge the first line
  // before it waits for a second.
  const std::vector<Case> cases = {
      {"matching", hs + R"({"type":"ready","status":"ready","channel_id":"S1"})" "\n", "S1", ""},
      {"empty channel ids pass", R"({"type":"handshake","status":"accepted"})" "\n" R"({"type":"ready","status":"ready"})" "\n",
       "S1", ""},
      {"blank expected id passes", hs + R"({"type":"ready","status":"ready","channel_id":"other"})" "\n", " ", ""},
      {"handshake refused", R"({"type":"handshake","status":"rejected"})" "\n", "S1", "unexpected handshake frame"},
      {"handshake in other case", R"({"type":"Handshake","status":"accepted"})" "\n", "S1",
       "unexpected handshake frame"},
      {"channel id in other case", R"({"type":"handshake","status":"accepted","channel_id":"s1"})" "\n", "S1",
       "unexpected handshake channel id"},
      {"not ready", hs + R"({"type":"ready","status":"waiting"})" "\n", "S1", "unexpected ready frame"},
      {"ready for another session", hs + R"({"type":"ready","status":"ready","channel_id":"S2"})" "\n", "S1",
       "unexpected ready channel id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pair();
    ASSERT_TRUE(a->Write(c.wire.data(), c.wire.size()));
    fr::BufferedReader r(*b);
    Status st = readTransportReadyFrames(b.get(), &r, c.session);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // A hello without its line feed: the read ends at its deadline.
  auto [a, b] = Pair();
  // The 17 bytes are the whole literal, with neither closing brace nor line feed. The writing end
  // stays open, so the read cannot finish by end of stream.
  ASSERT_TRUE(a->Write("{\"session_id\":\"x\"", 17));
  fr::BufferedReader r(*b);
  directFilesHello h;
  Status st = readLocalJSONLine(b.get(), &r, 100ms, h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(net::IsTimeout(st.error()));
  EXPECT_EQ(readLocalJSONLine(b.get(), nullptr, 1s, h).error().message(), "nil reader");
}

TEST(TransportAttempts, RunInOrderUntilOneSucceeds) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> attempts;  // mode, -1 no run / 0 fails / 1 succeeds
    std::string want;                                   // mode, or "error: ..."
    std::vector<std::string> ran;
  };
  // The reported mode is trimmed, " direct " giving "direct", while the attempt keeps its own
  // spelling in ran. Attempts without a run function count neither as tried nor as failed: a list
  // of only those ends like an empty one.
  const std::vector<Case> cases = {
      {"direct without run, webrtc runs", {{"direct", -1}, {"webrtc", 1}}, "webrtc", {"webrtc"}},
      {"first success stops", {{" direct ", 1}, {"webrtc", 1}}, "direct", {" direct "}},
      {"last error wins", {{"direct", 0}, {"webrtc", 0}}, "error: webrtc failed", {"direct", "webrtc"}},
      {"failure then success", {{"direct", 0}, {"webrtc", 1}}, "webrtc", {"direct", "webrtc"}},
      {"none runs", {{"direct", -1}}, "error: no transport attempts", {}},
      {"empty", {}, "error: no transport attempts", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    std::vector<transportAttempt> list;
    for (const auto& [mode, kind] : c.attempts) {
      transportAttempt a{mode, nullptr};
      if (kind >= 0)
        a.run = [&ran, mode, kind]() -> Status {
          // Recorded before the outcome is decided, so failed attempts show up in the order too.
          ran.push_back(mode);
          if (kind) return Ok();
          return Fail(Error(strings::TrimSpace(mode) + " failed"));
        };
      list.push_back(a);
    }
    auto got = runTransportAttempts(list);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
    EXPECT_EQ(ran, c.ran);
  }
  velkapi::sessions::DirectEndpoint ep;
  ep.ip = " 10.0.0.2 ";
  ep.port = 5;
  EXPECT_EQ(formatDirectEndpoint(&ep), "10.0.0.2:5");
  EXPECT_EQ(formatDirectEndpoint(nullptr), "none");
  EXPECT_EQ(safeAddr(nullptr), "");
}

}  // namespace
}  // namespace kx::server::filesync
