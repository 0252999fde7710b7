#pragma once
// A child window's end of the window hub: one connection at a time,
// redialled every second while the hub is unreachable, and a send queue
// that outlives connections so messages sent meanwhile wait for the next.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/ipc/message.h"
#include "backend/ipc/queue.h"
#include "backend/ipc/timings.h"
#include "core/context.h"
#include "core/task.h"
#include "platform/ws/ws.h"

namespace kx::ipc {

// Gets every decoded message, on the client's run task.
using MessageFunc = std::function<void(const Message& msg)>;

// "ws://127.0.0.1:<port>/ipc?token=<token>&window=<window>", inserted as
// they are.
std::string Endpoint(int port, const std::string& token, const std::string& window);

class Client {
 public:
  // Reads KESTROVA_IPC ("<port>:<token>"), connects once and starts the
  // run task. Errors: "ipc: KESTROVA_IPC не задан", "ipc: bad KESTROVA_IPC",
  // the port's parse error, or the first connection's.
  static Result<std::unique_ptr<Client>> Dial(std::string window, MessageFunc handler, Timings timings = {});
  // Closes the client and waits for its task (called from the client's own
  // handler: leaves the task to end on its own).
  ~Client();

  // Queues msg; when the queue stays full for the send wait, the message
  // is dropped.
  void Send(const Message& msg);
  // Waits up to limit until every message sent so far has been written,
  // for as long as a connection is up; true when none is left. A window
  // that reports its close flushes before it ends.
  bool Flush(Duration limit);
  // Ends the client for good; later calls do nothing.
  void Close();
  // Whether a connection to the hub is up now.
  bool Connected();

 private:
  // What the run task works on. A handler may end the client on that very
  // task (a window that closes on a hub message lets go of everything):
  // the task keeps this alive past the client, to its own end.
  struct State;
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  TaskGroup tasks_;
};

}  // namespace kx::ipc
