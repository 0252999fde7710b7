#pragma once
// The main window's process: its preparation, the bound objects in their
// fixed order, the start-up sequence, shutdown and the hand-over of a
// second start.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "process.h"
#include "platform/webview/app.h"
#include "platform/webview/assets.h"
#include "platform/webview/bindings.h"

namespace kx::launcher {

// Whether a game runs (the game-session service's view); set before the
// main window opens. Self-update holds back a mandatory update while true.
bool isMinecraftRunning();

// Tests on the arguments of a second start. Only the double-dash forms
// count, compared without surrounding white space and in any letter case.
bool argsRequestFriendsModal(const std::vector<std::string>& args);
bool argsRequestFriendsModalConnect(const std::vector<std::string>& args);
// The argument after the first "--connect-friends" ("" when it is last).
std::string argsGetFriendsConnectInfo(const std::vector<std::string>& args);

// A second start, in the running instance: the friends modal, a friend
// connection or just the window, then its deep links.
void handOverSecondStart(const webview::SecondInstance& second);

// The main window's assets: "/msgmedia/" to the messenger's media
// handler, everything else through the page fallback to the embedded
// front end.
std::shared_ptr<webview::AssetServer> mainAssetServer(webview::AssetHandler media,
                                                      std::shared_ptr<const webview::AssetSource> files);

// The main window's bind list over services made as for the window but
// never started: what its page can call, read by the front end's build.
std::shared_ptr<const webview::Bindings> MainWindowBindings();

// Prepares the process and runs the main window; returns when its run
// ends (at once after handing a second start over).
Status runUIMode(const CommandLine& cl);

}  // namespace kx::launcher
