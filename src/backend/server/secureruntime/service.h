#pragma once
// The protected-launch monitoring page's service. There is no secure
// runtime on Linux: Active answers false and every other method fails with
// one error value, so the page asks nothing further.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/window_context.h"

namespace kx::server::secureruntime {

// One monitoring event; no list is ever filled here.
struct Event {
  std::chrono::system_clock::time_point time;
  std::string type;
  std::string pack_id;
  std::string session_id;
  std::uint32_t pid = 0;
  std::string process;
  std::string action;
  std::string reason;
  std::map<std::string, json::Value> data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Event;
    return fields(field("time", &R::time), field("type", &R::type), field("pack_id", &R::pack_id, omitempty),
                  field("session_id", &R::session_id, omitempty), field("pid", &R::pid, omitempty),
                  field("process", &R::process, omitempty), field("action", &R::action, omitempty),
                  field("reason", &R::reason, omitempty), field("data", &R::data, omitempty));
  }
};

// "secure runtime is only available on Windows", the one value every
// failing method returns.
const Error& ErrUnavailable();

class Service : public WindowContextHolder {
 public:
  bool Active() const { return false; }
  Result<json::Value> Summary() const;
  Result<std::vector<Event>> Events() const;
  Result<std::vector<Event>> Processes() const;
  Result<std::vector<Event>> Network() const;
  Result<std::vector<Event>> Files() const;
  Result<std::vector<Event>> Alerts() const;
  Status KillProcess(std::uint32_t pid) const;
};

std::unique_ptr<Service> New();

}  // namespace kx::server::secureruntime
