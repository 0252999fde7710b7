#pragma once
// The notification overlay and the crash window: two small windows of
// processes of their own that get their data from the command line only.
// The overlay is a toast near the lower right corner of the primary screen
// that never takes the keyboard focus; acting on it starts the program
// again with arguments the running launcher acts on. The crash window
// shows the text of a log file.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "platform/webview/app.h"
#include "platform/webview/window.h"

namespace kx::app::windows {

// The overlay's data, as given by -login, -serverName, -avatar, -kind and
// -conversation; also the payload of "init-data".
struct OverlayInfo {
  std::string login;
  std::string serverName;
  std::string avatar;
  std::string kind;
  std::string conversation;
  static constexpr auto json_fields() {
    using namespace json;
    using O = OverlayInfo;
    return fields(field("login", &O::login), field("serverName", &O::serverName), field("avatar", &O::avatar),
                  field("kind", &O::kind), field("conversation", &O::conversation));
  }
};

struct OverlayOptions {
  // The program started for the overlay's actions; nullptr: this one.
  std::function<Result<std::string>()> executable;
  // Runs fn on the GUI thread (the app's Post).
  std::function<void(std::function<void()>)> postGui;
  Duration showDelay = std::chrono::milliseconds(150);
  Duration initDelay = std::chrono::milliseconds(300);
};

// Where the 360 by 80 toast goes on the first primary screen (else the
// first screen), counted from that screen's top left corner: 20 px from
// the right and 16 px from the bottom; nullopt without screens.
std::optional<webview::Point> overlayPosition(const std::vector<webview::Screen>& screens, int currentX);

class OverlayApp : public std::enable_shared_from_this<OverlayApp> {
 public:
  explicit OverlayApp(OverlayInfo info = {}, OverlayOptions opts = {});
  ~OverlayApp();

  // Places the hidden window and shows it a moment later, after it was
  // told never to take the focus.
  void Startup(const std::shared_ptr<webview::Window>& win);
  void DomReady(const std::shared_ptr<webview::Window>& win);

  // Opens the conversation in the main launcher (in a window of its own
  // when separate); without a conversation, the friends list.
  void OpenChat(bool separate);
  void OpenFriends();
  void ConnectToFriend(const json::Raw& info);

  const OverlayInfo& info() const { return info_; }

 private:
  // Starts the program with args and, when that worked, quits the overlay.
  bool startAndQuit(const std::vector<std::string>& args, const char* failure);
  std::shared_ptr<webview::Window> window() const;

  OverlayInfo info_;
  OverlayOptions opts_;
  mutable std::mutex mu_;
  std::weak_ptr<webview::Window> win_;  // the app owns it
  TaskGroup tasks_;
};

// The payload of "crash-data": the text to show under "path".
struct CrashData {
  std::string path;
  static constexpr auto json_fields() { return json::fields(json::field("path", &CrashData::path)); }
};

// What the crash window shows for a log path: the file's text with every
// line ending in a bare line feed, or one of the three messages.
std::string crashText(const std::string& path);

class CrashApp : public std::enable_shared_from_this<CrashApp> {
 public:
  explicit CrashApp(std::string path, Duration initDelay = std::chrono::milliseconds(300));
  ~CrashApp();
  void StartUp(const std::shared_ptr<webview::Window>& win);
  void DomReady(const std::shared_ptr<webview::Window>& win);
  const std::string Path;

 private:
  Duration initDelay_;
  std::mutex mu_;
  std::weak_ptr<webview::Window> win_;  // the app owns it
  TaskGroup tasks_;
};

// main.OverlayApp's page methods: appwindows.OverlayApp.<Method>.
void bindOverlayMethods(webview::Bindings& b, OverlayApp* s);

// The two windows' options and runs. files is the embedded front end.
webview::WindowOptions overlayWindowOptions();
webview::WindowOptions crashWindowOptions(const std::string& path);
// An asset server over files whose "/" and "/index.html" serve page.
std::shared_ptr<webview::AssetServer> pageAssets(std::shared_ptr<const webview::AssetSource> files, std::string page);

Status runOverlayWindow(const OverlayInfo& info, std::shared_ptr<const webview::AssetSource> files);
Status runCrashWindow(const std::string& path, std::shared_ptr<const webview::AssetSource> files);

}  // namespace kx::app::windows
