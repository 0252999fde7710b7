#pragma once
// The one record between the main process and its chat, call and viewer
// windows, carried as a JSON text frame over the window hub.
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace kx::ipc {

struct Message {
  std::string type;
  // The child window's id; the hub overwrites it with the id of the
  // connection a message arrived on.
  std::string window;
  // Carried unchanged.
  std::string id;
  // The payload as raw JSON; its shape depends on the type.
  json::Raw data;

  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("type", &Message::type), field("window", &Message::window, omitempty),
                  field("id", &Message::id, omitempty), field("data", &Message::data, omitempty));
  }
};

// A message without a payload: its data is written as null.
inline Message NewMessage(std::string type, std::string window) {
  return Message{std::move(type), std::move(window), "", json::Raw{"null"}};
}

// A message whose payload is encoded as JSON.
template <class T>
Message NewMessage(std::string type, std::string window, const T& payload) {
  return Message{std::move(type), std::move(window), "", json::Raw{json::Marshal(payload)}};
}

// Types the hub generates for its own handlers; never on the wire.
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDisconnected = "disconnected";

}  // namespace kx::ipc
