#pragma once
// A session with every one of its nineteen fields set, two of them longer
// than one secret-store entry holds, as a signed-in user with a Microsoft
// account has.
#include <string>

#include "backend/velkapi/auth/session.h"

namespace kx::testing {

inline velkapi::auth::Session FullSession() {
  auto token = [](char c, size_t n) {
    std::string s = "eyJ";
    for (size_t i = 0; s.size() < n; ++i) s += static_cast<char>(c + i % 20);
    return s;
  };
  velkapi::auth::Session s;
  s.AccessToken = token('A', 180);
  s.LauncherToken = token('B', 200);
  s.RefreshToken = token('C', 64);
  s.MicrosoftTenant = "consumers";
  s.MicrosoftRefreshToken = token('D', 950);  // three entries
  s.MicrosoftEmail = "player@example.org";
  s.McAccessToken = token('E', 1400);  // four entries
  s.McExpiresAt = 1'767'225'600;
  s.HasJavaEdition = true;
  s.UUID = "0b6f3c5e1d2a4c8b9e7f2a1b3c4d5e6f";
  s.Username = "Player_One";
  s.LauncherSessionID = "ls-7d1c";
  s.LauncherAccessToken = token('F', 200);
  s.LauncherRefreshToken = token('G', 64);
  s.LauncherExpiresAt = 1'767'229'200;
  s.YgAccessToken = token('H', 120);
  s.YgClientToken = "c1d2e3f4";
  s.YgSelectedProfileID = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  s.YgSelectedProfileName = "Player_One";
  return s;
}

}  // namespace kx::testing
