#pragma once
// The stack behind the layer, for .cpp files of this folder and of the
// media bridge and broadcast areas only: never include it from a header
// that other areas see. Every translation unit that includes it is built
// with DCHECK_ALWAYS_ON (the packaged library is, and its class layouts
// depend on it); link kx_webrtc_native to get that and the include paths.
#include <functional>
#include <memory>

#include <api/peer_connection_interface.h>
#include <api/scoped_refptr.h>
#include <rtc_base/thread.h>

#include "platform/webrtc/webrtc.h"

namespace kx::webrtc {

// Changes the stack's factory dependencies before the factory is made:
// media engines, codec factories, an audio device module, an event log.
// The threads are already filled in.
using DependencyHook = std::function<void(::webrtc::PeerConnectionFactoryDependencies& deps)>;

// A factory whose dependencies a hook shaped. With no hook (or a hook that
// leaves media_engine empty) the factory carries data channels only.
Result<std::shared_ptr<Factory>> NewFactoryWithDependencies(const FactoryOptions& opts, DependencyHook hook);

// The stack's own objects behind ours. The pointers stay valid while the
// owning layer object lives.
::webrtc::PeerConnectionFactoryInterface* NativeFactory(Factory& f);
rtc::Thread* SignalingThread(Factory& f);
rtc::Thread* WorkerThread(Factory& f);
rtc::Thread* NetworkThread(Factory& f);
::webrtc::PeerConnectionInterface* NativePeerConnection(PeerConnection& pc);
::webrtc::DataChannelInterface* NativeDataChannel(DataChannel& dc);

// Extra observer of a peer connection's stack events (tracks, renegotiation),
// called on the signalling thread after the layer's own handling.
void AddNativeObserver(PeerConnection& pc, std::shared_ptr<::webrtc::PeerConnectionObserver> observer);

// Wraps a channel the stack made (for example one announced by a remote
// peer that another observer saw first). Given the connection's signalling
// thread, sends take one trip to it instead of two and the buffered amount
// is read without one. That thread must be a factory's of this layer (its
// socket server watches descriptors for WatchReadable).
std::shared_ptr<DataChannel> WrapDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc,
                                             rtc::Thread* signaling = nullptr);

// The stack's error as ours: "<type>: <message>".
Error ErrorFromRTC(const ::webrtc::RTCError& err);

}  // namespace kx::webrtc
