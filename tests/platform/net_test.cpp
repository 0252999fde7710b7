#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core/context.h"
#include "platform/net/net.h"

namespace kx::net {
namespace {

using namespace std::chrono_literals;

SteadyClock::time_point In(Duration d) { return SteadyClock::now() + d; }

// Runs fn at scope exit. Declared after a std::async future, it unblocks
// the task when an assertion fails, instead of hanging in the future's
// destructor.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};

std::string Str(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Reads until EOF (or an error, which fails the test).
std::string ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().message();
      EXPECT_EQ(n.error().message(), "EOF");
      return out;
    }
    out.append(buf, *n);
  }
}

// A connected pair over one transport. For TCP, `a` is the dialing side.
struct ConnPair {
  std::shared_ptr<Conn> a, b;
  const Error* closedErr;  // what a call on a closed end fails with
};

ConnPair TcpPair() {
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto a = Dial(Context::Background(), "tcp", (*l)->Addr());
  EXPECT_TRUE(a) << a.error().message();
  auto b = accepted.get();
  EXPECT_TRUE(b) << b.error().message();
  (void)(*l)->Close();
  return {*a, *b, &ErrClosed()};
}

ConnPair PipePair() {
  auto [a, b] = Pipe();
  return {a, b, &ErrClosedPipe()};
}

struct Transport {
  const char* name;
  ConnPair (*make)();
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class NetConnTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    p_ = GetParam().make();
    // A safety net: a broken wake-up fails the test instead of hanging it.
    ASSERT_TRUE(p_.a->SetDeadline(In(10s)));
    ASSERT_TRUE(p_.b->SetDeadline(In(10s)));
  }
  void TearDown() override {
    (void)p_.a->Close();
    (void)p_.b->Close();
  }
  ConnPair p_;
};

TEST_P(NetConnTest, ReadTimesOutAndStaysUsableOnceDeadlineMoves) {
  ASSERT_TRUE(p_.a->SetReadDeadline(In(60ms)));
  char buf[16];
  auto start = SteadyClock::now();
  auto r = p_.a->Read(buf, sizeof buf);
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout()));
  EXPECT_TRUE(IsTimeout(r.error()));
  const std::string& text = r.error().message();
  EXPECT_TRUE(text.ends_with(": i/o timeout")) << text;
  if (std::string(GetParam().name) == "tcp")
    EXPECT_EQ(text, "read tcp " + p_.a->LocalAddr() + "->" + p_.a->RemoteAddr() + ": i/o timeout");
  else
    EXPECT_EQ(text, "read pipe: i/o timeout");
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);

  // A passed deadline keeps failing at once, even with data waiting...
  auto w = std::async(std::launch::async, [&] { return p_.b->Write("hello", 5); });
  Finally unblock{[&] { (void)p_.b->Close(); }};
  EXPECT_FALSE(p_.a->Read(buf, sizeof buf));
  // ...until it is moved: then the same connection reads normally.
  ASSERT_TRUE(p_.a->SetReadDeadline(In(10s)));
  std::string got;
  while (got.size() < 5) {
    auto n = p_.a->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    got += Str(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(w.get());
}

TEST_P(NetConnTest, DeadlineMovedIntoThePastWakesBlockedRead) {
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return p_.a->Read(buf, sizeof buf);
  });
  Finally unblock{[&] { (void)p_.a->Close(); }};
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  auto start = SteadyClock::now();
  ASSERT_TRUE(p_.a->SetReadDeadline(SteadyClock::now() - 1s));
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_LT(SteadyClock::now() - start, 1s);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().message();
}

TEST_P(NetConnTest, CloseUnblocksReadInAnotherThread) {
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return p_.a->Read(buf, sizeof buf);
  });
  Finally unblock{[&] { (void)p_.a->Close(); }};
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  auto start = SteadyClock::now();
  ASSERT_TRUE(p_.a->Close());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), *p_.closedErr)) << r.error().message();

  // Everything after Close fails the same way; the peer sees the end.
  char buf[8];
  auto again = p_.a->Read(buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), *p_.closedErr));
  auto w = p_.a->Write("x", 1);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), *p_.closedErr));
  EXPECT_EQ(ReadAll(*p_.b), "");
}

TEST_P(NetConnTest, CloseWriteGivesPeerEofWhilePeerCanStillAnswer) {
  auto sender = std::async(std::launch::async, [&] {
    EXPECT_TRUE(p_.a->Write("ping", 4));
    EXPECT_TRUE(p_.a->CloseWrite());
    return ReadAll(*p_.a);
  });
  EXPECT_EQ(ReadAll(*p_.b), "ping");
  ASSERT_TRUE(p_.b->Write("pong", 4));
  ASSERT_TRUE(p_.b->Close());
  EXPECT_EQ(sender.get(), "pong");
}

TEST_P(NetConnTest, WriteDeadlineBoundsABlockedWrite) {
  // Nobody reads b: a pipe blocks at once, TCP once the buffers fill.
  ASSERT_TRUE(p_.a->SetWriteDeadline(In(100ms)));
  std::string chunk(1 << 20, 'x');
  Result<size_t> w;
  auto start = SteadyClock::now();
  for (int i = 0; i < 256 && (w = p_.a->Write(chunk.data(), chunk.size())); ++i) {
  }
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrTimeout())) << w.error().message();
  EXPECT_TRUE(w.error().message().starts_with("write ")) << w.error().message();
  EXPECT_LT(SteadyClock::now() - start, 5s);
}

INSTANTIATE_TEST_SUITE_P(Transports, NetConnTest,
                         ::testing::Values(Transport{"tcp", TcpPair}, Transport{"pipe", PipePair}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetTcp, AddressesAndCopyEchoLargeStream) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE((*l)->Addr().starts_with("127.0.0.1:"));
  EXPECT_NE((*l)->Addr(), "127.0.0.1:0");
  std::promise<Result<std::int64_t>> echoed;
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c) return echoed.set_value(Fail(c.error()));
    auto n = Copy(**c, **c);
    (void)(*c)->CloseWrite();
    echoed.set_value(n);
  });
  auto c = Dial(Context::Background(), "tcp", (*l)->Addr());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  auto writer = std::async(std::launch::async, [&] {
    EXPECT_TRUE((*c)->Write(payload.data(), payload.size()));
    EXPECT_TRUE((*c)->CloseWrite());
  });
  std::string back = ReadAll(**c);
  writer.get();
  server.join();
  auto n = echoed.get_future().get();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<std::int64_t>(payload.size()));
  EXPECT_TRUE(back == payload);
}

TEST(NetTcp, ConcurrentWritesStayWhole) {
  auto [a, b, closed] = TcpPair();
  // Small buffers force partial sends, where unguarded writers would mix.
  ASSERT_TRUE(std::dynamic_pointer_cast<TCPConn>(a)->SetWriteBuffer(8 * 1024));
  constexpr size_t kBlock = 128 * 1024;
  std::vector<std::thread> writers;
  for (char tag : {'a', 'b', 'c'}) {
    writers.emplace_back([&, tag] {
      std::string block(kBlock, tag);
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(a->Write(block.data(), block.size()));
    });
  }
  auto all = std::async(std::launch::async, [&] { return ReadAll(*b); });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(a->CloseWrite());
  std::string got = all.get();
  ASSERT_EQ(got.size(), 6 * kBlock);
  // Every block-aligned stretch must be one writer's block, unbroken.
  for (size_t i = 0; i < got.size(); i += kBlock) {
    auto end = got.find_first_not_of(got[i], i);
    EXPECT_TRUE(end == std::string::npos || end >= i + kBlock) << "block at " << i << " was interleaved";
  }
}

TEST(NetTcp, CloseUnblocksAccept) {
  auto l = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->SetDeadline(In(10s)));  // safety net against a hang
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  Finally unblock{[&] { (void)(*l)->Close(); }};
  EXPECT_EQ(acc.wait_for(50ms), std::future_status::timeout);
  auto start = SteadyClock::now();
  ASSERT_TRUE((*l)->Close());
  ASSERT_EQ(acc.wait_for(2s), std::future_status::ready);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  auto r = acc.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed()));
  EXPECT_EQ(r.error().message(), "accept tcp " + (*l)->Addr() + ": use of closed network connection");
  EXPECT_FALSE((*l)->Close());
}

TEST(NetTcp, AcceptDeadline) {
  auto l = ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->SetDeadline(In(30ms)));
  auto r = (*l)->Accept();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accept tcp " + (*l)->Addr() + ": i/o timeout");
  // Still listening once the deadline is lifted.
  ASSERT_TRUE((*l)->SetDeadline(std::nullopt));
  auto c = Dial(Context::Background(), "tcp", (*l)->Addr());
  ASSERT_TRUE(c);
  EXPECT_TRUE((*l)->Accept());
}

TEST(NetTcp, DialRefusedReadsLikeGo) {
  std::string addr;
  {
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  auto c = Dial(Context::Background(), "tcp", addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(SysErrno(c.error()), ECONNREFUSED);
  auto* op = As<OpError>(c.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "dial");
  EXPECT_EQ(op->addr, addr);
}

TEST(NetTcp, DialAndListenArgumentErrors) {
  struct Case {
    std::string network, address, text;
  } cases[] = {
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"tcpx", "127.0.0.1:1", "dial tcpx: unknown network tcpx"},
      {"tcp6", "127.0.0.1:1", "dial tcp6: address 127.0.0.1: no suitable address found"},
  };
  for (auto& c : cases) {
    auto r = Dial(Context::Background(), c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.text);
  }
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto again = Listen("tcp", (*l)->Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "listen tcp " + (*l)->Addr() + ": bind: address already in use");
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a dial to it hangs until something stops it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Fill the queue; these connections are never accepted.
    for (int i = 0; i < 4; ++i) {
      auto c = Dial(Context::Background(), "tcp", addr_);
      if (!c) break;
      fillers_.push_back(*c);
      auto probe = WithTimeout(Context::Background(), 200ms);
      if (!Dial(probe.first, "tcp", addr_)) break;  // queue full: dials hang now
    }
  }
  ~SilentListener() { ::close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
  std::vector<std::shared_ptr<Conn>> fillers_;
};

TEST(NetTcp, DialStopsWhenContextEnds) {
  SilentListener silent;
  struct Case {
    const char* name;
    bool cancel;  // cancel by hand, else a deadline
    const Error* cause;
    std::string tail;
  } cases[] = {
      {"cancel", true, &ErrCanceled(), "operation was canceled"},
      {"deadline", false, &ErrDeadlineExceeded(), "i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cancel case runs under a far deadline too, so a cancellation
    // that is not honoured fails instead of waiting for the kernel.
    auto [ctx, cancel] = c.cancel ? WithCancel(WithTimeout(Context::Background(), 3s).first)
                                  : WithTimeout(Context::Background(), 80ms);
    std::jthread canceller;
    if (c.cancel) canceller = std::jthread([cancel = cancel] {
      std::this_thread::sleep_for(80ms);
      cancel();
    });
    auto start = SteadyClock::now();
    auto r = Dial(ctx, "tcp", silent.addr());
    auto took = SteadyClock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dial tcp " + silent.addr() + ": " + c.tail);
    EXPECT_TRUE(Is(r.error(), *c.cause));
    EXPECT_EQ(IsTimeout(r.error()), !c.cancel);
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 900ms);  // well before the SYN retry would matter
  }
  // An already ended context never dials.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = Dial(done, "tcp", silent.addr());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(NetLookup, LiteralsAndContext) {
  auto lit = LookupHost(Context::Background(), "::1");
  ASSERT_TRUE(lit);
  EXPECT_EQ(*lit, std::vector<std::string>{"::1"});
  auto local = LookupHost(Context::Background(), "localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = LookupHost(ctx, "example.invalid");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup example.invalid: operation was canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(NetHostPort, SplitAndJoinLikeGo) {
  struct Case {
    std::string host, port, joined;
  } ok[] = {
      {"www.example.com", "80", "www.example.com:80"},
      {"127.0.0.1", "1234", "127.0.0.1:1234"},
      {"::1", "80", "[::1]:80"},
      {"fe80::1%lo0", "80", "[fe80::1%lo0]:80"},
      {"", "0", ":0"},
      {"example.com", "https%foo", "example.com:https%foo"},
      {"127.0.0.1", "", "127.0.0.1:"},
  };
  for (auto& c : ok) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    auto s = SplitHostPort(c.joined);
    ASSERT_TRUE(s) << c.joined << ": " << s.error().message();
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
  }
  auto bracketedName = SplitHostPort("[localhost%lo0]:80");
  ASSERT_TRUE(bracketedName);
  EXPECT_EQ(bracketedName->host, "localhost%lo0");

  struct Bad {
    std::string in, why;
  } bad[] = {
      {"www.example.com", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"::1", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
      {"[::1:80", "missing ']' in address"},
  };
  for (auto& c : bad) {
    auto s = SplitHostPort(c.in);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().message(), "address " + c.in + ": " + c.why);
  }
}

TEST(NetUdp, RoundTripWithDeadline) {
  auto a = ListenUDP("127.0.0.1:0");
  auto b = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*b)->SetReadDeadline(In(2s)));
  ASSERT_TRUE((*a)->WriteTo("hello", 5, (*b)->LocalAddr()));
  char buf[64];
  auto got = (*b)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Str(buf, got->n), "hello");
  EXPECT_EQ(got->addr, (*a)->LocalAddr());
  ASSERT_TRUE((*b)->WriteTo("reply!", 6, got->addr));
  auto back = (*a)->ReadFrom(buf, 3);  // a short buffer keeps the first bytes
  ASSERT_TRUE(back);
  EXPECT_EQ(Str(buf, back->n), "rep");

  // Nothing more is coming: the deadline ends the wait with Go's text.
  ASSERT_TRUE((*a)->SetReadDeadline(In(50ms)));
  auto none = (*a)->ReadFrom(buf, sizeof buf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read udp " + (*a)->LocalAddr() + ": i/o timeout");
  EXPECT_TRUE(Is(none.error(), ErrTimeout()));
  // And the socket still works afterwards.
  ASSERT_TRUE((*a)->SetReadDeadline(In(2s)));
  ASSERT_TRUE((*b)->WriteTo("again", 5, (*a)->LocalAddr()));
  auto again = (*a)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(Str(buf, again->n), "again");

  auto badAddr = (*a)->WriteTo("x", 1, "no-port");
  ASSERT_FALSE(badAddr);
  EXPECT_EQ(badAddr.error().message(), "write udp " + (*a)->LocalAddr() + "->no-port: address no-port: missing port in address");
}

TEST(NetUdp, ConnectedSocketAndCloseWakesReader) {
  auto server = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server);
  auto c = Dial(Context::Background(), "udp", (*server)->LocalAddr());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), (*server)->LocalAddr());
  ASSERT_TRUE((*c)->Write("ping", 4));
  char buf[16];
  ASSERT_TRUE((*server)->SetReadDeadline(In(2s)));
  auto got = (*server)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addr, (*c)->LocalAddr());
  ASSERT_TRUE((*server)->WriteTo("pong", 4, got->addr));
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Str(buf, *n), "pong");

  auto reader = std::async(std::launch::async, [&] { return (*server)->ReadFrom(buf, sizeof buf); });
  Finally unblock{[&] { (void)(*server)->Close(); }};
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE((*server)->Close());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed()));
}

TEST(NetPipe, WriteReturnsOnlyOnceEveryByteWasRead) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(b->SetReadDeadline(In(5s)));
  std::atomic<bool> written{false};
  auto w = std::async(std::launch::async, [&, a = a] {
    auto r = a->Write("0123456789", 10);
    written = true;
    return r;
  });
  Finally unblock{[&] { (void)b->Close(); }};
  char buf[4];
  auto n = b->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Str(buf, *n), "0123");
  EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout);
  EXPECT_FALSE(written);
  std::string rest;
  while (rest.size() < 6) {
    auto m = b->Read(buf, sizeof buf);
    ASSERT_TRUE(m);
    rest += Str(buf, *m);
  }
  EXPECT_EQ(rest, "456789");
  auto r = w.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 10u);
  EXPECT_EQ(a->LocalAddr(), "pipe");
}

TEST(NetPipe, ClosedEndsReadLikeGo) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(a->Close());
  char buf[4];
  struct Case {
    const char* what;
    Result<size_t> r;
    const Error* want;
  } cases[] = {
      {"peer reads", b->Read(buf, sizeof buf), &ErrEOF()},
      {"peer writes", b->Write("x", 1), &ErrClosedPipe()},
      {"closed end reads", a->Read(buf, sizeof buf), &ErrClosedPipe()},
      {"closed end writes", a->Write("x", 1), &ErrClosedPipe()},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.what;
    EXPECT_TRUE(Is(c.r.error(), *c.want)) << c.what << ": " << c.r.error().message();
    EXPECT_EQ(c.r.error().message(), c.want->message()) << c.what;
  }
  EXPECT_EQ(ErrClosedPipe().message(), "io: read/write on closed pipe");
  auto dl = b->SetDeadline(In(1s));
  ASSERT_FALSE(dl);
  EXPECT_TRUE(Is(dl.error(), ErrClosedPipe()));
}

TEST(NetPipe, CloseDuringBlockedWriteFailsTheWriter) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] { return a->Write("data", 4); });
  Finally unblock{[&] { (void)b->Close(); }};
  EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(b->Close());
  ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosedPipe()));
}

TEST(NetPipe, DroppedEndReadsAsClosed) {
  auto [a, b] = Pipe();
  a.reset();
  char buf[4];
  auto r = b->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
}

TEST(NetIo, ReadFullReportsShortStreams) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] {
    EXPECT_TRUE(a->Write("abc", 3));
    EXPECT_TRUE(a->CloseWrite());
  });
  char buf[8];
  ASSERT_TRUE(ReadFull(*b, buf, 2));
  EXPECT_EQ(Str(buf, 2), "ab");
  auto s = ReadFull(*b, buf, 4);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUnexpectedEOF()));
  auto e = ReadFull(*b, buf, 1);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrEOF()));
  w.get();
}

}  // namespace
}  // namespace kx::net
