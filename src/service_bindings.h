#pragma once
// The page methods of each bound object, registered under its package and
// type. The main window and the chat, call and viewer windows bind the
// objects they share through the same functions, so a method is reachable
// under one name in every window.
#include "backend/mine/modload/mods/front.h"
#include "backend/server/auth/service.h"
#include "backend/server/calls/service.h"
#include "backend/server/connectivity/service.h"
#include "backend/server/downloads/service.h"
#include "backend/server/launcherconfig/service.h"
#include "backend/server/messenger/service.h"
#include "backend/server/partner/service.h"
#include "backend/server/profile/service.h"
#include "backend/server/relay/service.h"
#include "backend/server/reqcache/service.h"
#include "backend/server/system/service.h"
#include "backend/server/uimemory/service.h"
#include "internal/app/windows/child_app.h"
#include "internal/app/windows/overlay_app.h"
#include "platform/webview/bindings.h"

namespace kx::launcher {

void bindAuth(webview::Bindings& b, server::auth::Service* s);
void bindConnectivity(webview::Bindings& b, server::connectivity::Service* s);
void bindSystem(webview::Bindings& b, server::system::Service* s);
void bindRelay(webview::Bindings& b, server::relay::Service* s);
void bindMods(webview::Bindings& b, mine::modload::mods::Front* s);
void bindDownloads(webview::Bindings& b, server::downloads::Service* s);
void bindUIMemory(webview::Bindings& b, server::uimemory::Service* s);
void bindReqCache(webview::Bindings& b, server::reqcache::Service* s);
void bindPartner(webview::Bindings& b, server::partner::Service* s);
void bindProfile(webview::Bindings& b, server::profile::Service* s);
void bindLauncherConfig(webview::Bindings& b, server::launcherconfig::Service* s);
void bindMessenger(webview::Bindings& b, server::messenger::Service* s);
void bindCalls(webview::Bindings& b, server::calls::Service* s);
void bindChildWindowApp(webview::Bindings& b, app::windows::ChildWindowApp* s);
void bindOverlayApp(webview::Bindings& b, app::windows::OverlayApp* s);

}  // namespace kx::launcher
