#include "backend/velkapi/profile/client_version.h"

#include <shared_mutex>

#include "core/strings.h"

namespace kx::velkapi::profile {

namespace {
// Read by every request, written once at start.
std::shared_mutex g_mu;
std::string g_version = "dev";
}  // namespace

void SetClientVersion(std::string_view version) {
  std::string v = strings::TrimSpace(version);
  if (v.empty()) return;
  std::unique_lock lk(g_mu);
  g_version = std::move(v);
}

std::string ClientVersion() {
  std::shared_lock lk(g_mu);
  return g_version;
}

}  // namespace kx::velkapi::profile
