#include "backend/mine/serverping/serverping.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/goformat.h"
#include "core/strings.h"
#include "platform/net/addr.h"
#include "platform/net/fd.h"
#include "platform/net/io.h"
#include "platform/net/tcp.h"

namespace kx::mine::serverping {
namespace {

using strings::TrimSpace;

constexpr int kHandshakeProtocol = 47;
constexpr Duration kDefaultTimeout = std::chrono::seconds(5);

std::mutex nameServerMu;
std::optional<NameServer> nameServer;

struct statusReply {
  VersionInfo version;
  PlayersInfo players;
  std::optional<json::Value> description;
  std::string favicon;
  bool enforcesSecureChat = false;
  bool previewsChat = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = statusReply;
    return fields(field("version", &S::version), field("players", &S::players),
                  field("description", &S::description), field("favicon", &S::favicon),
                  field("enforcesSecureChat", &S::enforcesSecureChat), field("previewsChat", &S::previewsChat));
  }
};

std::string bracketed(const std::string& host, int port) {
  return net::JoinHostPort(host, std::to_string(port));
}

Status writeAll(net::Conn& c, std::string_view b) {
  while (!b.empty()) {
    size_t n = KX_TRY(c.Write(b.data(), b.size()));
    b.remove_prefix(n);
  }
  return Ok();
}

// Length prefix and body go out as two writes, as the game's client does.
Status writePacket(net::Conn& c, std::string_view body) {
  std::string head;
  writeVarInt(head, static_cast<std::uint32_t>(body.size()));
  KX_CHECK(writeAll(c, head));
  return writeAll(c, body);
}

kx::Result<std::int32_t> readVarInt(net::Conn& c) {
  std::uint32_t v = 0;
  for (int i = 0;; ++i) {
    if (i == 5) return Fail("varint too big");
    unsigned char b = 0;
    KX_CHECK(net::ReadFull(c, &b, 1));
    v |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  return static_cast<std::int32_t>(v);
}

kx::Result<std::string> readPacket(net::Conn& c) {
  std::int32_t n = KX_TRY(readVarInt(c));
  if (n < 0 || n > kMaxPacket) return Fail(Sprintf("invalid packet length: %d", n));
  std::string body(static_cast<size_t>(n), '\0');
  if (n > 0) KX_CHECK(net::ReadFull(c, body.data(), body.size()));
  return body;
}

std::string handshake(const std::string& host, int port) {
  std::string b;
  writeVarInt(b, 0x00);
  writeVarInt(b, kHandshakeProtocol);
  writeString(b, host);
  b.push_back(static_cast<char>((port >> 8) & 0xff));
  b.push_back(static_cast<char>(port & 0xff));
  writeVarInt(b, 1);
  return b;
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<NameServer> SetNameServer(std::optional<NameServer> ns) {
  std::lock_guard lk(nameServerMu);
  return std::exchange(nameServer, std::move(ns));
}

void writeVarInt(std::string& out, std::uint32_t v) {
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

kx::Result<std::pair<std::int32_t, size_t>> readVarIntFromBytes(std::string_view b) {
  std::uint32_t v = 0;
  for (size_t i = 0;; ++i) {
    if (i == 5) return Fail("varint too big");
    if (i >= b.size()) return Fail("unexpected EOF");
    auto c = static_cast<unsigned char>(b[i]);
    v |= static_cast<std::uint32_t>(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) return std::pair{static_cast<std::int32_t>(v), i + 1};
  }
}

void writeString(std::string& out, std::string_view s) {
  writeVarInt(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

kx::Result<std::pair<std::string, size_t>> readStringFromBytes(std::string_view b) {
  auto [n, used] = KX_TRY(readVarIntFromBytes(b));
  if (n < 0 || static_cast<size_t>(n) > b.size() - used) return Fail(Sprintf("bad string length: %d", n));
  return std::pair{std::string(b.substr(used, static_cast<size_t>(n))), used + static_cast<size_t>(n)};
}

kx::Result<int> parsePort(std::string_view text) {
  std::string_view t = strings::TrimSpaceView(text);
  int port = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535)
    return Fail(Sprintf("bad port %q", text));
  return port;
}

kx::Result<splitResult> splitAddress(std::string_view raw) {
  const std::string address = TrimSpace(raw);
  if (address.empty()) return Fail("empty server address");
  if (strings::HasPrefix(address, "[")) {
    auto hp = net::SplitHostPort(address);
    if (!hp) return Fail(Errorf("bad server address %q: %w", address, hp.error()));
    return splitResult{TrimSpace(hp->host), KX_TRY(parsePort(hp->port)), true};
  }
  if (auto hp = net::SplitHostPort(address)) return splitResult{TrimSpace(hp->host), KX_TRY(parsePort(hp->port)), true};
  if (std::count(address.begin(), address.end(), ':') > 1) return splitResult{address, kDefaultPort, false};
  auto parts = strings::Split(address, ":");
  if (parts.size() != 2 || TrimSpace(parts[1]).empty()) return splitResult{address, kDefaultPort, false};
  return splitResult{TrimSpace(parts[0]), KX_TRY(parsePort(parts[1])), true};
}

std::optional<srvAnswer> resolveMinecraftSRV(const Context& ctx, std::string_view rawHost) {
  const std::string host = TrimSpace(rawHost);
  if (host.empty() || net::detail::ParseIP(host, 0)) return std::nullopt;
  struct __res_state state {};
  if (res_ninit(&state) != 0) return std::nullopt;
  struct closer {
    struct __res_state* s;
    ~closer() { res_nclose(s); }
  } close{&state};
  if (auto ns = [] {
        std::lock_guard lk(nameServerMu);
        return nameServer;
      }()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(ns->port));
    if (inet_pton(AF_INET, ns->ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    state.nsaddr_list[0] = sa;
    state.nscount = 1;
  }
  // The look-up is blocking; it gets what is left of the ping's deadline.
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*dl - SteadyClock::now()).count();
    if (left < 1) return std::nullopt;
    state.retrans = static_cast<int>(std::min<long long>(left, 30));
    state.retry = 1;
  }
  std::string name = "_minecraft._tcp." + host;
  unsigned char answer[4096];
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  if (n <= 0 || ctx.Done()) return std::nullopt;
  ns_msg msg;
  if (ns_initparse(answer, n, &msg) != 0) return std::nullopt;
  std::optional<srvAnswer> best;
  int bestPrio = 0, bestWeight = 0;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    int prio = ns_get16(rd), weight = ns_get16(rd + 2), port = ns_get16(rd + 4);
    char target[NS_MAXDNAME];
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
    if (best && (prio > bestPrio || (prio == bestPrio && weight <= bestWeight))) continue;
    std::string t = TrimSpace(target);
    if (strings::HasSuffix(t, ".")) t.pop_back();
    best = srvAnswer{std::move(t), port};
    bestPrio = prio;
    bestWeight = weight;
  }
  if (!best || best->target.empty() || best->port == 0) return std::nullopt;
  return best;
}

std::string flattenDescription(const json::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  std::string out;
  if (v->is_array()) {
    for (const auto& e : *v) out += flattenDescription(&e);
    return out;
  }
  if (v->is_object()) {
    if (auto it = v->find("text"); it != v->end() && it->is_string()) out = it->get<std::string>();
    if (out.empty())
      if (auto it = v->find("translate"); it != v->end() && it->is_string()) out = it->get<std::string>();
    if (auto it = v->find("extra"); it != v->end() && it->is_array())
      for (const auto& e : *it) out += flattenDescription(&e);
    return out;
  }
  return v->dump();
}

kx::Result<Result> Ping(const Context& parent, std::string_view rawAddress, Duration timeout) {
  const std::string address = TrimSpace(rawAddress);
  if (address.empty()) return Fail("empty server address");
  if (timeout < std::chrono::nanoseconds(1)) timeout = kDefaultTimeout;
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  struct onEnd {
    CancelFunc& c;
    ~onEnd() { c(); }
  } end{cancel};

  splitResult split = KX_TRY(splitAddress(address));
  Result r;
  r.Address = address;
  r.Host = split.host;
  r.Port = split.port;
  r.ResolvedHost = split.host;
  r.ResolvedPort = split.port;
  if (!split.portGiven) {
    if (auto srv = resolveMinecraftSRV(ctx, split.host)) {
      r.ResolvedHost = srv->target;
      r.ResolvedPort = srv->port;
    }
  }
  r.ResolvedAddress = bracketed(r.ResolvedHost, r.ResolvedPort);

  auto conn = KX_TRY(net::Dial(ctx, "tcp", r.ResolvedAddress));
  struct closer {
    std::shared_ptr<net::Conn>& c;
    ~closer() { (void)c->Close(); }
  } close{conn};
  KX_CHECK(conn->SetDeadline(ctx.Deadline()));

  KX_CHECK(writePacket(*conn, handshake(r.ResolvedHost, r.ResolvedPort)));
  KX_CHECK(writePacket(*conn, std::string(1, '\0')));

  std::string status = KX_TRY(readPacket(*conn));
  auto [id, used] = KX_TRY(readVarIntFromBytes(status));
  if (id != 0) return Fail(Sprintf("unexpected status packet id: %d", id));
  auto [text, _] = KX_TRY(readStringFromBytes(std::string_view(status).substr(used)));
  statusReply reply;
  if (auto st = json::Unmarshal(text, reply); !st) return Fail(Errorf("decode status json: %w", st.error()));

  const auto sent = SteadyClock::now();
  std::string ping;
  writeVarInt(ping, 0x01);
  const std::uint64_t ms = static_cast<std::uint64_t>(unixMillis());
  for (int i = 7; i >= 0; --i) ping.push_back(static_cast<char>((ms >> (8 * i)) & 0xff));
  KX_CHECK(writePacket(*conn, ping));
  std::string pong = KX_TRY(readPacket(*conn));
  auto [pongID, pongUsed] = KX_TRY(readVarIntFromBytes(pong));
  if (pongID != 1) return Fail(Sprintf("unexpected pong packet id: %d", pongID));
  if (pong.size() - pongUsed < 8) return Fail("short pong payload");
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - sent).count();

  r.Version = {TrimSpace(reply.version.name), reply.version.protocol};
  r.Players = reply.players;
  const json::Value* desc = reply.description ? &*reply.description : nullptr;
  r.MOTD = TrimSpace(flattenDescription(desc));
  r.DescriptionRaw = desc ? desc->dump() : "null";
  r.Favicon = TrimSpace(reply.favicon);
  r.EnforcesSecure = reply.enforcesSecureChat;
  r.PreviewsChat = reply.previewsChat;
  return r;
}

}  // namespace kx::mine::serverping
