#pragma once
// The window hub in the main process: a WebSocket endpoint on the loopback
// interface ("/ipc", guarded by a random token) to which every chat, call
// and viewer window keeps one connection. The hub gives meaning to no
// message type except its own "connected" and "disconnected"; the window
// manager does.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/ipc/message.h"
#include "backend/ipc/timings.h"
#include "core/error.h"
#include "core/task.h"
#include "platform/ws/ws.h"

namespace kx::ipc {

// Gets the window id of the connection a message came from.
using Handler = std::function<void(const std::string& window, const Message& msg)>;

class Server {
 public:
  // Listens on 127.0.0.1 (a port the system picks) and serves "/ipc".
  static Result<std::shared_ptr<Server>> Start(Timings timings = {});
  // Ends every connection and the listener. The main process keeps its hub
  // for its whole life; tests end theirs.
  ~Server();

  // "KESTROVA_IPC=<port>:<token>", for a child's environment.
  std::string Env() const;
  // Handlers get every decoded message of every child, plus "connected"
  // and "disconnected", in registration order.
  void OnMessage(Handler h);
  // Queues msg on that window's connection: false at once when none is
  // registered, after the send wait when its queue stays full, or when
  // the connection ends meanwhile. True means queued, not delivered.
  bool Send(const std::string& window, const Message& msg);
  bool Connected(const std::string& window) const;

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

  struct Conn;

 private:
  explicit Server(Timings t) : timings_(t) {}
  void serve(ws::Exchange& ex);
  void dispatch(const std::string& window, const Message& msg);
  void readLoop(const std::shared_ptr<Conn>& c);
  void writeLoop(std::shared_ptr<Conn> c);

  Timings timings_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<ws::Server> ln_;
  TaskGroup writers_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  std::vector<Handler> handlers_;
  bool stopping_ = false;
  std::atomic<bool> ready_{false};
};

}  // namespace kx::ipc
