/*
 * Declares the state that a factory and its peer connections share through one shared_ptr, so the
 * threads stop only after the last holder lets go.
 */
#pragma once
// Shared between the layer's own .cpp files.
#include "platform/webrtc/native.h"

namespace kx::webrtc {

struct FactoryCore {
  FactoryOptions opts;
  std::unique_ptr<rtc::Thread> network, worker, signaling;
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;
  ~FactoryCore();
};

Result<std::shared_ptr<PeerConnection>> newPeerConnection(const std::shared_ptr<FactoryCore>& core,
                                                          const Configuration& config);

}  // namespace kx::webrtc
