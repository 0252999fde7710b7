#pragma once
// Sizes and times of the window hub, shared by both ends. Tests shrink
// the times.
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/context.h"

namespace kx::ipc {

// A write or read deadline d from now, as both ends' connections take it.
inline std::optional<SteadyClock::time_point> after(Duration d) { return SteadyClock::now() + d; }

// Messages waiting to be written, per server connection and per client.
inline constexpr std::size_t kQueueSize = 256;
// The largest message either end reads; a larger one ends the connection.
inline constexpr std::uint64_t kMaxMessageSize = 1'048'576;

struct Timings {
  // For a request's head to arrive at the hub.
  Duration readHeader = std::chrono::seconds(5);
  // Without a message or a pong for this long, a connection ends.
  Duration readIdle = std::chrono::seconds(60);
  Duration pingEvery = std::chrono::seconds(20);
  // For one frame (data or ping) to be written.
  Duration writeTimeout = std::chrono::seconds(5);
  // How long the hub's Send waits for room in a full queue.
  Duration serverSendWait = std::chrono::seconds(2);
  // How long a child's Send waits for room before dropping the message.
  Duration clientSendWait = std::chrono::seconds(1);
  // Between a child's connection attempts while the hub is unreachable.
  Duration redialEvery = std::chrono::seconds(1);
  Duration handshake = std::chrono::seconds(5);
};

}  // namespace kx::ipc
