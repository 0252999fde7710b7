// The host's direct listener and the address it announces, the ready
// frames that open a session stream, and the runner that tries the
// transports in turn.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "backend/server/filesync/log.h"
#include "backend/server/filesync/service.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/net/addr.h"
#include "platform/net/iface.h"
#include "platform/net/udp.h"

namespace kx::server::filesync {

namespace fr = velkapi::filerelay;
using strings::ToLower;
using strings::TrimSpace;

namespace {

std::mutex probeMu;
std::function<std::string()>& probeSlot() {
  static std::function<std::string()> p;
  return p;
}

std::optional<in_addr> ipv4Of(std::string_view text) {
  in_addr a{};
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &a) == 1) return a;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a, &a6.s6_addr[12], 4);
    return a;
  }
  return std::nullopt;
}

std::string dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

bool isPrivate(in_addr a) {
  const auto b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

// The interface list carries no flags: a name the system knows is asked
// directly, and one it does not know (an injected list) counts as up.
bool interfaceUsable(const std::string& name) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return true;
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return true;
  return (req.ifr_flags & IFF_UP) && !(req.ifr_flags & IFF_LOOPBACK);
}

}  // namespace

bool isVirtualInterfaceName(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  if (n.empty()) return false;
  for (const char* v : {"docker", "vethernet", "wsl", "hyper-v", "virtualbox", "vmware", "loopback", "br-", "vbox"})
    if (n.find(v) != std::string::npos) return true;
  return false;
}

std::string firstPrivateIPv4() {
  auto addrs = net::InterfaceAddrs();
  if (!addrs) return "";
  for (const auto& a : *addrs) {
    if (isVirtualInterfaceName(a.name) || !interfaceUsable(a.name)) continue;
    auto v4 = ipv4Of(a.ip);
    if (!v4) continue;
    if (reinterpret_cast<const unsigned char*>(&v4->s_addr)[0] == 127) continue;  // loopback
    if (isPrivate(*v4)) return dotted(*v4);
  }
  return "";
}

bool isUsableOutboundIPv4(std::string_view ip) {
  auto a = ipv4Of(TrimSpace(ip));
  if (!a) return false;
  const auto b = reinterpret_cast<const unsigned char*>(&a->s_addr);
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (a->s_addr == 0) return false;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  return true;
}

std::string outboundIPv4() {
  {
    std::lock_guard lk(probeMu);
    if (probeSlot()) return probeSlot()();
  }
  ScopedContext limit(Context::Background(), std::chrono::milliseconds(500));
  // Any address behind the default route serves: connecting sends nothing.
  auto c = net::DialUDP(limit, "udp4", "1.1.1.1:80");
  if (!c) return "";
  std::string local = (*c)->LocalAddr();
  (void)(*c)->Close();
  auto hp = net::SplitHostPort(local);
  if (!hp) return "";
  auto v4 = ipv4Of(hp->host);
  if (!v4) return "";
  const std::string ip = dotted(*v4);
  return isUsableOutboundIPv4(ip) ? ip : "";
}

void setOutboundIPv4Probe(std::function<std::string()> probe) {
  std::lock_guard lk(probeMu);
  probeSlot() = std::move(probe);
}

std::string detectDirectHostIP() {
  if (std::string ip = firstPrivateIPv4(); !ip.empty()) {
    syncLogf("direct host ip selected from private interface: ip=%q", ip);
    return ip;
  }
  if (std::string ip = outboundIPv4(); !ip.empty()) {
    syncLogf("direct host ip selected from outbound route: ip=%q", ip);
    return ip;
  }
  syncLogf("direct host ip detection failed");
  return "";
}

Result<std::pair<directFilesListener, velkapi::sessions::DirectEndpoint>> startDirectFilesListener() {
  auto ln = KX_TRY(net::Listen("tcp4", "0.0.0.0:0"));
  auto hp = net::SplitHostPort(ln->Addr());
  const int port = hp ? std::atoi(hp->port.c_str()) : 0;
  if (port <= 0) {
    (void)ln->Close();
    return Fail(Error("direct listener port is empty"));
  }
  const std::string ip = detectDirectHostIP();
  if (ip.empty()) {
    (void)ln->Close();
    return Fail(Error("direct host ip is empty"));
  }
  velkapi::sessions::DirectEndpoint ep;
  ep.ip = ip;
  ep.port = port;
  return std::pair{directFilesListener{ln}, ep};
}

Result<std::shared_ptr<net::Conn>> Accept(directFilesListener* l, const Context& ctx) {
  if (!l || !l->ln) return Fail(Error("nil listener"));
  struct acceptResult {
    Result<std::shared_ptr<net::Conn>> r = Fail(Error("no accept"));
  };
  auto box = std::make_shared<Mailbox<acceptResult>>();
  std::thread th([ln = l->ln, box] { box->TryPut({ln->Accept()}); });
  auto got = box->Take(ctx, std::chrono::hours(24 * 365));
  if (got) {
    th.join();
    return std::move(got->r);
  }
  (void)l->ln->Close();
  th.join();
  auto late = box->Take(Context::Background(), Duration::zero());
  if (late && late->r) {
    (void)(*late->r)->Close();
    return Fail(ctx.Err().value_or(ErrCanceled()));
  }
  if (late && !late->r) return Fail(late->r.error());
  return Fail(ctx.Err().value_or(ErrCanceled()));
}

// ------------------------------------------------------------ ready frames

Status writeTransportReadyFrames(net::Conn* c, std::string_view sessionID, std::int64_t totalBytes,
                                 const ReadyTimings& t) {
  fr::ControlFrame hs{"handshake", "accepted", TrimSpace(sessionID), totalBytes, 0, "", ""};
  fr::ControlFrame ready{"ready", "ready", TrimSpace(sessionID), totalBytes, 0, "", ""};
  KX_CHECK(writeLocalJSONLine(c, hs, t.write));
  return writeLocalJSONLine(c, ready, t.write);
}

Status readTransportReadyFrames(net::Conn* c, fr::BufferedReader* r, std::string_view sessionID,
                                const ReadyTimings& t) {
  const std::string want = TrimSpace(sessionID);
  auto channelOK = [&](const fr::ControlFrame& f) {
    const std::string got = TrimSpace(f.channel_id);
    return got.empty() || want.empty() || got == want;
  };
  fr::ControlFrame hs;
  KX_CHECK(readLocalJSONLine(c, r, t.read, hs));
  if (TrimSpace(hs.type) != "handshake" || TrimSpace(hs.status) != "accepted")
    return Fail(Error("unexpected handshake frame"));
  if (!channelOK(hs)) return Fail(Error("unexpected handshake channel id"));
  fr::ControlFrame ready;
  KX_CHECK(readLocalJSONLine(c, r, t.read, ready));
  if (TrimSpace(ready.type) != "ready" || TrimSpace(ready.status) != "ready")
    return Fail(Error("unexpected ready frame"));
  if (!channelOK(ready)) return Fail(Error("unexpected ready channel id"));
  return Ok();
}

// ------------------------------------------------------------ attempts

Result<std::string> runTransportAttempts(const std::vector<transportAttempt>& attempts) {
  std::optional<Error> last;
  for (const auto& a : attempts) {
    if (!a.run) continue;
    syncLogf("transport attempt start: mode=%q", a.mode);
    if (auto st = a.run(); st) {
      syncLogf("transport attempt succeeded: mode=%q", a.mode);
      return TrimSpace(a.mode);
    } else {
      syncLogf("transport attempt failed: mode=%q err=%v", a.mode, st.error());
      last = st.error();
    }
  }
  if (last) return Fail(*last);
  return Fail(Error("no transport attempts"));
}

std::string formatDirectEndpoint(const velkapi::sessions::DirectEndpoint* e) {
  if (!e) return "none";
  return TrimSpace(e->ip) + ":" + std::to_string(e->port);
}

std::string safeAddr(const net::Conn* c) { return c ? TrimSpace(c->RemoteAddr()) : ""; }

}  // namespace kx::server::filesync
