#pragma once
// What the broadcast reads from a viewer's RTCP: receiver reports (for
// delivery progress) and key-frame requests (PLI, FIR).
#include <cstdint>
#include <string_view>
#include <vector>

namespace kx::stream {

struct receptionReport {
  std::uint32_t ssrc = 0;
  std::uint32_t extHighestSeq = 0;
};

struct rtcpFeedback {
  // One entry per receiver report (and per sender report carrying blocks).
  std::vector<std::vector<receptionReport>> reports;
  int keyRequests = 0;  // PLI and FIR packets
};

// Walks a compound RTCP packet; a malformed tail is ignored.
rtcpFeedback parseRTCP(std::string_view packet);

}  // namespace kx::stream
