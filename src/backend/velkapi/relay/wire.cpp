#include "backend/velkapi/relay/wire.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>

#include "core/goformat.h"
#include "core/strings.h"
#include "platform/net/addr.h"
#include "platform/net/tcp.h"

namespace kx::velkapi::relay {

namespace {

using namespace std::chrono_literals;

constexpr int kKeepAliveSec = 15;
constexpr size_t kReplyBuf = 1024;
// The relay's reply is "OK" or a short "ERR" line; a relay that sends more
// without a line feed is not read further.
constexpr size_t kMaxReplyLine = 4096;  // line feed included

Status writeHello(net::Conn& c, const std::string& line, const WireTimings& t) {
  (void)c.SetWriteDeadline(SteadyClock::now() + t.hello);
  auto w = c.Write(line.data(), line.size());
  if (!w) return Fail(w.error());
  return Ok();
}

}  // namespace

Result<std::shared_ptr<net::Conn>> dialRelay(const Context& ctx, std::string_view ip, int port,
                                             const WireTimings& t) {
  ScopedContext dctx(ctx, t.connect);
  auto c = KX_TRY(net::Dial(dctx, "tcp", relayAddress(ip, port)));
  setTCPOptions(*c);
  return c;
}

std::string relayAddress(std::string_view ip, int port) { return net::JoinHostPort(ip, std::to_string(port)); }

Result<std::shared_ptr<yamux::Session>> openHostLink(const Context& ctx, std::string_view ip, int port,
                                                     std::string_view secret, int localPort,
                                                     const WireTimings& t) {
  auto c = KX_TRY(dialRelay(ctx, ip, port, t));
  auto fail = [&](Error e) -> Result<std::shared_ptr<yamux::Session>> {
    (void)c->Close();
    return Fail(std::move(e));
  };
  auto hello = json::Marshal(createHello{strings::TrimSpace(secret), localPort}) + "\n";
  if (auto st = writeHello(*c, hello, t); !st) return fail(st.error());
  (void)c->SetReadDeadline(SteadyClock::now() + t.hello);
  // One line, read in 1 KiB pieces; what follows it is the start of the
  // yamux data.
  std::string got;
  size_t nl;
  while ((nl = got.find('\n')) == std::string::npos && got.size() < kMaxReplyLine) {
    char buf[kReplyBuf];
    auto n = c->Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    got.append(buf, *n);
  }
  if (nl == std::string::npos || nl >= kMaxReplyLine)
    return fail(Errorf("relay response line exceeds %d bytes", kMaxReplyLine));
  const std::string line = strings::TrimSpace(std::string_view(got).substr(0, nl + 1));
  if (line != "OK") {
    if (line.starts_with("ERR")) return fail(Errorf("relay error: %s", line));
    return fail(Errorf("unexpected relay response: %q", line));
  }
  (void)c->SetDeadline(std::nullopt);
  return yamux::Session::Client(c, t.mux, got.substr(nl + 1));
}

Status writeJoinHello(net::Conn& c, std::string_view secret, const WireTimings& t) {
  auto st = writeHello(c, json::Marshal(joinHello{std::string(secret)}) + "\n", t);
  if (st) (void)c.SetWriteDeadline(std::nullopt);
  return st;
}

Result<std::shared_ptr<net::Conn>> openJoinLink(const Context& ctx, std::string_view ip, int port,
                                                std::string_view secret, const WireTimings& t,
                                                std::string_view first) {
  auto c = KX_TRY(dialRelay(ctx, ip, port, t));
  auto hello = json::Marshal(joinHello{std::string(secret)}) + "\n";
  auto st = writeHello(*c, hello, t);
  if (st && !first.empty()) {
    if (auto w = c->Write(first.data(), first.size()); !w) st = Fail(w.error());
  }
  if (!st) {
    (void)c->Close();
    return Fail(st.error());
  }
  (void)c->SetWriteDeadline(std::nullopt);
  return c;
}

int tcpBufKBFromEnv(const char* name, int def) {
  const char* v = std::getenv(name);
  auto s = strings::TrimSpace(v ? v : "");
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 0) return def;
  return n;
}

void setTCPOptions(net::Conn& c) {
  auto* t = dynamic_cast<net::TCPConn*>(&c);
  if (!t) return;
  (void)t->SetNoDelay(true);
  (void)t->Control([](int fd) {
    int on = 1, period = kKeepAliveSec;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  });
  if (int kb = tcpBufKBFromEnv("KESTROVA_TCP_RCVBUF_KB", 128); kb > 0) (void)t->SetReadBuffer(kb * 1024);
  if (int kb = tcpBufKBFromEnv("KESTROVA_TCP_SNDBUF_KB", 128); kb > 0) (void)t->SetWriteBuffer(kb * 1024);
}

bool isLocalTCPPortOpen(const Context& ctx, int port) {
  if (port < 1 || port > 65535) return false;
  ScopedContext dctx(ctx, 250ms);
  auto c = net::Dial(dctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

}  // namespace kx::velkapi::relay
