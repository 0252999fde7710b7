#pragma once
// Links of the scheme "kestrova" for the main window's page. They arrive
// as command-line arguments (of this start or of a second one handed
// over) and are held until the page reports with "deeplink:ready" that it
// listens; then each goes to the page as "deeplink:open" {"url"}. The back
// end never looks inside a link. A link the player asked for in one of the
// launcher's own windows (a notification card) comes with the flag
// "--from-card" and goes with "asked": a link from anywhere else (a web
// page, another program) may show a conversation but opens no window.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/webview/eventbus.h"

namespace kx::app::deeplink {

// The payload of "deeplink:open".
struct Event {
  std::string url;
  bool asked = false;
  static constexpr auto json_fields() {
    return json::fields(json::field("url", &Event::url), json::field("asked", &Event::asked, json::omitempty));
  }
};

// The flag before the links of a start the player asked for.
inline constexpr std::string_view kFromCardFlag = "--from-card";

inline constexpr const char* kOpenEvent = "deeplink:open";
inline constexpr const char* kReadyEvent = "deeplink:ready";

// The trimmed text parses as a URL whose scheme is "kestrova" in any case.
bool IsKestrovaURL(std::string_view text);

// The ready flag and the queue of links not yet delivered. The process
// has one (the free functions below); tests make their own. The window
// context is the main window's event bus; nullptr stands for none.
class Links {
 public:
  bool HandleURL(webview::EventBus* ctx, std::string_view text, bool asked = false);
  void HandleArgs(webview::EventBus* ctx, const std::vector<std::string>& args);
  void MarkReady(webview::EventBus* ctx);
  void RegisterReadyEvent(webview::EventBus* ctx);

 private:
  std::mutex mu_;
  bool ready_ = false;
  std::deque<Event> queue_;
};

Links& Default();
inline bool HandleURL(webview::EventBus* ctx, std::string_view text) { return Default().HandleURL(ctx, text); }
inline void HandleArgs(webview::EventBus* ctx, const std::vector<std::string>& args) {
  Default().HandleArgs(ctx, args);
}
inline void MarkReady(webview::EventBus* ctx) { Default().MarkReady(ctx); }
inline void RegisterReadyEvent(webview::EventBus* ctx) { Default().RegisterReadyEvent(ctx); }

}  // namespace kx::app::deeplink
