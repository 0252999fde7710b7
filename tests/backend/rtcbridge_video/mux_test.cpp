/*
 * Checks the muxers byte by byte: single EBML elements, the WebM init segment and clusters, and
 * the init and media segments of fragmented MP4. WebM output is read through Payload, a byte
 * search for an element's id, while MP4 output goes through Walk, which records boxes by path so
 * that later checks can address a field as box offset plus field offset. Expected sizes and
 * offsets are literal, so a change of layout in the muxers has to be carried into the tables here.
 */
#include "backend/rtcbridge/mux.h"

#include <gtest/gtest.h>

#include <map>

#include "backend/rtcbridge_video/bytes.h"

namespace kx::rtcbridge {
namespace {

using testing::BE;
using testing::H;
using testing::Hex;

// A size field takes a fixed eight bytes, 01 and a 7-byte big-endian length, even for a one-byte
// payload. Integers take the fewest bytes that keep their value: 1000000 is 0f 42 40, so its
// length is 3. Signed values also need the right top bit: -200 is ff 38, since 38 alone would read
// as +56, and 128 is 00 80, since 80 alone would read as -128.
TEST(Mux, EBMLElements) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> write;
    std::string want;
  } cases[] = {
      {"uint 1000000, 3-byte id", [](std::string& b) { ebmlUint(b, 0x2AD7B1, 1000000); },
       "2a d7 b1 01 00 00 00 00 00 00 03 0f 42 40"},
      {"uint 0 is one byte", [](std::string& b) { ebmlUint(b, 0x9B, 0); }, "9b 01 00 00 00 00 00 00 01 00"},
      {"uint 255", [](std::string& b) { ebmlUint(b, 0xD7, 255); }, "d7 01 00 00 00 00 00 00 01 ff"},
      {"uint 256", [](std::string& b) { ebmlUint(b, 0xD7, 256); }, "d7 01 00 00 00 00 00 00 02 01 00"},
      {"uint max", [](std::string& b) { ebmlUint(b, 0xD7, ~0ull); },
       "d7 01 00 00 00 00 00 00 08 ff ff ff ff ff ff ff ff"},
      {"int -33", [](std::string& b) { ebmlInt(b, 0xFB, -33); }, "fb 01 00 00 00 00 00 00 01 df"},
      {"int -200 keeps the sign byte", [](std::string& b) { ebmlInt(b, 0xFB, -200); },
       "fb 01 00 00 00 00 00 00 02 ff 38"},
      {"int -1", [](std::string& b) { ebmlInt(b, 0xFB, -1); }, "fb 01 00 00 00 00 00 00 01 ff"},
      {"int 0", [](std::string& b) { ebmlInt(b, 0xFB, 0); }, "fb 01 00 00 00 00 00 00 01 00"},
      {"int 128 needs a 00 in front", [](std::string& b) { ebmlInt(b, 0xFB, 128); },
       "fb 01 00 00 00 00 00 00 02 00 80"},
      {"int -128", [](std::string& b) { ebmlInt(b, 0xFB, -128); }, "fb 01 00 00 00 00 00 00 01 80"},
      {"int min", [](std::string& b) { ebmlInt(b, 0xFB, INT64_MIN); },
       "fb 01 00 00 00 00 00 00 08 80 00 00 00 00 00 00 00"},
      {"4-byte id, string payload", [](std::string& b) { ebmlElem(b, 0x1A45DFA3, "ab"); },
       "1a 45 df a3 01 00 00 00 00 00 00 02 61 62"},
      {"2-byte id, empty payload", [](std::string& b) { ebmlElem(b, 0x4282, ""); }, "42 82 01 00 00 00 00 00 00 00"},
      {"appends", [](std::string& b) { b = "\x01"; ebmlUint(b, 0x83, 1); }, "01 83 01 00 00 00 00 00 00 01 01"},
  };
  for (const auto& c : cases) {
    std::string b;
    c.write(b);
    EXPECT_EQ(Hex(b), c.want) << c.name;
  }
}

// Finds the first element with this id (its written bytes, then the 01 that
// opens every size) in b and gives its payload.
std::string Payload(std::string_view b, std::string_view idBytes) {
  // This is a search, not a parse, so the id and 01 must not turn up earlier inside another
  // payload. With id e7 in "e7 01 00 00 00 00 00 00 01 21", at is 0, the length 1 is read from
  // offset 2, and the payload starts at offset 9.
  const size_t at = b.find(std::string(idBytes) + '\x01');
  if (at == std::string::npos) return "<missing>";
  const size_t n = BE(b, at + idBytes.size() + 1, 7);
  return std::string(b.substr(at + idBytes.size() + 8, n));
}

TEST(Mux, WebMInit) {
  const std::string init = webmInit("V_VP8", 1280, 720);
  // 92 + 12 + 82 + 122 = 308, so the parts fill the segment with no gap. An element's stored
  // length leaves out its 4-byte id and 8-byte size, hence the + 12 below.
  EXPECT_EQ(init.size(), 308u);
  EXPECT_EQ(Hex(init.substr(0, 12)), "1a 45 df a3 01 00 00 00 00 00 00 50");
  // 92-byte EBML header, Segment with the unknown size, 82-byte Info,
  // 122-byte Tracks.
  EXPECT_EQ(Hex(init.substr(92, 12)), "18 53 80 67 01 ff ff ff ff ff ff ff");
  EXPECT_EQ(Hex(init.substr(104, 4)), "15 49 a9 66");
  EXPECT_EQ(BE(init, 109, 7) + 12, 82u);
  EXPECT_EQ(Hex(init.substr(186, 4)), "16 54 ae 6b");
  EXPECT_EQ(BE(init, 191, 7) + 12, 122u);
  EXPECT_EQ(Payload(init, H("42 82")), "webm");
  EXPECT_NE(init.find(H("86 01 00 00 00 00 00 00 05") + "V_VP8"), std::string::npos);
  EXPECT_EQ(Payload(init, H("4d 80")), "kestrova-rtcbridge");
  EXPECT_EQ(Payload(init, H("57 41")), "kestrova-rtcbridge");
  EXPECT_EQ(Hex(Payload(init, H("2a d7 b1"))), "0f 42 40");
  EXPECT_EQ(Hex(Payload(init, H("23 e3 83"))), "01 fc a0 55");
  EXPECT_EQ(Hex(Payload(init, H("b0"))), "05 00");
  EXPECT_EQ(Hex(Payload(init, H("ba"))), "02 d0");

  // A width or height below 1 is written as 1. 320 needs two bytes and 240 fits in one, so the
  // length of the init segment varies with the picture size.
  struct Size {
    int w, h;
    const char* pw;
    const char* ph;
  } sizes[] = {{0, 0, "01", "01"}, {-5, 1, "01", "01"}, {320, 240, "01 40", "f0"}};
  for (const auto& s : sizes) {
    const std::string i = webmInit("V_VP9", s.w, s.h);
    EXPECT_EQ(Hex(Payload(i, H("b0"))), s.pw) << s.w;
    EXPECT_EQ(Hex(Payload(i, H("ba"))), s.ph) << s.h;
    EXPECT_NE(i.find(H("86 01 00 00 00 00 00 00 05") + "V_VP9"), std::string::npos);
  }
}

TEST(Mux, WebMCluster) {
  // Filler that contains neither 01 nor one of the ids, so the searches below cannot match inside
  // the frame.
  const std::string frame(100, '\x5a');
  // The size is 12 for the cluster header, 9 plus the value's bytes for the time, 9 for the group,
  // 113 for the block, 10 for the duration and, in delta frames, 9 plus the value's bytes for the
  // reference. The reference is minus the written duration. At time 1000 with reference -200 both
  // values need two bytes, so 164 becomes 166.
  struct Case {
    const char* name;
    std::uint32_t t, d;
    bool key;
    size_t size;
    std::string duration;   // BlockDuration payload
    std::string reference;  // ReferenceBlock payload, empty when absent
  } cases[] = {
      {"keyframe at 0", 0, 33, true, 154, "21", ""},
      {"delta at 33", 33, 33, false, 164, "21", "df"},
      {"duration 0 written as 1", 66, 0, false, 164, "01", "ff"},
      {"duration 200", 1000, 200, false, 166, "c8", "ff 38"},
      {"time past 16 bits", 70000, 33, true, 156, "21", ""},
  };
  for (const auto& c : cases) {
    const std::string cl = webmCluster(c.t, c.d, c.key, frame);
    EXPECT_EQ(cl.size(), c.size) << c.name;
    EXPECT_EQ(webmClusterSize(c.t, c.d, c.key, frame.size()), cl.size()) << c.name;
    EXPECT_EQ(Hex(cl.substr(0, 4)), "1f 43 b6 75") << c.name;
    EXPECT_EQ(BE(cl, 5, 7) + 12, cl.size()) << c.name;
    std::string tc = Payload(cl, H("e7"));
    EXPECT_EQ(BE(tc, 0, tc.size()), c.t) << c.name;
    // The block: track 1, relative time 0, flags 00, then the frame.
    const std::string block = Payload(cl, H("a1"));
    EXPECT_EQ(Hex(block.substr(0, 4)), "81 00 00 00") << c.name;
    EXPECT_EQ(block.substr(4), frame) << c.name;
    const size_t blockEnd = cl.find(H("a1 01")) + 9 + block.size();
    EXPECT_EQ(Hex(Payload(cl.substr(blockEnd), H("9b"))), c.duration) << c.name;
    // The expected duration is hex text, so size() / 3 + 1 is its byte count: "21" gives 2 / 3 + 1
    // = 1. A keyframe must end right here, because it is the absence of a ReferenceBlock that
    // marks it as one.
    const std::string tail = cl.substr(blockEnd + 9 + c.duration.size() / 3 + 1);
    if (c.reference.empty()) {
      EXPECT_TRUE(tail.empty()) << c.name;
    } else {
      EXPECT_EQ(Hex(tail.substr(0, 1)), "fb") << c.name;
      EXPECT_EQ(Hex(Payload(tail, H("fb"))), c.reference) << c.name;
    }
  }
}

// The boxes of an ISO BMFF buffer by path ("moov/trak/tkhd"), with their
// offsets and sizes.
struct Box {
  size_t at, size;
};
// Reads the boxes lying side by side in b and calls itself on the inside of container types; base
// is b's offset in the whole buffer, which keeps Box::at absolute. The ASSERT macros need a void
// return type, and a fatal failure leaves only the current level.
void Walk(std::string_view b, size_t base, const std::string& prefix, std::multimap<std::string, Box>& out) {
  // The number counts the bytes of a box's own fields between its 8-byte header and its first
  // child. With a wrong number the children would be read from the middle of a field.
  static const std::map<std::string, size_t> kContainer = {
      {"moov", 0}, {"trak", 0}, {"mdia", 0}, {"minf", 0}, {"dinf", 0}, {"stbl", 0}, {"mvex", 0},
      {"moof", 0}, {"traf", 0}, {"dref", 8}, {"stsd", 8}, {"avc1", 78}};
  size_t i = 0;
  while (i + 8 <= b.size()) {
    const size_t size = BE(b, i, 4);
    // A size under 8 could not even cover the header, and 0 would keep i in place for ever.
    ASSERT_GE(size, 8u) << prefix;
    ASSERT_LE(i + size, b.size()) << prefix;
    const std::string type(b.substr(i + 4, 4));
    const std::string path = prefix.empty() ? type : prefix + "/" + type;
    out.emplace(path, Box{base + i, size});
    if (auto c = kContainer.find(type); c != kContainer.end()) {
      Walk(b.substr(i + 8 + c->second, size - 8 - c->second), base + i + 8 + c->second, path, out);
    }
    i += size;
  }
  EXPECT_EQ(i, b.size()) << prefix;
}

TEST(Mux, FMP4Init) {
  const std::string sps = H("67 64 00 1f ac d9 40 50 05 bb 01 10"), pps = H("68 eb e3 cb 22 c0");
  const std::string init = fmp4Init(sps, pps, 1280, 720);
  EXPECT_EQ(init.size(), 634 + sps.size() + pps.size());
  std::multimap<std::string, Box> boxes;
  Walk(init, 0, "", boxes);
  struct Want {
    const char* path;
    size_t size;
  } wants[] = {
      {"ftyp", 32},
      {"moov/mvhd", 108},
      {"moov/trak/tkhd", 92},
      {"moov/trak/mdia/mdhd", 32},
      {"moov/trak/mdia/hdlr", 45},
      {"moov/trak/mdia/minf/vmhd", 20},
      {"moov/trak/mdia/minf/dinf", 36},
      {"moov/trak/mdia/minf/dinf/dref/url ", 12},
      {"moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 19 + sps.size() + pps.size()},
      {"moov/trak/mdia/minf/stbl/stts", 16},
      {"moov/trak/mdia/minf/stbl/stsc", 16},
      {"moov/trak/mdia/minf/stbl/stsz", 20},
      {"moov/trak/mdia/minf/stbl/stco", 16},
      {"moov/mvex", 40},
      {"moov/mvex/trex", 32},
  };
  for (const auto& w : wants) {
    // The multimap keeps repeated paths, so this also rules out a second box of the kind, and it
    // makes the find below valid.
    ASSERT_EQ(boxes.count(w.path), 1u) << w.path;
    EXPECT_EQ(boxes.find(w.path)->second.size, w.size) << w.path;
  }
  EXPECT_EQ(init.substr(8, 24), std::string("isom\0\0\x02\0isomiso6avc1mp41", 24));
  const size_t tkhd = boxes.find("moov/trak/tkhd")->second.at;
  EXPECT_EQ(BE(init, tkhd + 8, 4), 3u);  // version 0, enabled and in movie
  EXPECT_EQ(BE(init, tkhd + 84, 4), 1280u << 16);
  EXPECT_EQ(BE(init, tkhd + 88, 4), 720u << 16);
  // The shared unity matrix in both headers.
  const size_t mvhd = boxes.find("moov/mvhd")->second.at;
  for (size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(BE(init, mvhd + 44 + 4 * k, 4), unityMatrix[k]);
    EXPECT_EQ(BE(init, tkhd + 48 + 4 * k, 4), unityMatrix[k]);
  }
  EXPECT_EQ(Hex(init.substr(boxes.find("moov/trak/mdia/minf/stbl/stsd/avc1")->second.at + 32, 4)), "05 00 02 d0");
  const size_t avcC = boxes.find("moov/trak/mdia/minf/stbl/stsd/avc1/avcC")->second.at;
  // 64 00 1f repeats the second to fourth SPS bytes, and 00 0c is the SPS length of 12. The SPS
  // therefore starts at 16; a count of 01 and the PPS length 00 06 follow it, which puts the PPS
  // at 19 plus the SPS length.
  EXPECT_EQ(Hex(init.substr(avcC + 8, 8)), "01 64 00 1f ff e1 00 0c");
  EXPECT_EQ(init.substr(avcC + 16, sps.size()), sps);
  EXPECT_EQ(Hex(init.substr(avcC + 16 + sps.size(), 3)), "01 00 06");
  EXPECT_EQ(init.substr(avcC + 19 + sps.size(), pps.size()), pps);
  const size_t hdlr = boxes.find("moov/trak/mdia/hdlr")->second.at;
  EXPECT_EQ(init.substr(hdlr + 16, 4), "vide");
  EXPECT_EQ(init.substr(hdlr + 32, 13), std::string("VideoHandler\0", 13));
}

TEST(Mux, FMP4Segment) {
  const std::string sample = H("00 00 00 03 65 88 84");
  struct Case {
    const char* name;
    std::uint32_t seq, t, d;
    bool key;
    std::uint32_t wantDur, wantFlags;
    std::string tfdt;
  } cases[] = {
      {"keyframe", 1, 0, 33, true, 33, 0x02000000, "00 00 00 00 00 00 00 00"},
      {"delta", 2, 33, 33, false, 33, 0x01010000, "00 00 00 00 00 00 00 21"},
      {"duration 0 written as 1", 3, 66, 0, false, 1, 0x01010000, "00 00 00 00 00 00 00 42"},
      {"time 4000000000 ms", 7, 4000000000u, 33, true, 33, 0x02000000, "00 00 00 00 ee 6b 28 00"},
  };
  for (const auto& c : cases) {
    const std::string seg = fmp4Segment(c.seq, c.t, c.d, c.key, sample);
    std::multimap<std::string, Box> boxes;
    Walk(seg, 0, "", boxes);
    EXPECT_EQ(boxes.find("moof")->second.size, 100u) << c.name;
    EXPECT_EQ(boxes.find("mdat")->second.size, 8 + sample.size()) << c.name;
    // The sample starts after the 100-byte moof and the 8-byte mdat header, the same 108 that trun
    // carries as its data offset.
    EXPECT_EQ(seg.substr(108), sample) << c.name;
    EXPECT_EQ(BE(seg, boxes.find("moof/mfhd")->second.at + 12, 4), c.seq) << c.name;
    const size_t tfhd = boxes.find("moof/traf/tfhd")->second.at;
    EXPECT_EQ(Hex(seg.substr(tfhd + 8, 8)), "00 02 00 00 00 00 00 01") << c.name;
    const size_t tfdt = boxes.find("moof/traf/tfdt")->second.at;
    EXPECT_EQ(Hex(seg.substr(tfdt + 8, 4)), "01 00 00 00") << c.name;
    EXPECT_EQ(Hex(seg.substr(tfdt + 12, 8)), c.tfdt) << c.name;
    const size_t trun = boxes.find("moof/traf/trun")->second.at;
    // Flags 0x701 announce a data offset and, per sample, duration, size and flags. They fix the
    // field order that the offsets 16 to 28 below rely on.
    EXPECT_EQ(Hex(seg.substr(trun + 8, 4)), "00 00 07 01") << c.name;
    EXPECT_EQ(BE(seg, trun + 12, 4), 1u) << c.name;
    EXPECT_EQ(BE(seg, trun + 16, 4), 108u) << c.name;
    EXPECT_EQ(BE(seg, trun + 20, 4), c.wantDur) << c.name;
    EXPECT_EQ(BE(seg, trun + 24, 4), sample.size()) << c.name;
    EXPECT_EQ(BE(seg, trun + 28, 4), c.wantFlags) << c.name;
  }
}

}  // namespace
}  // namespace kx::rtcbridge
