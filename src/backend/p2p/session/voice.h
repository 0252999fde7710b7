#pragma once
// The voice channel beside a game tunnel: an unordered data channel
// without retransmission, "voice-udp", carrying the game's voice-chat
// datagrams into the UDP port bridge. Each message is a 2-byte big-endian
// port and the datagram; port 0 is the bridge's control frame. The voice
// channel never decides an attempt: when it fails the game goes on.
#include <functional>
#include <memory>
#include <vector>

#include "backend/udpbridge/udpbridge.h"
#include "platform/webrtc/webrtc.h"

namespace kx::p2p::session {

inline constexpr std::string_view kVoiceChannelLabel = "voice-udp";
inline constexpr auto kVoicePortRefresh = std::chrono::seconds(5);
inline constexpr std::string_view kVoiceBridgeTag = "p2p";

// One message per datagram on dc.
udpbridge::FrameSender voiceFrameSender(std::shared_ptr<webrtc::DataChannel> dc);

// Offering side: makes the channel on pc (after the game channel, before
// the offer) and plugs it into guest. A failure is traced and ignored.
void createGuestUDPChannel(webrtc::PeerConnection* pc, const std::shared_ptr<udpbridge::Guest>& guest);

// Answering side: serves an announced voice channel with a bridge host
// over ports(), re-read every refresh. Without ports the channel is
// closed.
void attachHostUDPChannel(const std::shared_ptr<webrtc::DataChannel>& dc, std::function<std::vector<int>()> ports,
                          std::chrono::milliseconds refresh = kVoicePortRefresh);

}  // namespace kx::p2p::session
