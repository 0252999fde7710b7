#pragma once
// One live console of a rented server: its own context (ended only by
// stop), and the current connection to the node's daemon, swapped and
// written under one lock.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/ws/ws.h"

namespace kx::server::hosting {

// The daemon's frame, both ways.
struct wingsMessage {
  std::string event;
  std::vector<std::string> args;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("event", &wingsMessage::event), field("args", &wingsMessage::args, omitempty));
  }
};

struct consoleSession {
  std::string uuid;
  Context ctx;
  CancelFunc cancel;
  std::mutex mu;
  std::shared_ptr<ws::Conn> conn;

  void stop() { cancel(); }
  // Swaps the connection; the one replaced is closed outside the lock.
  void setConn(std::shared_ptr<ws::Conn> c);
  // One frame, JSON and a line feed, within writeLimit.
  Status write(const std::string& event, std::vector<std::string> args, Duration writeLimit);
};

}  // namespace kx::server::hosting
