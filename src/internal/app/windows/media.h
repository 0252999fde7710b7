#pragma once
// The web view's media switches: calls and broadcasts run inside the page
// and need the media stream, WebRTC, Web Audio and Media Source
// Extensions, which are switched on in every web view of the process as
// soon as it is parented (a hook), or found afterwards (a search). Requests
// of the app's own pages for the microphone, the camera and the device
// list are granted without asking; those of any other origin are refused.
// The overlay's focus switch lives here too.
#include <string>

#include "core/context.h"

namespace kx::app::windows {

// What the first switch-on achieved; see kx_media_status.
struct MediaStatus {
  int webrtc = -1;  // 1 on, 0 set but reads off, -1 no such setting
  int source = 0;   // 1 switched on by the hook (before the page loaded), 0 by the search
  int major = 0, minor = 0, micro = 0;
  int webaudio = -1;
  int mse = -1;
};

// Native operations, called directly against GTK 3 and WebKitGTK 4.1.
// Installs the "parent-set" emission hook once per process.
void kx_install_media_hook();
// Queues one search on the next idle moment of the GUI loop and a search
// every 20 ms until one finds a web view (at most 500 tries).
void kx_enable_media();
// 1 and the outputs filled once the first web view is switched on; else 0.
int kx_media_status(int* webrtc, int* source, int* major, int* minor, int* micro, int* webaudio, int* mse);
// Every toplevel window of the process stops taking the focus when mapped
// or clicked. GUI thread only.
void disable_focus_on_map();

// Web views switched on after this get WebKit's mock microphone and camera
// instead of the machine's devices (page tests under QA control).
void UseMockCaptureDevices();

// Installs the hook, queues the search and, the first time in the process,
// starts the status task that logs once what was achieved.
void EnableWebViewMedia();

// The status task's line for a status.
std::string mediaStatusLine(const MediaStatus& s);
// Asks kx_media_status every poll until the deadline; logs the status
// line, or the failure line when the deadline passes; stops silently
// when ctx ends.
void logWebViewMedia(const Context& ctx, Duration deadline = std::chrono::seconds(15),
                     Duration poll = std::chrono::milliseconds(100));

namespace detail {
// Web views switched on so far, and searches run (idle and timed).
int SwitchedOn();
int Searches();
}  // namespace detail

}  // namespace kx::app::windows
