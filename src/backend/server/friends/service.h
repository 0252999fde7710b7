#pragma once
// The friends page's service. Its background jobs (one per id) are kept in
// a table; the operations that start them come with the friends
// subsystem. The shell binds it and starts it with the window context.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/window_context.h"

namespace kx::server::friends {

class Service : public WindowContextHolder {
 public:
  Service() = default;
  // Ends every job still registered.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  size_t JobCount() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, CancelFunc> jobs_;
};

// A service with an empty job table.
std::unique_ptr<Service> New();

}  // namespace kx::server::friends
