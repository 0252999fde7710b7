#pragma once
// A chat, call or viewer window's process: its preparation, its bound
// services, its window by kind, its asset routing, start-up and shutdown.
#include <cstdint>
#include <memory>
#include <string>

#include "backend/server/launcherconfig/service.h"
#include "platform/webview/assets.h"
#include "platform/webview/window.h"

namespace kx::launcher {

// Before the window: settings, the session store's game root, the client
// version of the API headers, the connectivity-reporting transport and the
// API endpoint.
void prepareChildWindow();

struct ChildWindowKind {
  std::string title;
  std::string page;  // "chat.html"
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool fullscreen = false, alwaysOnTop = false, startHidden = false;
  webview::Color background;
};
// The window of a kind ("chat", "call", "viewer"; anything else is a chat
// window).
ChildWindowKind childWindowKind(std::string_view kind);
// The window options of a kind, without bindings, assets and hooks.
webview::WindowOptions childWindowOptions(std::string_view kind);

// "/msgmedia/..." to the messenger's media handler (when there is one);
// "/" and "/index.html" to "/<page>"; everything else passes on.
webview::Middleware childAssetMiddleware(webview::AssetHandler mediaHandler, std::string page);
// The asset server of a child window: the middleware above over the front
// end's files, its pages under the app's page policy.
std::shared_ptr<webview::AssetServer> childAssetServer(webview::AssetHandler mediaHandler, std::string page,
                                                       std::shared_ptr<const webview::AssetSource> files);

// Runs the window until it closes. A failing run is logged.
void runChildWindow(const std::string& kind, std::uint64_t conversationID, const std::string& callID,
                    const std::string& callMode);

}  // namespace kx::launcher
