/*
 * Checks how the page's JSON peer configuration becomes settings: ICE servers, relay-only mode,
 * loopback and the ordered codec table. Text is unmarshalled into a peerConfig, and its accessors
 * normalise the raw values when asked. The codec names they return are the input for codecTable.
 */
#include "backend/rtcbridge/config.h"

#include <gtest/gtest.h>

namespace kx::rtcbridge {
namespace {

// A parse failure is recorded without stopping the test; the caller then works on whatever c
// holds.
peerConfig parse(const std::string& text) {
  peerConfig c;
  EXPECT_TRUE(json::Unmarshal(text, c)) << text;
  return c;
}

TEST(RtcBridgeConfig, ICEServerURLs) {
  struct Case {
    std::string json;
    std::vector<iceServer> want;
  };
  // "urls" may be a string or a list, and "url" is appended to it. Entries are trimmed and blank
  // ones dropped. A server left without a URL disappears completely.
  const Case cases[] = {
      {R"({"iceServers":[{"urls":"stun:a:3478","url":"  turn:b:3478  ","username":"u","credential":"p"}]})",
       {{{"stun:a:3478", "turn:b:3478"}, "u", "p"}}},
      {R"({"iceServers":[{"urls":["stun:a", " ", "", " stun:c "]}]})", {{{"stun:a", "stun:c"}, "", ""}}},
      {R"({"iceServers":[{"urls":5}]})", {}},
      {R"({"iceServers":[{"urls":["", "  "]}]})", {}},
      {R"({"iceServers":[{"urls":null,"url":"stun:x"},{"urls":"   "}]})", {{{"stun:x"}, "", ""}}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.json).iceServers(), c.want) << c.json;
}

TEST(RtcBridgeConfig, TransportPolicyIsExact) {
  struct Case {
    std::string policy;
    bool relay;
  };
  // The policy is neither trimmed nor lower-cased, so near misses such as "Relay" do not restrict
  // the connection to relays.
  for (Case c : {Case{"relay", true}, Case{"Relay", false}, Case{" relay", false}, Case{"all", false}, Case{"", false}}) {
    peerConfig p;
    p.ICETransportPolicy = c.policy;
    EXPECT_EQ(p.relayOnly(), c.relay) << c.policy;
  }
}

TEST(RtcBridgeConfig, VideoCodecsAndTable) {
  struct Case {
    std::string json;
    std::vector<std::string> names;
    std::vector<int> pts;
  };
  // Names are trimmed, lower-cased, freed of duplicates and filtered to known ones, keeping the
  // page's order. If none is left, vp8 is used. Opus leads the table with 111.
  const Case cases[] = {
      {R"({"kxVideoCodecs":["H264 ","vp8","h264","av1"]})", {"h264", "vp8"}, {111, 127, 102, 125, 123, 96}},
      {R"({})", {"vp8"}, {111, 96}},
      {R"({"kxVideoCodecs":["av1"]})", {"vp8"}, {111, 96}},
      {R"({"kxVideoCodecs":[]})", {"vp8"}, {111, 96}},
      {R"({"kxVideoCodecs":["VP9","vp8"]})", {"vp9", "vp8"}, {111, 98, 96}},
  };
  for (const auto& c : cases) {
    auto names = parse(c.json).videoCodecs();
    EXPECT_EQ(names, c.names) << c.json;
    std::vector<int> pts;
    for (const auto& e : codecTable(names)) pts.push_back(e.pt);
    EXPECT_EQ(pts, c.pts) << c.json;
  }
  auto t = codecTable({"h264", "vp9"});
  EXPECT_EQ(t[0].mime, "audio/opus");
  EXPECT_EQ(t[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(t[0].channels, 2);
  // H264 takes four entries, indexes 1 to 4, which puts vp9 at index 5.
  EXPECT_EQ(t[2].fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(t[5].fmtp, "profile-id=0");
}

TEST(RtcBridgeConfig, OtherKeysIgnoredLoopbackRead) {
  auto c = parse(R"({"kxLoopback":true,"bundlePolicy":"balanced","iceTransportPolicy":"relay"})");
  EXPECT_TRUE(c.Loopback);
  EXPECT_TRUE(c.relayOnly());
  peerConfig bad;
  EXPECT_FALSE(json::Unmarshal("{", bad));
}

}  // namespace
}  // namespace kx::rtcbridge
