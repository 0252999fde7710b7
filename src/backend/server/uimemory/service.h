#pragma once
// The page's access to the UI memory store: named texts it keeps across
// runs. Chat, call and viewer windows bind it too, beside the main window.
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace kx::server::uimemory {

class Service {
 public:
  // Keeps the window context and opens the store; a failed open is left
  // for the page to meet on its first call.
  void Startup(const Context& ctx);
  Result<std::string> Get(const std::string& key);
  Status Set(const std::string& key, const std::string& value);
  Status Delete(const std::string& key);

 private:
  std::mutex mu_;
  Context ctx_;
};

}  // namespace kx::server::uimemory
