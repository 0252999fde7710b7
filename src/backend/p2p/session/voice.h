#pragma once
// The voice channel beside a game tunnel: an unordered data channel
// without retransmission, "voice-udp", carrying the game's voice-chat
// datagrams into the UDP port bridge. Each message is a 2-byte big-endian
// port and the datagram; port 0 is the bridge's control frame. The voice
// channel never decides an attempt: when it fails the game goes on.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backend/udpbridge/udpbridge.h"
#include "platform/webrtc/webrtc.h"

namespace kx::p2p::session {

inline constexpr std::string_view kVoiceChannelLabel = "voice-udp";
inline constexpr auto kVoicePortRefresh = std::chrono::seconds(5);
inline constexpr std::string_view kVoiceBridgeTag = "p2p";

// The port and datagram of a channel message; nothing for one shorter
// than 2 bytes. A 2-byte message is an empty datagram (the bridge decides
// what that means).
std::optional<std::pair<std::uint16_t, std::string_view>> voiceFrameFrom(std::string_view msg);

// One message per datagram on dc.
udpbridge::FrameSender voiceFrameSender(std::shared_ptr<webrtc::DataChannel> dc);

// Offering side: makes the channel on pc (after the game channel, before
// the offer) and plugs it into guest. A failure is traced and ignored.
void createGuestUDPChannel(webrtc::PeerConnection* pc, const std::shared_ptr<udpbridge::Guest>& guest);

// How the answering side makes its bridge host (a seam for tests).
using VoiceHostMaker =
    std::function<Result<std::shared_ptr<udpbridge::Host>>(const std::vector<int>& ports, udpbridge::FrameSender)>;

// Answering side: serves an announced voice channel with a bridge host
// over ports(), re-read every refresh. Without ports the channel is
// closed. A host made while the channel closed is closed at once.
void attachHostUDPChannel(const std::shared_ptr<webrtc::DataChannel>& dc, std::function<std::vector<int>()> ports,
                          std::chrono::milliseconds refresh = kVoicePortRefresh, VoiceHostMaker makeHost = {});

}  // namespace kx::p2p::session
