#pragma once
// The one observer of the game process's phases. The launch reports
// "running" on its own task once the process has started and "window" on
// the game-shown watch's task; the game-session service installs the
// observer at start-up and turns every event into the page's game status.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/json.h"

namespace kx::mine {

struct ProcessStateEvent {
  std::string Phase;
  std::int64_t PID = 0;
  std::string Version;
  std::string PackID;
  std::string Step;
  std::string Message;
  std::map<std::string, json::Value> Data;

  bool operator==(const ProcessStateEvent&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = ProcessStateEvent;
    return fields(field("phase", &E::Phase), field("pid", &E::PID, omitempty),
                  field("version", &E::Version, omitempty), field("packId", &E::PackID, omitempty),
                  field("step", &E::Step, omitempty), field("message", &E::Message, omitempty),
                  field("data", &E::Data, omitempty));
  }
};

using ProcessObserver = std::function<void(const ProcessStateEvent&)>;

// Replaces the observer (nullptr: none).
void SetProcessObserver(ProcessObserver observer);
// Hands ev to the observer on the caller's task, without holding the slot's
// lock, so an observer may emit or replace itself; dropped when none is set.
void emitProcessState(const ProcessStateEvent& ev);

}  // namespace kx::mine
