#include "service_bindings.h"

#include "backend/server/auth/service.h"
#include "backend/server/connectivity/service.h"
#include "backend/server/downloads/service.h"
#include "backend/server/launcherconfig/service.h"
#include "backend/server/partner/service.h"
#include "backend/server/reqcache/service.h"
#include "backend/server/uimemory/service.h"
#include "internal/app/windows/child_app.h"
#include "internal/app/windows/overlay_app.h"

namespace kx::launcher {

void bindAuth(webview::Bindings& b, server::auth::Service* s) {
  using S = server::auth::Service;
  b.Bind("auth", "Service", "AuthStatus", &S::AuthStatus, s);
  b.Bind("auth", "Service", "LoginVelkAPI", &S::LoginVelkAPI, s);
  b.Bind("auth", "Service", "RegisterVelkAPI", &S::RegisterVelkAPI, s);
  b.Bind("auth", "Service", "LoginMicrosoftAndVelkAPI", &S::LoginMicrosoftAndVelkAPI, s);
  b.Bind("auth", "Service", "RefreshVelkAPI", &S::RefreshVelkAPI, s);
  b.Bind("auth", "Service", "Logout", &S::Logout, s);
  b.Bind("auth", "Service", "OfficialStatus", &S::OfficialStatus, s);
  b.Bind("auth", "Service", "ClearProfileCache", &S::ClearProfileCache, s);
}

void bindConnectivity(webview::Bindings& b, server::connectivity::Service* s) {
  using S = server::connectivity::Service;
  b.Bind("connectivity", "Service", "Status", &S::Status, s);
  b.Bind("connectivity", "Service", "CheckNow", &S::CheckNow, s);
}

void bindDownloads(webview::Bindings& b, server::downloads::Service* s) {
  using S = server::downloads::Service;
  b.Bind("downloads", "Service", "GetSnapshot", &S::GetSnapshot, s);
  b.Bind("downloads", "Service", "GetFailed", &S::GetFailed, s);
  b.Bind("downloads", "Service", "Start", &S::Start, s);
  b.Bind("downloads", "Service", "StartPush", &S::StartPush, s);
  b.Bind("downloads", "Service", "Stop", &S::Stop, s);
  b.Bind("downloads", "Service", "CancelAll", &S::CancelAll, s);
}

void bindUIMemory(webview::Bindings& b, server::uimemory::Service* s) {
  using S = server::uimemory::Service;
  b.Bind("uimemory", "Service", "Get", &S::Get, s);
  b.Bind("uimemory", "Service", "Set", &S::Set, s);
  b.Bind("uimemory", "Service", "Delete", &S::Delete, s);
}

void bindReqCache(webview::Bindings& b, server::reqcache::Service* s) {
  using S = server::reqcache::Service;
  b.Bind("reqcache", "Service", "Get", &S::Get, s);
  b.Bind("reqcache", "Service", "Set", &S::Set, s);
  b.Bind("reqcache", "Service", "DeletePrefix", &S::DeletePrefix, s);
}

void bindPartner(webview::Bindings& b, server::partner::Service* s) {
  using S = server::partner::Service;
  b.Bind("partner", "Service", "GetJWT", &S::GetJWT, s);
  b.Bind("partner", "Service", "RefreshJWT", &S::RefreshJWT, s);
  b.Bind("partner", "Service", "ClearJWT", &S::ClearJWT, s);
}

void bindLauncherConfig(webview::Bindings& b, server::launcherconfig::Service* s) {
  using S = server::launcherconfig::Service;
  b.Bind("launcherconfig", "Service", "GetSettings", &S::GetSettings, s);
  b.Bind("launcherconfig", "Service", "UpdateSettings", &S::UpdateSettings, s);
}

void bindChildWindowApp(webview::Bindings& b, app::windows::ChildWindowApp* s) {
  using S = app::windows::ChildWindowApp;
  const S* cs = s;
  b.Bind("appwindows", "ChildWindowApp", "Init", &S::Init, s);
  b.Bind("appwindows", "ChildWindowApp", "WindowID", &S::WindowID, cs);
  b.Bind("appwindows", "ChildWindowApp", "Send", &S::Send, s);
  b.Bind("appwindows", "ChildWindowApp", "OpenMain", &S::OpenMain, s);
  b.Bind("appwindows", "ChildWindowApp", "Hide", &S::Hide, s);
  b.Bind("appwindows", "ChildWindowApp", "Close", &S::Close, s);
  b.Bind("appwindows", "ChildWindowApp", "Minimise", &S::Minimise, s);
  b.Bind("appwindows", "ChildWindowApp", "ToggleFullscreen", &S::ToggleFullscreen, s);
  b.Bind("appwindows", "ChildWindowApp", "SetAlwaysOnTop", &S::SetAlwaysOnTop, s);
  b.Bind("appwindows", "ChildWindowApp", "SetSize", &S::SetSize, s);
  b.Bind("appwindows", "ChildWindowApp", "SetTitle", &S::SetTitle, s);
  b.Bind("appwindows", "ChildWindowApp", "SetScreenSharing", &S::SetScreenSharing, s);
}

void bindOverlayApp(webview::Bindings& b, app::windows::OverlayApp* s) { app::windows::bindOverlayMethods(b, s); }

}  // namespace kx::launcher
