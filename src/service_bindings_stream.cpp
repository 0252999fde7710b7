/*
 * Publishes the methods of one stream::Service object to the page under the package "stream" and
 * the type "Service". It only registers member pointers and starts nothing itself.
 */
#include "backend/stream/service.h"
#include "service_bindings.h"

namespace kx::launcher {

// s is passed on as a plain pointer without a change of owner, so the service has to outlive the
// page's calls through b.
void bindStream(webview::Bindings& b, stream::Service* s) {
  using S = stream::Service;
  b.Bind("stream", "Service", "Active", &S::Active, s);
  b.Bind("stream", "Service", "AddViewer", &S::AddViewer, s);
  b.Bind("stream", "Service", "AudioAppForSource", &S::AudioAppForSource, s);
  b.Bind("stream", "Service", "AudioApps", &S::AudioApps, s);
  b.Bind("stream", "Service", "Capabilities", &S::Capabilities, s);
  b.Bind("stream", "Service", "ConnectSFU", &S::ConnectSFU, s);
  b.Bind("stream", "Service", "DisconnectSFU", &S::DisconnectSFU, s);
  b.Bind("stream", "Service", "PreviewAudio", &S::PreviewAudio, s);
  b.Bind("stream", "Service", "PreviewOffer", &S::PreviewOffer, s);
  b.Bind("stream", "Service", "RemoveViewer", &S::RemoveViewer, s);
  b.Bind("stream", "Service", "SetICE", &S::SetICE, s);
  b.Bind("stream", "Service", "Sources", &S::Sources, s);
  b.Bind("stream", "Service", "Start", &S::Start, s);
  // The one entry whose two names differ: the page calls "Stats" and the service runs GetStats.
  // Searching the C++ code for the page's name does not find the method.
  b.Bind("stream", "Service", "Stats", &S::GetStats, s);
  b.Bind("stream", "Service", "Stop", &S::Stop, s);
  b.Bind("stream", "Service", "StopPreviewAudio", &S::StopPreviewAudio, s);
  b.Bind("stream", "Service", "Thumbnail", &S::Thumbnail, s);
  b.Bind("stream", "Service", "Update", &S::Update, s);
  b.Bind("stream", "Service", "ViewerAnswer", &S::ViewerAnswer, s);
  b.Bind("stream", "Service", "ViewerICE", &S::ViewerICE, s);
  b.Bind("stream", "Service", "Viewers", &S::Viewers, s);
}

}  // namespace kx::launcher
