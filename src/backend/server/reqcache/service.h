#pragma once
// The page's cache of request answers. Starting it throws away what has
// expired, on a task of its own so the window does not wait for it.
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace kx::server::reqcache {

class Service {
 public:
  explicit Service(const Clock& clock = SystemClock());
  // Joins the start-up prune if it still runs.
  ~Service();

  // Keeps the window context and starts the prune; its failure is not
  // reported.
  void Startup(const Context& ctx);
  Result<std::string> Get(const std::string& key);
  Status Set(const std::string& key, const std::string& value);
  Status DeletePrefix(const std::string& prefix);

 private:
  const Clock& clock_;
  std::mutex mu_;
  Context ctx_;
  TaskGroup tasks_;
};

}  // namespace kx::server::reqcache
