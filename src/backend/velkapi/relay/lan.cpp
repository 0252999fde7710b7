#include "backend/velkapi/relay/lan.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"
#include "platform/net/addr.h"
#include "platform/net/iface.h"
#include "platform/net/udp.h"

namespace kx::velkapi::relay {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultAnnounceInterval = 1500ms;
constexpr auto kLanJoinQuiet = 60s;
constexpr auto kLanJoinForget = 600s;

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return strings::TrimSpace(v ? v : "");
}

// Stopped at exit: its context ends every announcer.
TaskGroup& announcerTasks() {
  static TaskGroup g;
  return g;
}

std::shared_mutex g_observerMu;
LanJoinObserver g_observer;

std::mutex g_notifyMu;
std::map<std::string, WallTime, std::less<>> g_notified;
const Clock* g_notifyClock = nullptr;

// The address in its 16-byte form, IPv4 as IPv4-mapped IPv6, so that both
// spellings of one IPv4 address compare equal.
using IP16 = std::array<unsigned char, 16>;
std::optional<IP16> parseIP(std::string_view text) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  IP16 out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

bool isV4Mapped(const IP16& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopbackIP(const IP16& ip) {
  if (isV4Mapped(ip)) return ip[12] == 127;
  static constexpr IP16 kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

bool isUnspecifiedIP(const IP16& ip) {
  if (isV4Mapped(ip)) return ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  return ip == IP16{};
}

void announce(const Context& ctx, const std::string& name, int port) {
  const std::string group(kLanAnnounceGroup);
  std::string local;
  if (std::string src = lanAnnounceSrcIP(); !src.empty()) local = net::JoinHostPort(src, "0");
  // An unusable source leaves the choice to the system.
  auto conn = net::DialUDP(ctx, "udp4", group, local);
  if (!conn && !local.empty()) conn = net::DialUDP(ctx, "udp4", group);
  if (!conn) {
    log::Printf("[lan-announce] dial %s: %v", group, conn.error());
    return;
  }
  auto& c = **conn;
  (void)c.SetMulticastTTL(1);
  (void)c.SetMulticastLoopback(true);
  const std::string msg = Sprintf("[MOTD]%s[/MOTD][AD]%d[/AD]", name, port);
  log::Printf("[lan-announce] start motd=%q port=%d interval=%s src=%s", name, port,
              FormatDuration(lanAnnounceInterval()), c.LocalAddr());
  (void)c.Write(msg.data(), msg.size());
  const Duration every = lanAnnounceInterval();
  for (auto next = SteadyClock::now() + every;; next += every) {
    if (!ctx.Sleep(next - SteadyClock::now())) break;
    (void)c.Write(msg.data(), msg.size());
  }
  (void)c.Close();
}

}  // namespace

bool lanAnnounceEnabled() {
  const std::string v = envTrimmed("KESTROVA_LAN_ANNOUNCE");
  return !(v == "0" || strings::EqualFold(v, "false"));
}

Duration lanAnnounceInterval() {
  const std::string v = envTrimmed("KESTROVA_LAN_ANNOUNCE_MS");
  long long ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms <= 0) return kDefaultAnnounceInterval;
  return std::chrono::milliseconds(ms);
}

std::string lanAnnounceSrcIP() { return envTrimmed("KESTROVA_LAN_SRC_IP"); }

LanAnnouncerStop StartLanAnnouncer(const Context& ctx, std::string_view name, int port) {
  if (!lanAnnounceEnabled()) return [] {};
  std::string motd = strings::TrimSpace(name);
  if (port < 1 || port > 65535) return [] {};
  if (motd.empty()) motd = std::string(kDefaultLanWorldName);
  auto [actx, cancel] = WithCancel(ctx);
  announcerTasks().Go([actx, motd, port](const Context& group) {
    auto [tctx, stop] = WithCancel(actx);
    auto stopAtExit = group.OnDone([stop] { stop(); });
    try {
      announce(tctx, motd, port);
    } catch (const std::exception& e) {
      log::Printf("[lan-announce] panic: %v", e.what());
    }
    stop();
  });
  return [cancel] { cancel(); };
}

void SetLanJoinObserver(LanJoinObserver fn) {
  std::unique_lock lk(g_observerMu);
  g_observer = std::move(fn);
}

void emitLanJoin(std::string_view sessionID, std::string_view serverName, std::string_view remoteAddr,
                 std::string_view remoteIP) {
  LanJoinObserver fn;
  {
    std::shared_lock lk(g_observerMu);
    fn = g_observer;
  }
  if (fn) fn(LanJoinEvent{std::string(sessionID), std::string(serverName), std::string(remoteAddr),
                          std::string(remoteIP)});
}

const Clock* SetLanJoinClock(const Clock* c) {
  std::lock_guard lk(g_notifyMu);
  g_notified.clear();
  return std::exchange(g_notifyClock, c);
}

bool lanJoinShouldNotify(std::string_view addr) {
  const std::string key = strings::TrimSpace(addr);
  if (key.empty()) return false;
  std::lock_guard lk(g_notifyMu);
  const WallTime now = (g_notifyClock ? *g_notifyClock : SystemClock()).Now();
  if (auto it = g_notified.find(key); it != g_notified.end() && now - it->second < kLanJoinQuiet) return false;
  g_notified[key] = now;
  std::erase_if(g_notified, [&](const auto& e) { return now - e.second > kLanJoinForget; });
  return true;
}

bool isLocalMachineIP(std::string_view ip) {
  auto want = parseIP(strings::TrimSpace(ip));
  if (!want) return false;
  auto addrs = net::InterfaceAddrs();
  if (!addrs) return false;
  for (const auto& a : *addrs) {
    if (auto got = parseIP(a.ip); got && *got == *want) return true;
  }
  return false;
}

void notifyLanJoinIfExternal(std::string_view remoteAddr, std::string_view sessionID, std::string_view serverName) {
  const std::string addr = strings::TrimSpace(remoteAddr);
  std::string host = addr;
  if (auto hp = net::SplitHostPort(addr)) host = hp->host;
  host = strings::TrimSpace(host);
  auto ip = parseIP(host);
  if (!ip) return;
  if (isLoopbackIP(*ip) || isUnspecifiedIP(*ip) || isLocalMachineIP(host)) return;
  if (!lanJoinShouldNotify(host)) return;
  emitLanJoin(strings::TrimSpace(sessionID), strings::TrimSpace(serverName), addr, host);
}

}  // namespace kx::velkapi::relay
