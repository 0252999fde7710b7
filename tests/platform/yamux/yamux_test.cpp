// Our yamux against the reference implementation (tests/support/yamux_peer)
// in both roles, and the session's own limits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/strings.h"
#include "platform/net/net.h"
#include "platform/proc/process.h"
#include "platform/yamux/yamux.h"
#include "support/yamux_peer.h"

namespace kx::yamux {
namespace {

using namespace std::chrono_literals;
using kx::testing::YamuxHeader;

constexpr std::uint64_t kBig = 64ull << 20;

// The reference server on a loopback port.
struct RefServer {
  std::unique_ptr<proc::Process> p;
  std::string addr;
  explicit RefServer(bool accept = true) {
    proc::Command c;
    c.path = kx::testing::YamuxPeerPath();
    c.args = {"server"};
    if (!accept) c.args.push_back("noaccept");
    auto got = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    c.stdoutMode = proc::Output::Lines;
    c.onStdoutLine = [got, once](std::string_view line) {
      if (line.starts_with("addr ")) std::call_once(*once, [&] { got->set_value(std::string(line.substr(5))); });
    };
    c.stderrMode = proc::Output::Inherit;
    auto r = proc::Start(c);
    EXPECT_TRUE(r) << r.error().message();
    p = std::move(*r);
    addr = got->get_future().get();
  }
  ~RefServer() { (void)p->Kill(); }
};

// Runs the reference client against addr and returns its output.
std::string refClient(const std::string& addr, std::vector<std::string> args) {
  proc::Command c;
  c.path = kx::testing::YamuxPeerPath();
  c.args = {"client", addr};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.stdoutMode = proc::Output::Capture;
  c.stderrMode = proc::Output::Inherit;
  auto r = proc::Run(Context::Background(), c);
  if (!r) {
    auto* e = As<proc::ExitError>(r.error());
    return "error " + r.error().message() + (e ? " " + e->stdoutData : "");
  }
  return r->stdoutData;
}

std::shared_ptr<Session> dialClient(const std::string& addr, Timings t = {}) {
  auto c = net::Dial(Context::Background(), "tcp", addr);
  EXPECT_TRUE(c) << c.error().message();
  return Session::Client(*c, t);
}

// Our server on a loopback port, serving the peer protocol.
struct OurServer {
  std::shared_ptr<net::TCPListener> ln;
  std::promise<std::shared_ptr<Session>> started;
  std::thread th;
  std::string addr;
  explicit OurServer(bool accept = true, Timings t = {}) {
    ln = *net::ListenTCP("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    th = std::thread([this, accept, t] {
      auto c = ln->Accept();
      if (!c) {
        started.set_value(nullptr);
        return;
      }
      auto sess = Session::Server(*c, t);
      started.set_value(sess);
      if (accept) kx::testing::YamuxServeAll(sess);
      else sess->WaitClosed(std::chrono::hours(1));
    });
  }
  ~OurServer() {
    (void)ln->Close();
    // The reference client has exited: let our side read what it sent last
    // and see the connection end, rather than cutting it short.
    if (auto sess = started.get_future().get()) {
      sess->WaitClosed(20s);
      (void)sess->Close();
    }
    th.join();
  }
};

Status exchangeStreams(Session& s, int n, std::uint64_t size) {
  std::vector<std::thread> ts;
  std::vector<Status> res(n);
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      auto st = s.Open();
      if (!st) {
        res[i] = Fail(st.error());
        return;
      }
      auto h = YamuxHeader('X', size);
      if (auto w = (*st)->Write(h.data(), h.size()); !w) {
        res[i] = Fail(w.error());
        return;
      }
      res[i] = kx::testing::YamuxExchange(**st, size, 1);
      (void)(*st)->Close();
    });
  }
  for (auto& t : ts) t.join();
  for (auto& r : res) KX_CHECK(r);
  return Ok();
}

TEST(YamuxInterop, OurClientTheirServerManyStreamsBothWays) {
  RefServer ref;
  auto s = dialClient(ref.addr);
  auto st = exchangeStreams(*s, 64, kBig);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(s->IsClosed());
}

TEST(YamuxInterop, TheirClientOurServerManyStreamsBothWays) {
  OurServer srv;
  EXPECT_EQ(refClient(srv.addr, {"exchange", "64", std::to_string(kBig)}), "ok\n");
}

TEST(YamuxInterop, HalfCloseBothDirections) {
  {
    RefServer ref;
    auto s = dialClient(ref.addr);
    auto st = *s->Open();
    std::string msg = "E";
    for (int i = 0; i < 100000; ++i) msg += "half-close ";
    // The echo comes back while we still write: read it alongside.
    std::thread w([&] {
      EXPECT_TRUE(st->Write(msg.data(), msg.size()));
      EXPECT_TRUE(st->CloseWrite());
      // Writing after our FIN is refused; reading goes on until theirs.
      EXPECT_FALSE(st->Write("x", 1));
    });
    std::string got;
    char buf[8192];
    for (;;) {
      auto n = st->Read(buf, sizeof buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().message();
        break;
      }
      got.append(buf, *n);
    }
    w.join();
    EXPECT_EQ(got, msg.substr(1));
  }
  const int before = kx::testing::YamuxHalfClosesServed();
  {
    OurServer srv;
    EXPECT_EQ(refClient(srv.addr, {"halfclose"}), "ok\n");
  }
  EXPECT_EQ(kx::testing::YamuxHalfClosesServed(), before + 1);
}

TEST(YamuxInterop, ResetReachesTheOtherSide) {
  // Ours resets, theirs sees it.
  OurServer srv;
  EXPECT_EQ(refClient(srv.addr, {"reset"}), "read connection reset\nok\n");
}

TEST(YamuxInterop, StreamBeyondTheirBacklogIsReset) {
  RefServer ref(false);
  auto s = dialClient(ref.addr);
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 257; ++i) streams.push_back(*s->Open());
  char b;
  auto r = streams[256]->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStreamReset())) << r.error().message();
  (void)streams[0]->SetReadDeadline(SteadyClock::now() + 50ms);
  auto first = streams[0]->Read(&b, 1);
  ASSERT_FALSE(first);
  EXPECT_TRUE(net::IsTimeout(first.error())) << "a stream within the backlog waits: " << first.error().message();
}

TEST(YamuxInterop, StreamBeyondOurBacklogIsReset) {
  OurServer srv(false);
  EXPECT_EQ(refClient(srv.addr, {"backlog", "257"}), "reset 256\nok\n");
}

TEST(YamuxInterop, SlowReaderNeverHasMoreThanTheWindowInFlight) {
  // Their sender, our slow reader.
  {
    RefServer ref;
    auto s = dialClient(ref.addr);
    auto st = *s->Open();
    const std::uint64_t size = 4ull << 20;
    auto h = YamuxHeader('F', size);
    ASSERT_TRUE(st->Write(h.data(), h.size()));
    size_t maxBuffered = 0;
    auto r = kx::testing::YamuxRecv(*st, size, st.get(), &maxBuffered);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_LE(maxBuffered, kInitialWindow);
  }
  // Our sender into their stalled reader: exactly one window goes out.
  {
    RefServer ref;
    auto s = dialClient(ref.addr);
    auto st = *s->Open();
    // Whole writes only (a failed one reports no count): the command byte
    // and sixteen 16 KiB pieces fill the window exactly.
    std::string first = "H" + std::string(16 * 1024 - 1, 'x');
    ASSERT_TRUE(st->Write(first.data(), first.size()));
    size_t total = first.size();
    std::string chunk(16 * 1024, 'x');
    for (;;) {
      (void)st->SetWriteDeadline(SteadyClock::now() + 300ms);
      auto w = st->Write(chunk.data(), chunk.size());
      if (!w) {
        EXPECT_TRUE(net::IsTimeout(w.error())) << w.error().message();
        break;
      }
      total += *w;
    }
    EXPECT_EQ(total, kInitialWindow);
  }
  // And the same with the roles swapped.
  OurServer srv;
  EXPECT_EQ(refClient(srv.addr, {"slowread", std::to_string(4 << 20)}), "ok\n");
  OurServer srv2;
  EXPECT_EQ(refClient(srv2.addr, {"stalled"}), "inflight 262144\nok\n");
}

TEST(YamuxInterop, PingsAreAnswered) {
  RefServer ref;
  auto s = dialClient(ref.addr);
  auto rtt = s->Ping();
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_GT(rtt->count(), 0);
  OurServer srv;
  EXPECT_EQ(refClient(srv.addr, {"ping"}), "pong true\nok\n");
}

TEST(YamuxSession, SilentPeerEndsTheSessionWithinTheWriteTimeout) {
  // A peer that takes the connection and never reads or answers.
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  std::shared_ptr<net::Conn> held;
  std::thread acc([&] { held = *ln->Accept(); });
  Timings t;
  t.keepAliveInterval = 50ms;
  t.connectionWriteTimeout = 200ms;
  // The keepalive clock starts with the session, so the time does too.
  auto start = SteadyClock::now();
  auto s = dialClient(ln->Addr(), t);
  acc.join();
  ASSERT_TRUE(s->WaitClosed(10s));
  auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 200ms);
  ASSERT_TRUE(s->Err());
  EXPECT_TRUE(strings::Contains(s->Err()->message(), "keepalive")) << s->Err()->message();
  // Every stream of an ended session fails.
  EXPECT_FALSE(s->Open());
}

TEST(YamuxSession, OwnPairLimits) {
  // Backlog, open time-out and close time-out between two of ours.
  auto [a, b] = net::Pipe();
  Timings t;
  t.acceptBacklog = 2;
  t.streamOpenTimeout = 100ms;
  t.streamCloseTimeout = 100ms;
  auto cli = Session::Client(a, t);
  auto srv = Session::Server(b, t);
  auto s1 = *cli->Open(), s2 = *cli->Open(), s3 = *cli->Open();
  char c;
  auto r3 = s3->Read(&c, 1);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(Is(r3.error(), ErrStreamReset())) << r3.error().message();
  // Unacknowledged streams are reset when the open time-out passes.
  auto r1 = s1->Read(&c, 1);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(Is(r1.error(), ErrStreamOpenTimeout())) << r1.error().message();
  // A closed stream whose peer never closes is reset on both ends. A pair
  // of its own: the first one's backlog still holds the timed-out streams.
  auto [e, g] = net::Pipe();
  auto cli2 = Session::Client(e, t);
  auto srv2 = Session::Server(g, t);
  auto s4 = *cli2->Open();
  auto in = *srv2->Accept();
  // Bounds so that a fault fails the test instead of hanging it.
  ASSERT_TRUE(in->SetDeadline(SteadyClock::now() + 30s));
  ASSERT_TRUE(s4->Write("z", 1));
  ASSERT_TRUE(s4->Close());
  ASSERT_TRUE(net::ReadFull(*in, &c, 1));
  auto r4 = in->Read(&c, 1);  // our FIN arrives: end of stream
  ASSERT_FALSE(r4);
  EXPECT_TRUE(Is(r4.error(), ErrEOF()));
  // The accepting side keeps its half open; the closer resets after 100 ms.
  std::string big(1024, 'q');
  Result<size_t> w;
  while ((w = in->Write(big.data(), big.size()))) {
  }
  EXPECT_TRUE(Is(w.error(), ErrStreamReset())) << w.error().message();
  EXPECT_EQ(cli2->NumStreams(), 0);
}

// A data header's length is held against the receive window before
// anything is allocated for it: one header of 4 GiB, with no payload
// after it, ends the session with a protocol error at once, whether
// its stream is open or not, and so does one byte past an open stream's
// window.
TEST(YamuxSession, DataLongerThanTheWindowEndsTheSessionBeforeItsPayload) {
  auto frame = [](std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
    std::string h(12, '\0');
    const std::uint32_t f[] = {flags, id, len};
    h[0] = 0;
    h[1] = static_cast<char>(type);
    h[2] = static_cast<char>(f[0] >> 8);
    h[3] = static_cast<char>(f[0]);
    for (int k = 0; k < 4; ++k) {
      h[4 + k] = static_cast<char>(f[1] >> (24 - 8 * k));
      h[8 + k] = static_cast<char>(f[2] >> (24 - 8 * k));
    }
    return h;
  };
  struct Case {
    const char* name;
    bool openStream;
    std::uint32_t length;
  } cases[] = {
      {"4 GiB on an open stream", true, 0xFFFFFFFFu},
      {"4 GiB on no stream", false, 0xFFFFFFFFu},
      {"one byte past an open stream's window", true, kInitialWindow + 1},
      {"one byte past any window on no stream", false, kInitialWindow + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, ours] = net::Pipe();
    Timings t;
    t.enableKeepAlive = false;
    auto srv = Session::Server(ours, t);
    std::string got;
    std::thread reader([&, raw = raw] {
      char buf[256];
      for (;;) {
        auto n = raw->Read(buf, sizeof buf);
        if (!n) return;
        got.append(buf, *n);
      }
    });
    std::string out;
    if (c.openStream) out += frame(1, 1 /*SYN*/, 1, 0);
    out += frame(0, 0, 1, c.length);
    ASSERT_TRUE(raw->Write(out.data(), out.size()));
    const bool ended = srv->WaitClosed(10s);
    (void)raw->Close();
    reader.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(srv->Err());
    EXPECT_TRUE(strings::Contains(srv->Err()->message(), "receive window exceeded")) << srv->Err()->message();
    // The peer is told why: GoAway with the protocol-error code.
    EXPECT_TRUE(strings::Contains(got, frame(3, 0, 0, 1))) << got.size();
  }
}

// Frames of every small size arrive as exactly their bytes: a payload
// that outgrows the string's inline room must not take its capacity.
TEST(YamuxSession, SmallFramesKeepTheirSize) {
  auto [a, b] = net::Pipe();
  auto cli = Session::Client(a);
  auto srv = Session::Server(b);
  auto out = *cli->Open();
  auto in = *srv->Accept();
  ASSERT_TRUE(in->SetDeadline(SteadyClock::now() + 30s));
  std::string sent;
  for (size_t n = 1; n <= 40; ++n) {
    std::string frame(n, static_cast<char>('a' + n % 26));
    ASSERT_TRUE(out->Write(frame.data(), frame.size()));
    sent += frame;
  }
  ASSERT_TRUE(out->Close());
  std::string got;
  char buf[7];  // reads that end inside frames
  for (;;) {
    auto r = in->Read(buf, sizeof buf);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().message();
      break;
    }
    // A stream that has lost count of its bytes reads nothing for ever.
    if (*r == 0 || got.size() > sent.size()) {
      ADD_FAILURE() << "read " << *r << " after " << got.size() << " bytes";
      break;
    }
    got.append(buf, *r);
  }
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace kx::yamux
