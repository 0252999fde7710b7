/*
 * Shares a running game's LAN world: a loop registers a relay session for the world, opens a
 * peer-to-peer room beside it, publishes the world as presence and waits until the tunnel or the
 * launch ends. The relay, room and presence work is done by provider functions kept in one
 * process-wide slot, and the code takes a copy of that set before using it. Two pieces of shared
 * state let other threads step in: a stop slot holding the function that ends the current room,
 * and a mutex-guarded set of live sessions that the player's stop marks and closes.
 */
#include "backend/mine/lan_autohost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/mine/slot.h"
#include "backend/velkapi/client.h"
#include "backend/velkapi/profile.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::mine {
namespace {

using strings::TrimSpace;

installedSlot<LanHostProviders>& providers() {
  static installedSlot<LanHostProviders> slot;
  return slot;
}

bool privateV4(std::uint32_t hostOrder) {
  return (hostOrder >> 24) == 10 || (hostOrder >> 20) == ((172u << 4) | 1) || (hostOrder >> 16) == ((192u << 8) | 168);
}

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// The IPv4 address of a v4 or v4-mapped v6 socket address.
std::optional<in_addr> v4Of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      in_addr a;
      // A mapped address keeps its four IPv4 bytes at the end of the sixteen, already in network
      // order, so they are copied without swapping.
      std::memcpy(&a, &a6->sin6_addr.s6_addr[12], 4);
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace

LanHostProviders SetLanHostProviders(LanHostProviders p) { return providers().swap(std::move(p)); }

LanHostProviders CurrentLanHostProviders() { return providers().get(); }

// Decides from the text alone, without a name lookup, so any name other than "localhost" counts as
// not loopback. The whole of 127/8 matches, as do ::1, its bracketed form and mapped forms such as
// ::ffff:127.0.0.1.
bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  if (strings::EqualFold(host, "localhost")) return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// A launch that joins through a loopback address is going to a local proxy, so it publishes no
// presence of its own. A blank host means no server to join, and that does publish.
bool shouldPublishPlayInForLaunch(const LaunchOptions& opts) {
  std::string host = TrimSpace(opts.Host);
  return host.empty() || !isLoopbackHost(host);
}

std::string firstPrivateIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  // Stops at the first match in the order the system lists its interfaces. The text is copied into
  // out before the list is freed.
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    auto a = v4Of(i->ifa_addr);
    if (a && privateV4(ntohl(a->s_addr))) out = dotted(*a);
  }
  freeifaddrs(list);
  return out;
}

std::string outboundIPv4() {
  // Only the route is looked up: connecting a UDP socket sends nothing.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Connecting made the kernel choose a source address for that route, and this reads it back. It
  // may be a public address, unlike the result of firstPrivateIPv4.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  auto a = v4Of(reinterpret_cast<sockaddr*>(&local));
  if (!a || a->s_addr == 0 || (ntohl(a->s_addr) >> 24) == 127) return "";
  return dotted(*a);
}

std::string localLANAddress(std::int64_t port) {
  std::string addr = firstPrivateIPv4();
  if (addr.empty()) addr = outboundIPv4();
  if (addr.empty() || port <= 0) return "";
  if (strings::Contains(addr, ":")) addr = "[" + addr + "]";
  return Sprintf("%s:%d", addr, port);
}

// Zero stands for an unknown user: no session, no token, a failed request or an answer without an
// id. The launcher token is tried before the access token, and the unofficial account's id wins
// over the official one, with the public id last.
std::uint64_t resolveVelkAPIUserID(const Context& ctx, const velkapi::auth::Session* session) {
  if (!session) return 0;
  std::string token = TrimSpace(session->LauncherToken);
  if (token.empty()) token = TrimSpace(session->AccessToken);
  if (token.empty()) return 0;
  auto info = velkapi::NewClient(config::GetEndpoint()).GetUserInfo(ctx, token);
  if (!info) return 0;
  if (info->Unofficial && info->Unofficial->user_id != 0) return info->Unofficial->user_id;
  if (info->Official && info->Official->user_id != 0) return info->Official->user_id;
  if (info->PublicID > 0) return static_cast<std::uint64_t>(info->PublicID);
  return 0;
}

// User 42 gets "room_42" on every call. Without an id the current time in nanoseconds takes its
// place, so that unknown users do not all end up with the same room name.
std::string roomIDFor(std::uint64_t userID) {
  if (userID != 0) return Sprintf("room_%d", userID);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Sprintf("room_local_%d", ns.count());
}

// Accepts an event only when it carries a session id. The message's own event part is tried first,
// then the raw frame is decoded again, where "data" is preferred to "event".
std::optional<velkapi::P2PConnectRequestedEvent> decodeP2PConnectRequested(const velkapi::friends::WSMessage& m) {
  if (!TrimSpace(m.Event.bytes).empty()) {
    velkapi::P2PConnectRequestedEvent ev;
    if (json::Unmarshal(m.Event.bytes, ev) && !TrimSpace(ev.session_id).empty()) return ev;
  }
  struct both {
    velkapi::P2PConnectRequestedEvent event;
    velkapi::P2PConnectRequestedEvent data;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("event", &both::event), field("data", &both::data));
    }
  } b;
  if (!json::Unmarshal(m.Raw, b)) return std::nullopt;
  if (!TrimSpace(b.data.session_id).empty()) return b.data;
  if (!TrimSpace(b.event.session_id).empty()) return b.event;
  return std::nullopt;
}

HostStopFunc startP2PHostForLAN(const Context* ctx, std::int64_t port, std::string_view worldName,
                                std::string_view relaySessionID, std::string_view relayID, std::string_view gameDir,
                                const velkapi::auth::Session* session, std::function<bool()> relayAlive) {
  if (!ctx || port <= 0) return {};
  // One copy serves the whole opening, so replacing the providers meanwhile does not mix two sets.
  auto p = CurrentLanHostProviders();
  if (!p.startHost) return {};
  std::uint64_t userID = p.userID ? p.userID(*ctx, session) : resolveVelkAPIUserID(*ctx, session);
  std::string roomID = roomIDFor(userID);

  P2PHostOptions o;
  o.roomID = roomID;
  o.userID = userID;
  o.maxPeers = 8;
  // The room runs on the same machine as the game, so it reaches the world over loopback whatever
  // address is shown to friends.
  o.gameAddress = Sprintf("127.0.0.1:%d", port);
  o.relayID = TrimSpace(relayID);
  o.relaySessionID = TrimSpace(relaySessionID);
  o.connectMode = "direct_webrtc_relay";
  // The session id is copied into the function here, so o.relaySessionID has to be set before this
  // line.
  o.ensureRelay = [sid = o.relaySessionID, relayAlive](const Context&) -> Result<std::string> {
    if (sid.empty()) return Fail("relay session is not available");
    if (relayAlive && !relayAlive()) return Fail("relay session is closed");
    return sid;
  };
  // The folder is copied into a string because the view passed in need not outlive this call,
  // while the function may be called later.
  o.voicePorts = [detect = p.detectVoicePorts, dir = std::string(gameDir), port] {
    return detect ? detect(dir, port) : std::vector<std::int64_t>{port};
  };
  auto host = p.startHost(*ctx, o);
  // A provider that succeeds but hands back a null room is treated like a failure.
  if (!host || !*host) {
    log::Printf("[p2p] host auto-start failed: %v", host ? Error("no host") : host.error());
    return {};
  }
  if (p.setActivePlayInStatus) p.setActivePlayInStatus("waiting");
  if (!TrimSpace(worldName).empty() && p.setActiveConnectInfo)
    p.setActiveConnectInfo(velkapi::ConnectInfo{.room_id = roomID, .max_peers = 8});

  // A child context lets the stop function end the listener alone, without ending the launch; the
  // end of ctx ends both.
  auto [listenCtx, cancelListen] = WithCancel(*ctx);
  std::shared_ptr<P2PHostRoom> room = *host;
  velkapi::friends::WSCallbacks cb;
  cb.OnConnect = [roomID] { log::Printf("[p2p] velkapi ws connected for room=%s", roomID); };
  cb.OnEvent = [room, listenCtx, roomID, ingest = p.ingestSignal](const velkapi::friends::WSMessage& m) {
    std::string type = TrimSpace(m.Type);
    if (type == "p2p_signal") {
      if (ingest) ingest(m.Raw);
    } else if (type == "p2p_relay_request") {
      log::Printf("[p2p-trace] host_ws_p2p_relay_request_ingest room=%s raw_len=%d", roomID, m.Raw.size());
      if (ingest) ingest(m.Raw);
      // The handlers get listenCtx, so work they begin is cancelled together with the listener.
      room->HandleRelayRequest(listenCtx, m.Raw);
    } else if (type == "p2p_connect_requested") {
      if (auto ev = decodeP2PConnectRequested(m)) room->HandleConnectRequested(listenCtx, *ev);
    }
  };
  cb.OnError = [](const Error& err) { log::Printf("[p2p] velkapi ws error: %v", err); };
  auto listen = p.listen ? p.listen : [](const Context& c, velkapi::friends::WSOptions wo,
                                         velkapi::friends::WSCallbacks wc) {
    return velkapi::friends::ListenWithOptions(c, wo, std::move(wc));
  };
  // std::function needs a copyable callable and std::thread can only be moved, hence the shared
  // pointer. The returned function must be run before its last copy is dropped, since destroying a
  // joinable thread terminates the process.
  auto task = std::make_shared<std::thread>([listen, listenCtx, cb] { (void)listen(listenCtx, {}, cb); });
  return [cancelListen, task, room] {
    // The order matters: cancelling lets the listener return, joining waits out a callback still
    // using the room, and only then is the room closed.
    cancelListen();
    if (task->joinable()) task->join();
    room->Close();
  };
}

void HostStopSlot::put(HostStopFunc f) {
  std::lock_guard lock(mu_);
  fn_ = std::move(f);
}

void HostStopSlot::stop() {
  HostStopFunc f;
  {
    std::lock_guard lock(mu_);
    // Taking the function out under the lock makes sure one caller gets it. It runs after the lock
    // is dropped, as it joins a thread and would otherwise hold up put. A second caller returns at
    // once, possibly before the first has finished.
    f.swap(fn_);
  }
  if (f) f();
}

namespace {

struct heldShare {
  std::shared_ptr<RelayHostSession> h;
  bool byPlayer = false;  // under liveShares::mu
};

// The sessions the hosting loops wait on, for the player's stop.
struct liveShares {
  std::mutex mu;
  std::set<std::shared_ptr<heldShare>> all;
};

liveShares& shares() {
  static liveShares s;
  return s;
}

// Lists a session while its loop waits on it; release tells whether the
// player's stop ended it rather than its tunnel.
class shareListing {
 public:
  explicit shareListing(std::shared_ptr<RelayHostSession> h) : s_(std::make_shared<heldShare>(heldShare{std::move(h)})) {
    std::lock_guard lock(shares().mu);
    shares().all.insert(s_);
  }
  ~shareListing() { (void)release(); }
  // May be called twice, as the destructor does after the loop: erasing an absent entry does
  // nothing, and s_ keeps the mark readable even after the player's stop has emptied the set.
  bool release() {
    std::lock_guard lock(shares().mu);
    shares().all.erase(s_);
    return s_->byPlayer;
  }

 private:
  std::shared_ptr<heldShare> s_;
};

}  // namespace

int StopLanHostShares() {
  std::vector<std::shared_ptr<RelayHostSession>> closing;
  {
    std::lock_guard lock(shares().mu);
    for (const auto& s : shares().all) {
      // Marked before any session is closed, so a loop woken by the close finds the mark when it
      // calls release.
      s->byPlayer = true;
      closing.push_back(s->h);
    }
    shares().all.clear();
  }
  // Closed outside the lock, because the loops that wake up take the same mutex.
  for (const auto& h : closing) h->Close();
  return static_cast<int>(closing.size());
}

// One pass covers one opening of the world. If the player stops the share of port 54321,
// WaitTunnel returns, release reports true and stoppedPort becomes 54321; the next pass waits in
// awaitLanReopen and asks for a new session only once that succeeds.
void runLanHostLoop(const Context& ctx, const LanHostLoopInput& in, HostStopSlot& slot) {
  auto p = CurrentLanHostProviders();
  if (!p.createHostSession) return;
  // The port of the opening whose share the player stopped: the game still
  // serves it, so a new session would share it again at once.
  std::int64_t stoppedPort = 0;
  while (!ctx.Done()) {
    if (stoppedPort > 0) {
      if (!p.awaitLanReopen) {
        ctx.Wait();
        return;
      }
      Status reopened = p.awaitLanReopen(ctx, in.request.gameDir, stoppedPort);
      if (ctx.Done()) return;
      // A failed wait keeps stoppedPort, so the stopped world is still not offered again.
      if (!reopened) {
        (void)ctx.Sleep(in.retryPause);
        continue;
      }
      stoppedPort = 0;
    }
    auto handle = p.createHostSession(ctx, in.request);
    if (!handle || !*handle) {
      if (ctx.Done()) return;
      (void)ctx.Sleep(in.retryPause);
      continue;
    }
    auto h = *handle;
    // Listed before anything is told of it: a stop from the moment the
    // session exists reaches it.
    shareListing listed(h);
    std::string world = TrimSpace(h->WorldName());
    if (world.empty()) world = in.displayName;
    std::string lan = localLANAddress(h->LocalPort());
    // Points into in, which outlives the pass; null stands for a player without a session.
    const velkapi::auth::Session* session = in.session ? &*in.session : nullptr;
    auto stop = startP2PHostForLAN(&ctx, h->LocalPort(), world, h->SessionID(), h->RelayID(), h->GameDir(), session,
                                   [h] { return h->TunnelAlive(); });
    // Without a room provider the relay session is the whole share: it
    // stays until its tunnel ends. Only a room that failed to open closes
    // it, so that the next attempt offers both again.
    if (!stop && p.startHost) {
      h->Close();
      (void)ctx.Sleep(in.retryPause);
      continue;
    }
    if (in.tracker) {
      in.tracker->SetSession(h->SessionID());
      in.tracker->SetLocalGame(world, lan, true);
      in.tracker->RequestUpdate();
    }
    // From here the launch's end can stop the room as well. Whichever side comes first takes the
    // function, and the other finds the slot empty.
    slot.put(std::move(stop));
    if (h->HasTunnel()) h->WaitTunnel(ctx);
    if (listed.release()) stoppedPort = h->LocalPort();
    slot.stop();
    if (ctx.Done()) h->Close();
    // Presence is cleared only while the launch goes on; at its end the tracker is left to the
    // launch.
    if (in.tracker && !ctx.Done()) in.tracker->ClearLocalGame();
  }
}

}  // namespace kx::mine
