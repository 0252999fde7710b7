#pragma once
// The main window as other areas reach it: its stored context (the
// window), the quit flag and small operations (show it, open the friends
// modal, hand over a friend connection, the before-close hook, quit).
// Only the main window's process ever stores a context; everywhere else
// every operation does nothing.
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/webview/window.h"

namespace kx::launcher {

// The payload of a friends-connect hand-over.
struct FriendConnectInfo {
  std::string avatar;
  bool invite = false;
  std::string login;
  std::string serverName;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("avatar", &FriendConnectInfo::avatar), field("invite", &FriendConnectInfo::invite),
                  field("login", &FriendConnectInfo::login), field("serverName", &FriendConnectInfo::serverName));
  }
};

inline constexpr const char* kTrayShowEvent = "launcher:tray:show";
inline constexpr const char* kFriendsOpenEvent = "launcher:friends:open";
inline constexpr const char* kFriendsConnectEvent = "launcher:friends:connect";

// Stores the main window's context (once, at its start-up).
void setLauncherCtx(std::shared_ptr<webview::Window> ctx);
// The stored context, or nullptr.
std::shared_ptr<webview::Window> getLauncherCtx();

// Shows and un-minimises the main window.
void showLauncherWindow();
// Asks the main page to show the window ("launcher:tray:show").
void requestShowLauncherWindow();
// Shows the window and asks the page for the friends modal.
void requestOpenFriendsWindow();
// Logs the hand-over, decodes info (text that is not JSON leaves the
// record empty), shows the window and passes the record to the page.
void requestConnectFriends(const std::vector<std::string>& args, const std::string& info);
// The main window's before-close hook: true (keep, hidden) until
// quitLauncher ran.
bool handleLauncherBeforeClose(const std::shared_ptr<webview::Window>& ctx);
// Sets the quit flag, shuts the tray down and ends the main window's app.
void quitLauncher();
bool launcherQuitting();

namespace detail {
// Forgets the stored context and the quit flag (tests only).
void resetLauncherWindow();
}  // namespace detail

}  // namespace kx::launcher
