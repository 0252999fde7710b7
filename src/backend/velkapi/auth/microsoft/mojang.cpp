#include "backend/velkapi/auth/microsoft/mojang.h"

#include <functional>
#include <initializer_list>
#include <string_view>

#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::velkapi::auth::microsoft {

namespace {

// Both partial clears: the record as stored (the whole form overriding the
// split keys), the forgotten fields emptied and their keys deleted, then
// the whole record written back without them.
void clearPart(const std::function<void(Session&)>& forget, std::initializer_list<std::string_view> keys) {
  Session s;
  s.LoadSplit();
  s.Load();
  forget(s);
  for (std::string_view k : keys) s.Delete(k);
  s.Save();
}

}  // namespace

Result<Session> LoadSession() {
  Session s;
  if (!s.LoadSplit()) s.Load();
  return s;
}

void ClearVelkAPITokens() {
  clearPart(
      [](Session& s) {
        s.AccessToken.clear();
        s.LauncherToken.clear();
        s.RefreshToken.clear();
        s.LauncherSessionID.clear();
        s.LauncherAccessToken.clear();
        s.LauncherRefreshToken.clear();
        s.LauncherExpiresAt = 0;
      },
      {"AccessToken", "LauncherToken", "RefreshToken", "launcher_session_id", "launcher_access_token",
       "launcher_refresh_token", "launcher_expires_at"});
}

void ClearOfficialSession() {
  clearPart(
      [](Session& s) {
        s.MicrosoftTenant.clear();
        s.MicrosoftRefreshToken.clear();
        s.MicrosoftEmail.clear();
        s.McAccessToken.clear();
        s.McExpiresAt = 0;
        s.HasJavaEdition = false;
        s.UUID.clear();
        s.Username.clear();
      },
      {"microsoft_tenant", "ms_refresh_token", "microsoft_email", "mc_access_token", "mc_expires_at",
       "has_java_entitlement", "uuid", "username"});
}

Result<std::string> SessionDir(std::string_view gameRoot) {
  std::string base = KX_TRY(config::RequireGameDirectory(gameRoot));
  std::string dir = JoinPath({base, "cache"});
  KX_CHECK(MkdirAll(dir, 0755));
  return dir;
}

}  // namespace kx::velkapi::auth::microsoft
