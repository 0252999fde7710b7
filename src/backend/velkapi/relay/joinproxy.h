#pragma once
// The joining side of a shared world: a local TCP listener that this
// machine's game sees as a LAN world, each game connection carried to the
// host through a relay stream authorised by a relay join of its own (the
// first one by the join made while exposing). A UDP carrier beside it
// carries the voice-chat ports.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/udpbridge/udpbridge.h"
#include "backend/velkapi/relay/client.h"
#include "backend/velkapi/relay/lan.h"
#include "backend/velkapi/relay/status.h"
#include "backend/velkapi/relay/wire.h"
#include "core/context.h"
#include "platform/net/tcp.h"

namespace kx::velkapi::relay {

// Limits of a join proxy; tests shrink them.
struct JoinTimings {
  WireTimings wire;
  int prejoinTries = 3;
  Duration prejoinPause = std::chrono::seconds(2);
  int busyTries = 4;
  Duration busyPause = std::chrono::milliseconds(600);
  // How long an ended context or a closed proxy goes unnoticed.
  Duration acceptRound = std::chrono::milliseconds(500);
  // How long a new game connection has to show it is only a probe.
  Duration probe = std::chrono::milliseconds(30);
  // The first listening port and how many are tried from it.
  int defaultPort = 25565;
  int portSpan = 200;
};

inline constexpr std::string_view kProbePing = "KESTROVA_PING\n";
inline constexpr std::string_view kProbePong = "KESTROVA_PONG\n";

// Closes the proxy; safe from any task, any number of times; always Ok.
using JoinStopFunc = std::function<Status()>;

struct ExposedJoin {
  JoinStopFunc stop;
  // The prejoin reply, with the requested session id when it had none and
  // the port the proxy listens on.
  JoinSessionResponse reply;
};

// Joins the session (the prejoin: up to 3 tries 2 s apart, a 404 ends
// them), then listens for the game from localPort (else the reply's port,
// else 25565), announces the world and begins the join's runtime session.
// The proxy closes by the stop function or when ctx ends.
Result<ExposedJoin> JoinSessionAndExposeWithPort(const Context& ctx, int localPort, std::string_view sessionID,
                                                 std::string_view username, std::string_view uuid,
                                                 std::string_view onlineMode, const JoinTimings& t = {});

struct RelayStream {
  std::shared_ptr<net::Conn> conn;  // the hello written, nothing read
  JoinSessionResponse reply;
};
// One relay stream for a caller that carries the bytes itself; a join
// refused as busy is tried up to 3 more times, 600 ms apart.
Result<RelayStream> ConnectRelayStream(const Context& ctx, std::string_view sessionID, std::string_view username,
                                       std::string_view uuid, std::string_view onlineMode,
                                       const JoinTimings& t = {});

// Inside the package, visible for tests.

class joinProxy : public std::enable_shared_from_this<joinProxy> {
 public:
  joinProxy(const Context& ctx, JoinTimings t) : ctx_(ctx), t_(std::move(t)) {}
  std::string LocalAddr;
  JoinSession JoinReq;

  // Stops accepting, the announcer, the UDP guest and this session's
  // runtime status; connections being proxied run on.
  void Close();

 private:
  friend Result<std::shared_ptr<joinProxy>> startJoinProxy(const Context&, int, const JoinSession&,
                                                           const JoinTimings&);
  friend Result<ExposedJoin> JoinSessionAndExposeWithPort(const Context&, int, std::string_view, std::string_view,
                                                          std::string_view, std::string_view, const JoinTimings&);
  void serve(const Context& ctx);
  void handleConn(const Context& ctx, std::shared_ptr<net::Conn> c);
  Result<JoinSessionResponse> takeJoinResponse();
  void ensureAnnouncer(std::string_view name);
  void stopAnnouncer(std::string_view reason);
  bool isDone() const { return done_.load(); }

  Context ctx_;
  JoinTimings t_;
  std::shared_ptr<net::TCPListener> ln_;
  std::once_flag once_;
  std::atomic<bool> done_{false};
  std::mutex annMu_;
  std::optional<LanAnnouncerStop> stopAnn_;
  std::string serverName_;
  std::mutex pendingMu_;
  std::optional<JoinSessionResponse> pending_;
  std::shared_ptr<RuntimeSession> runtime_;
  std::shared_ptr<udpbridge::Guest> udpGuest_;
};

// Listens; the caller starts the accept loop once the proxy is set up.
Result<std::shared_ptr<joinProxy>> startJoinProxy(const Context& ctx, int port, const JoinSession& identity,
                                                  const JoinTimings& t = {});
// "0.0.0.0" with LAN announcements on, else the session's loopback address.
std::string joinListenHostForSession(std::string_view sessionID);
Result<JoinSessionResponse> joinRelayWithBusyRetry(const Context& ctx, const JoinSession& req,
                                                   const JoinTimings& t = {});
// Status 409 with "busy" in the error text, in any case.
bool isUserBusyError(const Error& err);
// Decimal ASCII digits; empty reads as 0; anything else fails "not int".
Result<int> parseInt(std::string_view s);

// How join proxies start their LAN announcer (StartLanAnnouncer unless
// replaced); returns the previous one. nullptr restores it.
using LanAnnouncerStarter = std::function<LanAnnouncerStop(const Context&, std::string_view name, int port)>;
LanAnnouncerStarter SetLanAnnouncerStarter(LanAnnouncerStarter s);

}  // namespace kx::velkapi::relay
