#include "backend/velkapi/profile/client_version.h"

#include <mutex>

namespace kx::velkapi::profile {

namespace {
std::mutex g_mu;
std::string g_version = "dev";
}  // namespace

void SetClientVersion(std::string version) {
  std::lock_guard lk(g_mu);
  g_version = std::move(version);
}

std::string ClientVersion() {
  std::lock_guard lk(g_mu);
  return g_version;
}

}  // namespace kx::velkapi::profile
