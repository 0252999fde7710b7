#pragma once
// Media of the app's own origin for the web view's player. WebKitGTK plays
// <video> and <audio> through GStreamer in the web process, and GStreamer
// has no source for "kx://": it would refuse "/msgmedia/43" outright. The
// launcher carries a small GStreamer source for its scheme (a module
// written out beside the user's cache and put on GST_PLUGIN_PATH), and this
// feed answers that source's byte-range reads over a Unix socket through
// the same asset chain every other request of the page goes through.
//
// The feed is one per process and outlives every window: web processes
// started at any time find it through the environment they inherit.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/webview/assets.h"

namespace kx::webview {

// Writes the source module out, starts the feed and sets the environment
// web processes inherit (GST_PLUGIN_PATH, WEBKIT_GST_ALLOWED_URI_PROTOCOLS,
// KX_MEDIA_SOCKET). Idempotent; call while the process has no other
// thread: glibc's getenv reads the environment without a lock, and adding
// an entry may free the list another thread is reading.
// On failure media of the app's origin does not play and nothing else
// changes.
Status EnableAppMedia();

// The asset chain answering the feed: the newest window's that is still
// alive (every window serves the media routes alike).
void OfferMediaAssets(const std::shared_ptr<const AssetServer>& assets);

// One read of the source's wire, answered through assets: "GET <offset>
// <length> <path?query>" gives "<status> <total> <body length> <type>\n"
// and the body. Length 0 asks for the status and size alone. Exposed for
// tests; the feed calls it for every request line.
std::string AnswerMediaRead(const AssetServer& assets, std::string_view line);

}  // namespace kx::webview
