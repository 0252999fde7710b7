#pragma once
// The page runtime: a script injected into the app's top frame before any
// page script runs. It defines window.go.<package>.<Type>.<Method>(...)
// for every bound method (each returns a Promise) and window.runtime with
// events (EventsOn, EventsOnce, EventsOnMultiple, EventsOff, EventsEmit),
// window operations, Quit, BrowserOpenURL, ScreenGetAll and Environment.
//
// Wire between the page and the shell (JSON texts):
//   page -> shell through webkit.messageHandlers.kx.postMessage, every
//   message carrying the window's token "k":
//     {"t":"call","id":"..","p":pkg,"c":type,"m":method,"a":[args]}
//     {"t":"event","n":name,"d":data}         (d absent: no data)
//     {"t":"ready"}                           (DOMContentLoaded)
//     {"t":"win","op":"hide", ...}            (window operations)
//     {"t":"query","id":"..","op":"screens"}  (answered like a call)
//     {"t":"open","url":".."}                 (system browser)
//   shell -> page by evaluating script:
//     window.__kx.r(id, ok, valueOrErrorText)
//     window.__kx.e(name[, data])
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/bindings.h"

namespace kx::webview {

// The script for a window whose bridge messages carry token.
std::string RuntimeScript(const std::vector<MethodName>& methods, std::string_view token);

// Script that answers the page's pending call id (its value is JSON text;
// an error's text rejects the promise).
std::string ResolveScript(std::string_view id, const Result<std::string>& result);
// Script that delivers a back-end event to the page's listeners.
std::string EventScript(std::string_view name, std::string_view payloadJson);

// The page-side event name of a file drop: {"x","y","paths"}.
inline constexpr std::string_view kFileDropEvent = "kx:file-drop";

}  // namespace kx::webview
