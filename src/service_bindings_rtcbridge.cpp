/*
 * Publishes the methods of one rtcbridge::Service object to the page, each under a package, type
 * and method name. The function only registers member pointers in the table it is given; it runs
 * no service method itself.
 */
#include "backend/rtcbridge/service.h"
#include "service_bindings.h"

namespace kx::launcher {

// s is handed on as a plain pointer and ownership stays with the caller, so the service has to
// live as long as calls can arrive through b.
void bindRtcBridge(webview::Bindings& b, rtcbridge::Service* s) {
  using S = rtcbridge::Service;
  // The strings are what the page calls by, and the member pointer picks the code. Renaming a C++
  // method does not rename it for the page.
  b.Bind("rtcbridge", "Service", "Info", &S::Info, s);
  b.Bind("rtcbridge", "Service", "Log", &S::Log, s);
  b.Bind("rtcbridge", "Service", "CreatePeer", &S::CreatePeer, s);
  b.Bind("rtcbridge", "Service", "ClosePeer", &S::ClosePeer, s);
  b.Bind("rtcbridge", "Service", "SetConfiguration", &S::SetConfiguration, s);
  b.Bind("rtcbridge", "Service", "AddTransceiver", &S::AddTransceiver, s);
  b.Bind("rtcbridge", "Service", "SetTrack", &S::SetTrack, s);
  b.Bind("rtcbridge", "Service", "SetDirection", &S::SetDirection, s);
  b.Bind("rtcbridge", "Service", "StopTransceiver", &S::StopTransceiver, s);
  b.Bind("rtcbridge", "Service", "SetParameters", &S::SetParameters, s);
  b.Bind("rtcbridge", "Service", "CreateOffer", &S::CreateOffer, s);
  b.Bind("rtcbridge", "Service", "CreateAnswer", &S::CreateAnswer, s);
  b.Bind("rtcbridge", "Service", "SetLocalDescription", &S::SetLocalDescription, s);
  b.Bind("rtcbridge", "Service", "SetRemoteDescription", &S::SetRemoteDescription, s);
  b.Bind("rtcbridge", "Service", "AddICECandidate", &S::AddICECandidate, s);
  b.Bind("rtcbridge", "Service", "RestartICE", &S::RestartICE, s);
  b.Bind("rtcbridge", "Service", "CreateDataChannel", &S::CreateDataChannel, s);
  b.Bind("rtcbridge", "Service", "DataChannelSend", &S::DataChannelSend, s);
  b.Bind("rtcbridge", "Service", "DataChannelClose", &S::DataChannelClose, s);
  b.Bind("rtcbridge", "Service", "GetStats", &S::GetStats, s);
}

}  // namespace kx::launcher
