#pragma once
// WebKitGTK is loaded when the process first needs it, not at its start.
// Many starts of the executable (the console mode, the test programs that
// link the shell) never open a web view, and WebKit brings 66
// libraries nothing else needs: loading and binding them took two thirds
// of the dynamic loader's work, and a start that shows no window went from
// 0.16 s to 0.09 s without them.
//
// The WebKit functions we call are jumps through a table (see
// webkit.symbols) that the first call of any of them fills; LoadWebKit
// does it beforehand and reports a failure instead of ending the process.
#include "core/error.h"

namespace kx::webview {

// Opens WebKitGTK and binds every function we call. Only the first call
// does the work; later ones give its outcome.
Status LoadWebKit();

// Whether WebKitGTK is bound yet.
bool WebKitLoaded();

}  // namespace kx::webview
