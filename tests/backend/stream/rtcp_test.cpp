/*
 * Builds RTCP packets byte by byte and checks what parseRTCP extracts from them. The helpers
 * produce reports and payload feedback with correct headers, and the table joins or cuts their
 * output to form compound and truncated input. The parser's result is compared as one list of
 * blocks per report, plus a count of key-frame requests.
 */
#include "backend/stream/rtcp.h"

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

// RTCP fields are big-endian, so the highest byte goes first.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A receiver report (or, with sender info, a sender report) with blocks
// of (ssrc, extended highest sequence number).
std::string report(bool sender, std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks) {
  std::string body = be32(0xabcdef01);
  if (sender) body += std::string(20, '\0');
  for (auto [ssrc, seq] : blocks) body += be32(ssrc) + be32(0) + be32(seq) + be32(0) + be32(0) + be32(0);
  // The length field counts 32-bit words minus one, header included. One block without sender info
  // makes a 28-byte body, 32 bytes in all, so the field holds 7.
  std::size_t words = (body.size() + 4) / 4 - 1;
  // The low five bits of the first byte carry the block count, so this helper can describe at most
  // 31 blocks.
  return std::string{char(0x80 | blocks.size()), char(sender ? 200 : 201), char(words >> 8), char(words)} + body;
}

std::string feedback(int fmt) {
  std::string body = be32(1) + be32(0x1234);
  // FIR, format 4, needs an eight-byte entry after the two SSRCs; PLI, format 1, has none.
  if (fmt == 4) body += be32(0x1234) + be32(0);
  std::size_t words = (body.size() + 4) / 4 - 1;
  return std::string{char(0x80 | fmt), char(206), char(words >> 8), char(words)} + body;
}

TEST(BroadcastRTCP, ParseTable) {
  struct Case {
    const char* name;
    std::string packet;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> reports;
    int keys;
  };
  // An empty receiver report still yields one empty list, while a sender report without blocks
  // yields no list. The truncated case keeps 6 of 12 bytes, so its header promises more than is
  // there. The last case passes its length explicitly because a zero byte would otherwise end the
  // string.
  const Case cases[] = {
      {"receiver report", report(false, {{0x1234, 70000}, {0x5678, 9}}), {{{0x1234, 70000}, {0x5678, 9}}}, 0},
      {"empty receiver report", report(false, {}), {{}}, 0},
      {"sender report with a block", report(true, {{0x1234, 5}}), {{{0x1234, 5}}}, 0},
      {"sender report without blocks", report(true, {}), {}, 0},
      {"compound: report then PLI", report(false, {{0x1234, 3}}) + feedback(1), {{{0x1234, 3}}}, 1},
      {"FIR", feedback(4), {}, 1},
      {"other feedback (REMB)", feedback(15), {}, 0},
      {"truncated tail ignored", report(false, {{0x1234, 8}}) + feedback(1).substr(0, 6), {{{0x1234, 8}}}, 0},
      {"not RTCP", std::string("\x10\x20\x00\x01junk", 8), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtcpFeedback fb = parseRTCP(c.packet);
    // The sizes are asserted first because the loops below index both sides.
    ASSERT_EQ(fb.reports.size(), c.reports.size());
    for (size_t i = 0; i < c.reports.size(); ++i) {
      ASSERT_EQ(fb.reports[i].size(), c.reports[i].size());
      for (size_t j = 0; j < c.reports[i].size(); ++j) {
        EXPECT_EQ(fb.reports[i][j].ssrc, c.reports[i][j].first);
        EXPECT_EQ(fb.reports[i][j].extHighestSeq, c.reports[i][j].second);
      }
    }
    EXPECT_EQ(fb.keyRequests, c.keys);
  }
}

}  // namespace
}  // namespace kx::stream
