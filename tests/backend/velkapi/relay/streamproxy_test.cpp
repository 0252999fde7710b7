// The two-way stream proxy over real loopback TCP connections.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "backend/velkapi/relay/streamproxy.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/net/net.h"
#include "support/digest.h"
#include "support/env.h"

namespace kx::velkapi::relay {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<net::TCPConn> near, far;  // near: the proxy's end
};

Pair tcpPair() {
  auto ln = *net::ListenTCP("tcp", "127.0.0.1:0");
  auto far = *net::DialTCP(Context::Background(), "tcp", ln->Addr());
  auto near = *ln->AcceptTCP();
  (void)ln->Close();
  return {near, far};
}

// peerA <-> [a  proxy  b] <-> peerB
struct Rig {
  Pair pa = tcpPair(), pb = tcpPair();
  std::shared_ptr<net::TCPConn>& peerA = pa.far;
  std::shared_ptr<net::TCPConn>& peerB = pb.far;
  std::shared_ptr<RuntimeSession> rt = std::make_shared<RuntimeSession>();
  std::future<Status> result;
  SteadyClock::time_point started;
  void start() {
    started = SteadyClock::now();
    result = std::async(std::launch::async, [this] {
      return proxyTCPWithMetrics(Context::Background(), pa.near, pb.near, "join", rt, "outbound", "inbound");
    });
  }
  Status wait() { return result.get(); }
};

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log::SetCaptureSink(
        [](std::string_view l, void* self) {
          auto* c = static_cast<LogCapture*>(self);
          std::lock_guard lk(c->mu);
          c->lines.emplace_back(l);
        },
        this);
  }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

std::string readAll(net::Conn& c, std::optional<Error>* last = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) {
      if (last) *last = n.error();
      return out;
    }
    out.append(buf, *n);
  }
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Write events of the close report: (n, reason).
std::vector<std::pair<long, std::string>> writes(const std::vector<std::string>& lines, std::string_view dir) {
  std::vector<std::pair<long, std::string>> out;
  std::regex re(R"(ev write dir=([^ ]+ [^ ]+) n=(\d+) reason=(\w+))");
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re) && m[1].str() == dir) out.emplace_back(std::stol(m[2]), m[3]);
  }
  return out;
}

TEST(StreamProxySettings, ReadersAndDefaults) {
  kx::testing::EnvGuard env;
  struct Case {
    const char* var;
    const char* value;
    std::function<std::int64_t()> read;
    std::int64_t want;
  } cases[] = {
      {"KESTROVA_PROXY_QUEUE_KB", "", proxyQueueBytes, 262144},
      {"KESTROVA_PROXY_QUEUE_KB", "1", proxyQueueBytes, 1024},
      {"KESTROVA_PROXY_QUEUE_KB", "-3", proxyQueueBytes, 262144},
      {"KESTROVA_PROXY_EOF_GRACE_MS", "0", [] { return proxyEOFGrace().count(); }, 0},
      {"KESTROVA_PROXY_EOF_GRACE_MS", "-5", [] { return std::chrono::duration_cast<std::chrono::milliseconds>(proxyEOFGrace()).count(); }, 250},
      {"KESTROVA_PROXY_EOF_GRACE_MS", "soon", [] { return std::chrono::duration_cast<std::chrono::milliseconds>(proxyEOFGrace()).count(); }, 250},
      {"KESTROVA_PROXY_DUMP_FIRST_BYTES", "10000", [] { return std::int64_t{proxyDumpFirstBytesLimit()}; }, 4096},
      {"KESTROVA_PROXY_DUMP_FIRST_BYTES", "0", [] { return std::int64_t{proxyDumpFirstBytesLimit()}; }, 0},
      {"KESTROVA_PROXY_BATCH_KB", " 64 ", proxyBatchMaxBytes, 65536},
      {"KESTROVA_PROXY_WRITE_DEADLINE_MS", "", [] { return std::chrono::duration_cast<std::chrono::milliseconds>(proxyWriteDeadline()).count(); }, 15000},
      {"KESTROVA_PROXY_WRITER_STALL_MS", "x1", [] { return std::chrono::duration_cast<std::chrono::milliseconds>(proxyWriterStallTimeout()).count(); }, 60000},
      {"KESTROVA_PROXY_DEBUG", " False ", [] { return std::int64_t{proxyDebugEnabled()}; }, 0},
      {"KESTROVA_PROXY_DEBUG", "yes", [] { return std::int64_t{proxyDebugEnabled()}; }, 1},
  };
  for (const auto& c : cases) {
    env.Set(c.var, c.value);
    EXPECT_EQ(c.read(), c.want) << c.var << "=" << c.value;
    env.Unset(c.var);
  }
  // Raw mode wins over the pause and batch settings.
  env.Set("KESTROVA_PROXY_RAW", "1");
  env.Set("KESTROVA_PROXY_DISABLE_PAUSE", "0");
  env.Set("KESTROVA_PROXY_BATCH_KB", "64");
  EXPECT_TRUE(proxyDisablePauseEnabled());
  EXPECT_EQ(proxyBatchMaxBytes(), 0);

  // A one-KiB queue: one chunk's room, two slots, pause at 819 bytes.
  env.Unset("KESTROVA_PROXY_RAW");
  env.Set("KESTROVA_PROXY_QUEUE_KB", "1");
  detail::byteQueue q(proxyQueueBytes());
  EXPECT_EQ(q.capBytes(), 16384);
  EXPECT_EQ(q.slots(), 2u);
  detail::proxyDirStats st;
  detail::proxyEventRing ring;
  detail::pauseController pc(proxyQueueBytes(), &st, &ring, "d");
  EXPECT_EQ(pc.hiBytes, 819);
  EXPECT_EQ(pc.loBytes, 512);
  pc.update(818, 0ms);
  EXPECT_FALSE(pc.paused());
  pc.update(819, 0ms);
  EXPECT_TRUE(pc.paused());
  pc.update(513, 0ms);
  EXPECT_TRUE(pc.paused());
  pc.update(512, 0ms);
  EXPECT_FALSE(pc.paused());
  pc.update(0, 50ms);
  EXPECT_TRUE(pc.paused()) << "the target delay pauses";
  pc.update(0, 26ms);
  EXPECT_TRUE(pc.paused());
  pc.update(0, 25ms);
  EXPECT_FALSE(pc.paused());
  EXPECT_EQ(st.pauseCount.load(), 2);
  EXPECT_EQ(st.resumeCount.load(), 2);
}

TEST(StreamProxySettings, QueueKeepsOrderAndHandsOutWhatItHeldAfterClose) {
  detail::byteQueue q(16384);
  std::string c1 = "abc", c2(16384, 'x'), c3 = "def";
  EXPECT_TRUE(*q.tryPush(c1, SteadyClock::now()));
  EXPECT_FALSE(*q.tryPush(c2, SteadyClock::now())) << "over the byte cap";
  EXPECT_TRUE(*q.tryPush(c3, SteadyClock::now()));
  std::string c4 = "g";
  EXPECT_FALSE(*q.tryPush(c4, SteadyClock::now())) << "out of slots";
  std::string huge(16385, 'y');
  EXPECT_EQ(q.tryPush(huge, SteadyClock::now()).error().message(), "proxy internal: chunk 16385 exceeds queue cap 16384");
  q.close();
  EXPECT_EQ(q.tryPush(c4, SteadyClock::now()).error().message(), "proxy queue closed");
  detail::queueItem it;
  bool closed = false;
  ASSERT_TRUE(q.tryPop(it, closed));
  EXPECT_EQ(it.bytes, "abc");
  ASSERT_TRUE(q.tryPop(it, closed));
  EXPECT_EQ(it.bytes, "def");
  EXPECT_FALSE(q.tryPop(it, closed));
  EXPECT_TRUE(closed);
}

TEST(StreamProxy, EndOfStreamGrace) {
  struct Case {
    const char* value;
    Duration atLeast;
  } cases[] = {{"250", 250ms}, {"0", 0ms}, {"-5", 250ms}, {"text", 250ms}};
  for (const auto& c : cases) {
    kx::testing::EnvGuard env;
    env.Set("KESTROVA_PROXY_EOF_GRACE_MS", c.value);
    Rig r;
    r.start();
    ASSERT_TRUE(r.peerA->Write("hello", 5));
    ASSERT_TRUE(r.peerA->CloseWrite());
    std::optional<Error> endB;
    EXPECT_EQ(readAll(*r.peerB, &endB), "hello");
    EXPECT_TRUE(Is(*endB, ErrEOF())) << "the destination is half-closed: " << endB->message();
    auto st = r.wait();
    auto took = SteadyClock::now() - r.started;
    // After the grace the pair reports what the torn-down direction saw.
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrCanceled()) || Is(st.error(), net::ErrClosed()))
          << c.value << ": " << st.error().message();
    }
    EXPECT_GE(took, c.atLeast) << c.value;
    EXPECT_LT(took, c.atLeast + 5s) << c.value;
    std::optional<Error> endA;
    readAll(*r.peerA, &endA);
    EXPECT_TRUE(strings::Contains(endA->message(), "reset")) << c.value << ": " << endA->message();
  }
}

TEST(StreamProxy, BothDirectionsEndingCleanlyLeaveNoLogLine) {
  kx::testing::EnvGuard env;
  env.Unset("KESTROVA_PROXY_DEBUG");
  // Each direction ends when this test has read the other's bytes, at a
  // loaded machine's pace: the grace (tested above) must not cut it.
  env.Set("KESTROVA_PROXY_EOF_GRACE_MS", "600000");
  LogCapture logs;
  Rig r;
  const auto before = proxyConnCount();
  r.start();
  const std::string toB = pattern(3 << 20), toA = pattern(1 << 20);
  std::thread wa([&] {
    EXPECT_TRUE(r.peerA->Write(toB.data(), toB.size()));
    (void)r.peerA->CloseWrite();
  });
  std::thread wb([&] {
    EXPECT_TRUE(r.peerB->Write(toA.data(), toA.size()));
    (void)r.peerB->CloseWrite();
  });
  std::string atB = readAll(*r.peerB), atA = readAll(*r.peerA);
  wa.join();
  wb.join();
  EXPECT_TRUE(r.wait());
  EXPECT_EQ(kx::testing::Sha256Hex(atB), kx::testing::Sha256Hex(toB));
  EXPECT_EQ(kx::testing::Sha256Hex(atA), kx::testing::Sha256Hex(toA));
  EXPECT_EQ(proxyConnCount(), before + 1);
  auto snap = r.rt->Snapshot();
  EXPECT_EQ(snap.OutboundTotal, 3 << 20) << "a->b feeds the outbound counter";
  EXPECT_EQ(snap.InboundTotal, 1 << 20);
  EXPECT_TRUE(logs.get().empty()) << logs.get().front();
}

TEST(StreamProxy, BlockedDestination) {
  struct Case {
    const char* name;
    const char* writeDeadlineMs;
    const char* stallMs;
    std::string want;
  } cases[] = {
      {"write deadline", "200", "", "i/o timeout"},
      {"watchdog", "100000", "300", "proxy writer stalled"},
  };
  for (const auto& c : cases) {
    kx::testing::EnvGuard env;
    env.Set("KESTROVA_PROXY_WRITE_DEADLINE_MS", c.writeDeadlineMs);
    env.Set("KESTROVA_PROXY_WRITER_STALL_MS", c.stallMs);
    LogCapture logs;
    Rig r;
    ASSERT_TRUE(r.pb.near->SetWriteBuffer(4096));
    ASSERT_TRUE(r.peerB->SetReadBuffer(4096));
    r.start();
    // peerA's source ends; peerB reads nothing and b->a stays open.
    const std::string data = pattern(8 << 20);
    std::thread wa([&] {
      (void)r.peerA->Write(data.data(), data.size());
      (void)r.peerA->CloseWrite();
    });
    auto st = r.wait();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(strings::Contains(st.error().message(), c.want)) << c.name << ": " << st.error().message();
    EXPECT_LT(SteadyClock::now() - r.started, 30s);
    std::optional<Error> endB;
    readAll(*r.peerB, &endB);
    EXPECT_TRUE(strings::Contains(endB->message(), "reset")) << c.name << ": " << endB->message();
    wa.join();
    auto lines = logs.get();
    ASSERT_FALSE(lines.empty()) << "an error writes the close report";
    EXPECT_TRUE(strings::Contains(lines[0], "close join err1=")) << lines[0];
  }
}

TEST(StreamProxy, PausedReaderEndsWithTheWritersError) {
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_PROXY_QUEUE_KB", "1");
  env.Set("KESTROVA_PROXY_WRITE_DEADLINE_MS", "200");
  env.Set("KESTROVA_PROXY_DEBUG", "1");
  LogCapture logs;
  Rig r;
  ASSERT_TRUE(r.pb.near->SetWriteBuffer(4096));
  ASSERT_TRUE(r.peerB->SetReadBuffer(4096));
  r.start();
  // peerA keeps its side open and keeps sending: the reader pauses on the
  // full one-KiB queue while the writer's write times out.
  std::atomic<bool> stop{false};
  std::thread wa([&] {
    std::string chunk(4096, 'p');
    while (!stop && r.peerA->Write(chunk.data(), chunk.size())) {
    }
  });
  auto st = r.wait();
  stop = true;
  (void)r.peerA->Close();
  wa.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(net::IsTimeout(st.error())) << st.error().message();
  bool paused = false;
  for (const auto& l : logs.get()) paused |= strings::Contains(l, "ev pause dir=join a->b");
  EXPECT_TRUE(paused);
}

TEST(StreamProxy, BytesBehindAFullQueueStillArrive) {
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_PROXY_QUEUE_KB", "1");
  // The destination drains slowly; the other direction ends only once it
  // has read everything, so the grace must not cut the tail.
  env.Set("KESTROVA_PROXY_EOF_GRACE_MS", "600000");
  Rig r;
  ASSERT_TRUE(r.pb.near->SetWriteBuffer(4096));
  ASSERT_TRUE(r.peerB->SetReadBuffer(4096));
  r.start();
  const std::string data = pattern(128 << 10);
  auto sent = std::async(std::launch::async, [&] {
    auto w = r.peerA->Write(data.data(), data.size());
    (void)r.peerA->CloseWrite();
    return w.has_value();
  });
  std::string got = readAll(*r.peerB);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  (void)r.peerB->CloseWrite();
  EXPECT_TRUE(r.wait());
}

TEST(StreamProxy, BatchingAndRawMode) {
  struct Case {
    const char* name;
    const char* batchKB;
    const char* raw;
  } cases[] = {{"batch 64", "64", "0"}, {"raw", "64", "1"}};
  for (const auto& c : cases) {
    kx::testing::EnvGuard env;
    env.Set("KESTROVA_PROXY_BATCH_KB", c.batchKB);
    env.Set("KESTROVA_PROXY_RAW", c.raw);
    env.Set("KESTROVA_PROXY_DEBUG", "1");
    // The other direction ends only once this test has read the burst and
    // closed; on a loaded machine that can take longer than the grace.
    env.Set("KESTROVA_PROXY_EOF_GRACE_MS", "600000");
    LogCapture logs;
    Rig r;
    r.start();
    // A trickle, then a burst.
    std::string all;
    for (int i = 0; i < 20; ++i) {
      std::string m(100, static_cast<char>('a' + i));
      ASSERT_TRUE(r.peerA->Write(m.data(), m.size()));
      all += m;
      std::this_thread::sleep_for(5ms);  // pacing of the trickle, not a wait for an event
    }
    const std::string burst = pattern(2 << 20);
    all += burst;
    std::thread wa([&] {
      EXPECT_TRUE(r.peerA->Write(burst.data(), burst.size()));
      (void)r.peerA->CloseWrite();
    });
    std::string got = readAll(*r.peerB);
    wa.join();
    (void)r.peerB->CloseWrite();
    EXPECT_TRUE(r.wait());
    EXPECT_TRUE(got == all) << c.name;
    auto ws = writes(logs.get(), "join a->b");
    ASSERT_FALSE(ws.empty()) << c.name;
    long total = 0, biggest = 0;
    for (auto& [n, reason] : ws) {
      total += n;
      biggest = std::max(biggest, n);
      if (std::string(c.raw) == "1") {
        EXPECT_EQ(reason, "single") << c.name;
      } else {
        EXPECT_TRUE(reason == "timer" || reason == "drain") << reason;
      }
      EXPECT_LE(n, 65536) << c.name;
    }
    // The ring keeps the last 400 events only; what it shows is consistent.
    EXPECT_LE(total, static_cast<long>(all.size()));
    if (std::string(c.raw) == "1") {
      EXPECT_LE(biggest, 16384) << "raw writes are single reads";
    } else {
      EXPECT_GT(biggest, 16384) << "a burst is merged into larger writes";
    }
  }
}

}  // namespace
}  // namespace kx::velkapi::relay
