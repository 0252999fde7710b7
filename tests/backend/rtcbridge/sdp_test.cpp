/*
 * Checks the SDP helpers on short hand-written texts, with no peers or network involved. The first
 * tests build descriptions from a fixed session header plus media sections and run tables of cases
 * over parsing, the Opus bitrate cap and the decision whether negotiation is needed. The last one
 * rewrites the payload numbers of a whole sample offer and parses the result again to compare it
 * format by format. Since most tests go through parseSDP, a fault there shows up in several of
 * them at once.
 */
#include "backend/rtcbridge/sdp.h"

#include <gtest/gtest.h>

#include "core/strings.h"

namespace kx::rtcbridge {
namespace {

// Sections are joined with nothing between them, so each must end with its own line break.
std::string sdpOf(const std::vector<std::string>& sections) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const auto& m : sections) s += m;
  return s;
}

// An empty dir leaves the direction line out, which is not the same as writing sendrecv even
// though both read alike. Anything in extra must be whole lines with their line breaks.
std::string section(const std::string& media, const std::string& mid, const std::string& dir,
                    const std::string& extra = "") {
  return "m=" + media + " 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid + "\r\n" +
         (dir.empty() ? "" : "a=" + dir + "\r\n") + extra;
}

TEST(RtcBridgeSDP, ParseAndAttributes) {
  auto d = parseSDP(sdpOf({section("audio", "0", "sendonly", "a=msid:s t\r\n"), section("video", "1", "")}));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->media.size(), 2u);
  EXPECT_EQ(d->media[0].direction(), "sendonly");
  // This section has no direction line, and SDP then means sendrecv.
  EXPECT_EQ(d->media[1].direction(), "sendrecv");
  EXPECT_EQ(*d->media[0].attr("msid"), "s t");
  // byMid points into the parsed document and does not copy, so the result is good only while d
  // lives. An unknown mid gives null.
  EXPECT_EQ(d->byMid("1"), &d->media[1]);
  EXPECT_EQ(d->byMid("2"), nullptr);
  // Text that is empty or not SDP is an error, not a document without media.
  EXPECT_FALSE(parseSDP(""));
  EXPECT_FALSE(parseSDP("hello"));
}

TEST(RtcBridgeSDP, OpusMaxAverageBitrate) {
  struct Case {
    std::string attrs;
    int want;
  };
  // 0 stands for "no cap given". Codec and parameter names match in any case, and spaces around
  // the name and the value are ignored, so " MaxAverageBitrate = 20000 " gives 20000. The
  // parameter counts only on an Opus format: the L16 row gives 0, and so does the row whose rtpmap
  // has a trailing word, despite its 9000. A value that is not a number also gives 0.
  const Case cases[] = {
      {"a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;maxaveragebitrate=24000\r\n", 24000},
      {"a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111  MaxAverageBitrate = 20000 \r\n", 20000},
      {"a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 x=1; MaxAverageBitrate = 20000 \r\n", 20000},
      {"a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n", 0},
      {"a=rtpmap:100 L16/48000/2\r\na=fmtp:100 maxaveragebitrate=24000\r\n", 0},
      {"a=rtpmap:111 opus/48000/2\r\na=fmtp:111 maxaveragebitrate=abc\r\n", 0},
      {"a=rtpmap:111 opus/48000/2 extra\r\na=fmtp:111 maxaveragebitrate=9000\r\n", 0},
  };
  for (const auto& c : cases) {
    auto d = parseSDP(sdpOf({section("audio", "0", "", c.attrs)}));
    ASSERT_TRUE(d);
    EXPECT_EQ(opusMaxBitrate(d->media[0]), c.want) << c.attrs;
  }
}

TEST(RtcBridgeSDP, NegotiationNeeded) {
  const std::string offerSendrecv = sdpOf({section("audio", "0", "sendrecv", "a=msid:s t\r\n")});
  const std::string answerRecvonly = sdpOf({section("audio", "0", "recvonly")});
  const std::string appOnly = sdpOf({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"});
  // The fields are stopped, mid, direction and msid. The msid "s t" is the one in offerSendrecv,
  // so this transceiver agrees with that offer, and rows that need a mismatch change one part of
  // it.
  nnTransceiver sending{false, "0", "sendrecv", "s t"};
  struct Case {
    std::string name;
    // Fields a row leaves out keep their defaults, so a row names just what its case is about.
    nnInput in;
    bool want;
  };
  // With no local description, a transceiver, even a stopped one, or a data channel is enough for
  // true, and restart is enough in any case. After our own offer, a direction passes if it equals
  // the offered one or the answer's turned round. With sendrecv offered and recvonly answered,
  // sendrecv passes, but inactive is neither sendrecv nor sendonly and gives true.
  const Case cases[] = {
      {"nothing at all", {}, false},
      {"one transceiver, no description", {.transceivers = {{}}}, true},
      {"stopped counts before negotiation", {.transceivers = {{.stopped = true}}}, true},
      {"a data channel before negotiation", {.hasDC = true}, true},
      {"restart", {.restart = true, .localType = "offer", .localSDP = appOnly}, true},
      {"negotiated and matching",
       {.localType = "offer", .localSDP = offerSendrecv, .remoteType = "answer", .remoteSDP = answerRecvonly,
        .transceivers = {sending}},
       false},
      {"no mid yet",
       {.localType = "offer", .localSDP = offerSendrecv, .remoteType = "answer", .remoteSDP = answerRecvonly,
        .transceivers = {sending, {false, std::nullopt, "recvonly", std::nullopt}}},
       true},
      {"new send track",
       {.localType = "offer", .localSDP = offerSendrecv, .remoteType = "answer", .remoteSDP = answerRecvonly,
        .transceivers = {{false, "0", "sendrecv", "s other"}}},
       true},
      {"direction changed since the offer",
       {.localType = "offer", .localSDP = offerSendrecv, .remoteType = "answer", .remoteSDP = answerRecvonly,
        .transceivers = {{false, "0", "inactive", std::nullopt}}},
       true},
      {"offer without an answer",
       {.localType = "offer", .localSDP = offerSendrecv, .transceivers = {sending}},
       true},
      {"data channel missing from the description",
       {.hasDC = true, .localType = "offer", .localSDP = offerSendrecv, .remoteType = "answer",
        .remoteSDP = answerRecvonly, .transceivers = {sending}},
       true},
      {"stopped transceivers are not looked at",
       {.localType = "offer", .localSDP = appOnly, .transceivers = {{.stopped = true, .mid = "9"}}},
       false},
      // Answerer: the offer sends and receives, we only receive.
      {"answer matches the intersection",
       {.localType = "answer", .localSDP = sdpOf({section("audio", "0", "recvonly")}), .remoteType = "offer",
        .remoteSDP = sdpOf({section("audio", "0", "sendrecv")}),
        .transceivers = {{false, "0", "recvonly", std::nullopt}}},
       false},
      {"answer narrower than now allowed",
       {.localType = "answer", .localSDP = sdpOf({section("audio", "0", "recvonly", "a=msid:s t\r\n")}),
        .remoteType = "offer", .remoteSDP = sdpOf({section("audio", "0", "sendrecv")}),
        .transceivers = {sending}},
       true},
      {"answer to a recvonly offer",
       {.localType = "answer", .localSDP = sdpOf({section("audio", "0", "sendonly", "a=msid:s t\r\n")}),
        .remoteType = "offer", .remoteSDP = sdpOf({section("audio", "0", "recvonly")}),
        .transceivers = {sending}},
       false},
      {"unparsable local counts as missing", {.localType = "offer", .localSDP = "junk", .transceivers = {{}}}, true},
  };
  // When we answered, the local direction is compared with what both sides allow. For a sendrecv
  // transceiver, a recvonly offer turned round is sendonly, the overlap is sendonly, and that is
  // what we answered: false. Against a sendrecv offer the overlap is sendrecv, the recvonly answer
  // is narrower, and the result is true.
  for (const auto& c : cases) EXPECT_EQ(negotiationNeeded(c.in), c.want) << c.name;
}

// The shape of the stack's own offers: its numbers for everything.
const char kStackOffer[] =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 63 103 110\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:63 opus/48000/2\r\n"
    "a=rtcp-fb:63 transport-cc\r\n"
    "a=fmtp:63 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:103 red/48000/2\r\n"
    "a=fmtp:103 63/63\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 111\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:98 VP8/90000\r\n"
    "a=rtcp-fb:98 nack pli\r\n"
    "a=rtpmap:99 rtx/90000\r\n"
    "a=fmtp:99 apt=98\r\n"
    "a=rtpmap:100 H264/90000\r\n"
    "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:101 rtx/90000\r\n"
    "a=fmtp:101 apt=100\r\n"
    "a=rtpmap:111 H264/90000\r\n"
    "a=fmtp:111 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n";

TEST(RtcBridgeSDP, OffersGetTheTableNumbers) {
  // The sample makes the old and new numbers overlap: VP8 moves from 98 to 96 while the H264 on 96
  // moves to 102. The rewrite must therefore map from the original numbers; replacing them one
  // after another could merge two formats.
  const auto out = rewritePayloadTypes(kStackOffer, codecTable({"h264", "vp8"}));
  auto d = parseSDP(out);
  ASSERT_TRUE(d) << out;
  // rtpmap by name (with the H.264 profile) → number.
  std::map<std::string, int> got;
  std::map<int, std::string> apt;
  for (const auto& m : d->media) {
    std::map<int, std::string> fmtp;
    // Parameters are collected first because the names built in the next loop need them.
    for (const auto& v : m.attrValues("fmtp")) {
      auto c = strings::Cut(v, " ");
      fmtp[std::stoi(std::string(c.before))] = std::string(c.after);
    }
    for (const auto& v : m.attrValues("rtpmap")) {
      auto c = strings::Cut(v, " ");
      const int pt = std::stoi(std::string(c.before));
      std::string name(c.after);
      // Several formats are called H264, so the tail of the parameters joins the name, as in
      // "H264/90000mode=1;profile-level-id=42001f". If a format lost its parameters in the
      // rewrite, substr would throw and fail the test.
      if (strings::HasPrefix(name, "H264")) name += fmtp[pt].substr(fmtp[pt].find("mode="));
      // RTX formats all share one name and can be told apart only by the apt they point to, so
      // they are kept by number in a map of their own.
      if (strings::HasPrefix(name, "rtx")) {
        apt[pt] = fmtp[pt];
        continue;
      }
      // A second entry under the same key would overwrite the first and hide a format from the
      // checks below.
      EXPECT_FALSE(got.contains(name + "@" + m.media)) << name;
      got[name + "@" + m.media] = pt;
    }
  }
  EXPECT_EQ(got["opus/48000/2@audio"], 111);
  EXPECT_EQ(got["VP8/90000@video"], 96);
  EXPECT_EQ(got["H264/90000mode=1;profile-level-id=42e01f@video"], 127);
  EXPECT_EQ(got["H264/90000mode=1;profile-level-id=42001f@video"], 102);
  // Not in the table: moved off the numbers the table took.
  const int pm0 = got["H264/90000mode=0;profile-level-id=42e01f@video"];
  EXPECT_TRUE(pm0 != 96 && pm0 != 127 && pm0 != 102) << pm0;
  // Every RTX still repairs the codec it repaired.
  std::set<std::string> repaired;
  for (auto& [pt, f] : apt) repaired.insert(f);
  // Three targets, not four: the packetization-mode=0 format has no RTX in the sample.
  EXPECT_EQ(repaired, (std::set<std::string>{"apt=102", "apt=96", "apt=127"}));
  // Feedback and RED follow their formats; m= lines list the new numbers.
  EXPECT_NE(out.find("a=rtcp-fb:111 transport-cc\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=rtcp-fb:102 ccm fir\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=rtcp-fb:96 nack pli\r\n"), std::string::npos);
  // RED names its inner format by number, so "63/63" has to become "111/111" along with Opus.
  EXPECT_NE(out.find(" 111/111\r\n"), std::string::npos);
  // The order in the m= line is the order of preference and must stay: "63 103 110" becomes "111
  // 103 110".
  EXPECT_NE(out.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 103 110\r\n"), std::string::npos) << out;
  // Rewriting twice changes nothing more.
  EXPECT_EQ(rewritePayloadTypes(out, codecTable({"h264", "vp8"})), out);
}

}  // namespace
}  // namespace kx::rtcbridge
