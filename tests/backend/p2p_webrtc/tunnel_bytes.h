#pragma once
// Bytes the tunnel tests send and read back whole.
#include <cstddef>
#include <string>

#include "backend/p2p/session/tunnel.h"
#include "core/error.h"
#include "platform/net/io.h"

namespace kx::p2p::testing {

// n bytes that differ with their position and the seed, so a lost,
// repeated or reordered piece shows.
inline std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Exactly n bytes from the tunnel into out, or its error.
inline Status ReadFull(session::Tunnel& t, std::string& out, size_t n) {
  out.resize(n);
  return net::ReadFull(t, out.data(), n);
}

}  // namespace kx::p2p::testing
