#pragma once
// The sink through which a service pushes a named event with one JSON
// payload to the page of its window. An empty payload means the event
// carries no data. Safe to call from any thread.
#include <functional>
#include <string>

namespace kx {
using EmitFn = std::function<void(const std::string& event, std::string payloadJson)>;
}  // namespace kx
