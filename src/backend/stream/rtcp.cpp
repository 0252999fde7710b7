#include "backend/stream/rtcp.h"

namespace kx::stream {

namespace {
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

rtcpFeedback parseRTCP(std::string_view packet) {
  rtcpFeedback out;
  auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  size_t n = packet.size();
  size_t off = 0;
  while (off + 4 <= n) {
    const unsigned char* h = p + off;
    if ((h[0] >> 6) != 2) break;
    int count = h[0] & 0x1f;
    int type = h[1];
    size_t len = (size_t(h[2]) << 8 | h[3]) * 4 + 4;
    if (off + len > n) break;
    const unsigned char* body = h + 4;
    size_t bodyLen = len - 4;
    // Receiver report (201): sender SSRC then blocks of 24 bytes; a sender
    // report (200) has 20 more bytes of sender info before its blocks.
    if (type == 200 || type == 201) {
      size_t skip = type == 200 ? 24 : 4;
      std::vector<receptionReport> blocks;
      for (int i = 0; i < count && skip + size_t(i + 1) * 24 <= bodyLen; ++i) {
        const unsigned char* b = body + skip + size_t(i) * 24;
        blocks.push_back({be32(b), be32(b + 8)});
      }
      if (type == 201 || !blocks.empty()) out.reports.push_back(std::move(blocks));
    } else if (type == 206 && (count == 1 || count == 4)) {
      ++out.keyRequests;  // PLI (fmt 1) or FIR (fmt 4)
    }
    off += len;
  }
  return out;
}

}  // namespace kx::stream
