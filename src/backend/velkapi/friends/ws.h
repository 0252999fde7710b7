#pragma once
// The one WebSocket connection of the process to the maker's API server
// ("/api/ws" of the selected endpoint). Every area registers callbacks; the
// first registration or send starts the connection, which then lives for
// the process and reconnects by itself with a growing delay. Frames sent
// while it is down wait in a queue of 256 and go out after the next
// connection's OnConnect.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/auth/session.h"
#include "core/context.h"
#include "core/daytrace.h"
#include "core/json.h"
#include "core/task.h"
#include "platform/ws/ws.h"

namespace kx::velkapi::friends {

struct WSOptions {
  Duration ReconnectMin{0};
  Duration ReconnectMax{0};
  Duration PingInterval{0};
  Duration PongWait{0};
  std::int64_t ReadLimit = 0;
};
// Each field that is 0 or negative takes its default.
WSOptions applyDefaults(WSOptions o);

struct WSMessage {
  std::string Type;
  json::Raw Event;
  std::int64_t TS = 0;
  std::string Raw;  // the whole frame as received; never in JSON

  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &WSMessage::Type), field("event", &WSMessage::Event, omitempty),
                  field("ts", &WSMessage::TS, omitempty));
  }
};

struct WSCallbacks {
  std::function<void()> OnConnect;
  std::function<void()> OnDisconnect;
  std::function<void(std::int64_t ts)> OnHello;
  std::function<void(const WSMessage&)> OnEvent;
  std::function<void(const Error&)> OnError;
};

// ------------------------------------------------------------ endpoint and bearer

// The selected endpoint, trimmed, trailing "/" removed.
Result<std::string> velkAPIBaseURL();
struct BearerSession {
  auth::Session session;
  std::string bearer;  // the launcher token, else the access token
};
Result<BearerSession> loadBearerSession();
// The launcher token that replaces the bearer *session gave, through the
// process's one renewal (auth::microsoft::RenewLauncherToken); *session
// takes it as both its launcher token and its launcher access token.
Result<std::string> refreshLauncherToken(auth::Session* session, std::string_view base);

// "ws" for an http base, "wss" otherwise; path + "/api/ws"; no query.
Result<std::string> makeWSURL(std::string_view base, std::string_view path);

// The trace summary of a frame, with secrets replaced.
std::string summarizeSharedWSPayload(std::string_view frame);

// The manager's fixed limits; tests shrink them.
struct SharedWSTimings {
  Duration handshakeTimeout = std::chrono::seconds(12);
  Duration sendTimeout = std::chrono::seconds(10);
  Duration pingWriteTimeout = std::chrono::seconds(3);
  Duration writeTimeout = std::chrono::seconds(10);
  size_t queueCapacity = 256;
};

class sharedWSManager {
 public:
  explicit sharedWSManager(SharedWSTimings t = {}, DayTrace* trace = nullptr);
  // Ends the loop and its connection (tests; the process's one lives on).
  ~sharedWSManager();
  sharedWSManager(const sharedWSManager&) = delete;
  sharedWSManager& operator=(const sharedWSManager&) = delete;

  std::function<void()> RegisterSharedCallbacks(WSOptions opts, WSCallbacks cb);
  Status ListenWithOptions(const Context& ctx, WSOptions opts, WSCallbacks cb);
  // Queues an encoded frame; success means queued, not delivered.
  Status SendFrame(const Context& ctx, std::string frame);
  void ReconnectShared();
  // Ends the loop and its connection for good, waiting for its task.
  void Stop();
  // The connectivity watcher: a change from offline to online kicks.
  void connectivityChanged(bool online);

 private:
  std::string subscribe(WSCallbacks cb);
  void unsubscribe(const std::string& id);
  void ensure(WSOptions opts);
  void loop(const Context& ctx, WSOptions opts);
  Result<std::shared_ptr<ws::Conn>> dialVelkAPIWS(const Context& ctx);
  Status runConn(const Context& ctx, const std::shared_ptr<ws::Conn>& conn, const WSOptions& opts);
  std::vector<WSCallbacks> callbacks();
  void emitConnect();
  void emitDisconnect();
  void emitError(const Error& err);
  void emitMessage(const std::string& frame);
  void kickReconnect();
  void trace(std::string_view message);

  SharedWSTimings timings_;
  DayTrace* trace_;
  // The session's token values at the last dial: masked in the trace
  // wherever a frame carries them, whatever its field is called.
  std::mutex traceSecretsMu_;
  std::vector<std::string> traceSecrets_;

  std::mutex mu_;
  std::map<std::string, WSCallbacks> subs_;
  // Held shared while callbacks run, so an unsubscribe from another thread
  // returns only once no callback of the one it removed can still run.
  std::shared_mutex dispatchMu_;
  bool running_ = false;
  bool connected_ = false;
  std::shared_ptr<ws::Conn> conn_;
  std::atomic<std::uint64_t> subSeq_{0};
  std::once_flag connWatch_;
  bool lastOnline_ = true;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::string> sendCh_;

  TaskGroup tasks_;
};

// The process's manager.
sharedWSManager& sharedManager();

std::function<void()> RegisterSharedCallbacks(WSOptions opts, WSCallbacks cb);
Status ListenWithOptions(const Context& ctx, WSOptions opts, WSCallbacks cb);
template <class T>
Status SendShared(const Context& ctx, const T& message) {
  return sharedManager().SendFrame(ctx, json::Marshal(message));
}
void ReconnectShared();
// The process is ending: the loop's task stops before the statics it uses
// (the session store, the endpoint) are destroyed at exit.
void StopShared();

}  // namespace kx::velkapi::friends
