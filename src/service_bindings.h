#pragma once
// The page methods of each bound object, registered under its package and
// type. The main window and the chat, call and viewer windows bind the
// objects they share through the same functions, so a method is reachable
// under one name in every window.
#include "platform/webview/bindings.h"

// Declared, not included: a file that binds one service includes only that
// service's header, and the bindings are compiled one area to a file.
namespace kx::server::auth { class Service; }
namespace kx::server::calls { class Service; }
namespace kx::server::connectivity { class Service; }
namespace kx::server::downloads { class Service; }
namespace kx::server::launcherconfig { class Service; }
namespace kx::server::messenger { class Service; }
namespace kx::server::partner { class Service; }
namespace kx::server::profile { class Service; }
namespace kx::server::reqcache { class Service; }
namespace kx::server::system { class Service; }
namespace kx::server::uimemory { class Service; }
namespace kx::mine::modload::mods { class Front; }
namespace kx::server::friends { class Service; }
namespace kx::server::modpacks { class Service; }
namespace kx::server::hosting { class Service; }
namespace kx::server::payments { class Service; }
namespace kx::server::ads { class Service; }
namespace kx::server::support { class Service; }
namespace kx::server::secureruntime { class Service; }
namespace kx::server::relay { class Service; }
namespace kx::rtcbridge { class Service; }
namespace kx::server::p2p { class Service; }
namespace kx::stream { class Service; }
namespace kx::server::filesync { class Service; }
namespace kx::app::windows {
class ChildWindowApp;
class OverlayApp;
}  // namespace kx::app::windows

namespace kx::launcher {

void bindAuth(webview::Bindings& b, server::auth::Service* s);
void bindConnectivity(webview::Bindings& b, server::connectivity::Service* s);
void bindSystem(webview::Bindings& b, server::system::Service* s);
void bindMods(webview::Bindings& b, mine::modload::mods::Front* s);
void bindDownloads(webview::Bindings& b, server::downloads::Service* s);
void bindUIMemory(webview::Bindings& b, server::uimemory::Service* s);
void bindReqCache(webview::Bindings& b, server::reqcache::Service* s);
void bindPartner(webview::Bindings& b, server::partner::Service* s);
void bindProfile(webview::Bindings& b, server::profile::Service* s);
void bindLauncherConfig(webview::Bindings& b, server::launcherconfig::Service* s);
void bindMessenger(webview::Bindings& b, server::messenger::Service* s);
void bindCalls(webview::Bindings& b, server::calls::Service* s);
void bindFriends(webview::Bindings& b, server::friends::Service* s);
void bindP2P(webview::Bindings& b, server::p2p::Service* s);
void bindModpacks(webview::Bindings& b, server::modpacks::Service* s);
void bindHosting(webview::Bindings& b, server::hosting::Service* s);
void bindPayments(webview::Bindings& b, server::payments::Service* s);
void bindAds(webview::Bindings& b, server::ads::Service* s);
void bindSupport(webview::Bindings& b, server::support::Service* s);
void bindSecureRuntime(webview::Bindings& b, server::secureruntime::Service* s);
void bindRelay(webview::Bindings& b, server::relay::Service* s);
void bindStream(webview::Bindings& b, stream::Service* s);
void bindRtcBridge(webview::Bindings& b, rtcbridge::Service* s);
void bindFilesync(webview::Bindings& b, server::filesync::Service* s);
void bindChildWindowApp(webview::Bindings& b, app::windows::ChildWindowApp* s);
void bindOverlayApp(webview::Bindings& b, app::windows::OverlayApp* s);

}  // namespace kx::launcher
