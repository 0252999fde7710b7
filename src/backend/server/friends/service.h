#pragma once
// The friends area as the page sees it. Friend operations go to the
// friends client, each under a limit of its own counted from the call, so
// a server that never answers fails the page's promise long before the
// client's own time-out. The page may also follow the process's shared API
// WebSocket: a listener started here relays every connection change,
// greeting, frame and error as "velkapi:ws:*" events of this window. Each
// window has its own Service; at most one listener of it runs at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "backend/velkapi/friends/client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/task.h"

namespace kx::velkapi::friends {
class sharedWSManager;
}  // namespace kx::velkapi::friends

namespace kx::server::friends {

namespace api = kx::velkapi::friends;

struct Timings {
  // Each friend operation, whatever the window context does meanwhile.
  Duration call = std::chrono::seconds(10);
  // How long a listener asked for before the window's start waits for it:
  // the page runs while the shell still starts (an update applied at start
  // takes seconds), and a link refused then stayed down all session.
  Duration start = std::chrono::seconds(60);
};

struct ServiceOptions {
  EmitFn emit;
  // nullptr: the process's shared API WebSocket.
  api::sharedWSManager* ws = nullptr;
  Timings timings;
};

class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  // Ends every listener of this window and waits for their tasks.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where page events go (the window's emitter).
  void SetEmitter(EmitFn emit);
  // Keeps the window context; listeners live within it.
  void Startup(const Context& ctx);
  Context WindowContext() const;

  // ---- friend operations
  Result<api::SearchResponse> Search(std::string query, std::int64_t limit);
  Result<api::SendRequestResponse> SendRequest(std::int64_t publicID);
  // The server's reply as it came, decoded without a record.
  Result<json::Value> GetRequests();
  Result<api::StatusOnlyResponse> AcceptRequest(std::int64_t requestID);
  Result<api::StatusOnlyResponse> DeclineRequest(std::int64_t requestID);
  Result<api::StatusOnlyResponse> CancelRequest(std::int64_t requestID);
  Result<api::InviteGameResponse> InviteGame(std::int64_t friendUserID, std::string sessionID);
  Result<api::GameInviteActionResponse> AcceptGameInvite(std::int64_t hostUserID, std::string sessionID);
  Result<api::GameInviteActionResponse> DeclineGameInvite(std::int64_t hostUserID, std::string sessionID);
  Result<json::Value> ListFriends();

  // ---- following the shared WebSocket
  // The running listener's id, or a new listener's ("ws-" and 32 hex
  // digits).
  Result<std::string> WSStart();
  // Whether a listener with that id was running and is now stopped.
  bool WSStop(std::string id);
  // Kept for the page's sake: the away state is not reported.
  void StartAFKReporter(std::function<bool()> isAFK);

  // Listeners registered now (tests).
  size_t JobCount() const;
  // Starts waiting for the window's start now (tests).
  int StartWaiters() const;

 private:
  void emit(const std::string& event, const json::Value& payload);
  void listen(const Context& ctx, const std::string& id);
  // A context of its own for one friend operation.
  std::pair<Context, CancelFunc> callContext() const;

  const Timings timings_;
  api::sharedWSManager* ws_;

  mutable std::mutex emitMu_;
  EmitFn emit_;

  mutable std::mutex mu_;
  Context ctx_;
  bool started_ = false;
  bool closing_ = false;
  int startWaiters_ = 0;
  std::condition_variable startedCv_;
  std::map<std::string, CancelFunc> jobs_;
  // Listeners whose task has not returned yet: a stopped listener may still
  // be relaying a frame until its task ends.
  std::set<std::string> live_;
  std::condition_variable liveCv_;
  std::string activeID_;

  TaskGroup tasks_;
};

std::unique_ptr<Service> New(EmitFn emit = {});

// A reply body as a JSON value: null for no bytes, the decoded value, or
// else the trimmed text as a string.
json::Value decodeJSONAny(std::string_view raw);
// A frame as the page receives it: "friend_playin_updated" frames get the
// fields the server put under "event" under "data" too.
json::Value normalizeWSData(std::string_view raw);
// "ws-" and 32 lower-case hex digits from the system's secure source.
std::string newID();

}  // namespace kx::server::friends
