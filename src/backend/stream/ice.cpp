/*
 * Builds a fresh server list from the page's ICE settings, keeping order and credentials and
 * leaving the settings themselves unchanged.
 */
#include "backend/stream/ice.h"

#include "core/strings.h"

namespace kx::stream {

std::vector<ICEServer> ICEConfig::cleanServers() const {
  std::vector<ICEServer> out;
  for (const ICEServer& s : Servers) {
    ICEServer c{{}, s.Username, s.Credential};
    for (const std::string& u : s.URLs) {
      std::string t = strings::TrimSpace(u);
      if (!t.empty()) c.URLs.push_back(std::move(t));
    }
    if (!c.URLs.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kx::stream
