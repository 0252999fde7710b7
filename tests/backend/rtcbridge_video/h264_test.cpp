#include "backend/rtcbridge/h264.h"

#include <gtest/gtest.h>

#include "backend/rtcbridge_video/bytes.h"

namespace kx::rtcbridge {
namespace {

using testing::BitWriter;
using testing::H;
using testing::Hex;

std::string Units(std::string_view b) {
  std::string out;
  for (auto u : annexBNALs(b)) out += "[" + Hex(u) + "]";
  return out;
}

TEST(H264, AnnexBSplitting) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"no start code is one unit", H("65 88 84 00"), "[65 88 84 00]"},
      {"empty gives nothing", "", ""},
      {"three units, 4- and 3-byte codes", H("00 00 00 01 67 42 00 00 01 68 ce 00 00 01 65 88"),
       "[67 42][68 ce][65 88]"},
      {"bytes before the first code dropped", H("aa bb 00 00 01 09 f0"), "[09 f0]"},
      {"back-to-back codes give no empty unit", H("00 00 01 00 00 01 09 f0"), "[09 f0]"},
      {"extra zeros stay with the unit before", H("00 00 01 41 9a 00 00 00 00 01 41 9b"),
       "[41 9a 00][41 9b]"},
      {"code at the very end", H("00 00 01 09 f0 00 00 01"), "[09 f0]"},
      {"lone start code", H("00 00 01"), ""},
      {"two bytes", H("00 00"), "[00 00]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Units(c.in), c.want) << c.name;

  // Units are views into the caller's buffer.
  const std::string b = H("00 00 01 67 42 00 00 01 68 ce");
  const auto units = annexBNALs(b);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].data(), b.data() + 3);
  EXPECT_EQ(units[1].data(), b.data() + 8);
}

TEST(H264, InspectFindsKeyframeAndFirstParameterSets) {
  struct Case {
    const char* name;
    std::string au;
    bool key;
    std::string sps, pps;
  } cases[] = {
      {"sps pps idr", H("00 00 00 01 67 42 c0 1f 00 00 01 68 ce 3c 80 00 00 01 65 88 84"), true, H("67 42 c0 1f"),
       H("68 ce 3c 80")},
      {"delta slice only", H("00 00 00 01 41 9a 02"), false, "", ""},
      {"idr without sets", H("00 00 00 01 09 10 00 00 01 65 88"), true, "", ""},
      {"later sets ignored", H("00 00 01 67 64 00 1f 00 00 01 67 42 00 0a 00 00 01 68 aa 00 00 01 68 bb"), false,
       H("67 64 00 1f"), H("68 aa")},
  };
  for (const auto& c : cases) {
    const H264Info info = inspectH264(c.au);
    EXPECT_EQ(info.keyframe, c.key) << c.name;
    EXPECT_EQ(Hex(info.sps), Hex(c.sps)) << c.name;
    EXPECT_EQ(Hex(info.pps), Hex(c.pps)) << c.name;
  }
}

TEST(H264, LengthPrefixedFormKeepsOnlySlices) {
  const std::string slice = "\x65" + std::string(999, '\x11');
  const std::string au = H("00 00 00 01 09 10 00 00 00 01 67 42 c0 1f 00 00 00 01 68 ce 3c 80 00 00 00 01") + slice;
  const std::string avcc = toAVCC(au);
  EXPECT_EQ(Hex(avcc.substr(0, 4)), "00 00 03 e8");
  EXPECT_EQ(avcc.substr(4), slice);
  EXPECT_EQ(avccSize(au), avcc.size());

  // Two slices with 3-byte codes: each one gains a byte.
  const std::string two = H("00 00 01 41 01 02 00 00 01 41 03");
  EXPECT_EQ(Hex(toAVCC(two)), "00 00 00 03 41 01 02 00 00 00 02 41 03");
  EXPECT_EQ(avccSize(two), 13u);
}

TEST(H264, WithParamsPrefixesStartCodeOnlyWhenMissing) {
  const std::string sps = H("67 42 c0 1f"), pps = H("68 ce");
  struct Case {
    std::string au, want;
  } cases[] = {
      {H("00 00 01 65 88"), "00 00 00 01 67 42 c0 1f 00 00 00 01 68 ce 00 00 01 65 88"},
      {H("00 00 00 01 65 88"), "00 00 00 01 67 42 c0 1f 00 00 00 01 68 ce 00 00 00 01 65 88"},
      {H("65 88"), "00 00 00 01 67 42 c0 1f 00 00 00 01 68 ce 00 00 00 01 65 88"},
      {H("00 00"), "00 00 00 01 67 42 c0 1f 00 00 00 01 68 ce 00 00 00 01 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(withParams(c.au, sps, pps)), c.want) << Hex(c.au);
}

TEST(H264, CodecString) {
  EXPECT_EQ(avcCodecString(H("67 42 00")), "avc1.42e01f");
  EXPECT_EQ(avcCodecString(""), "avc1.42e01f");
  EXPECT_EQ(avcCodecString(H("67 64 00 1f ac")), "avc1.64001f");
  EXPECT_EQ(avcCodecString(H("67 f4 00 0d")), "avc1.f4000d");
}

TEST(H264, ExpGolombBitStrings) {
  auto fromBits = [](std::string_view s) {
    BitWriter w;
    for (char c : s) w.bits(c == '1', 1);
    return w.raw();
  };
  struct UE {
    std::string bits;
    std::uint32_t want;
  } ues[] = {{"1", 0},
             {"010", 1},
             {"011", 2},
             {"00111", 6},
             {"0001000", 7},
             {std::string(31, '0') + "1" + std::string(31, '1'), 0xfffffffeu},
             {std::string(31, '0') + "1" + std::string(31, '0'), 0x7fffffffu}};
  for (const auto& c : ues) {
    const std::string bytes = fromBits(c.bits);  // the reader only views them
    bitReader r(bytes);
    auto v = r.ue();
    ASSERT_TRUE(v) << c.bits;
    EXPECT_EQ(*v, c.want) << c.bits;
    EXPECT_EQ(r.pos(), c.bits.size()) << c.bits;
  }
  struct SE {
    const char* bits;
    std::int32_t want;
  } ses[] = {{"1", 0}, {"010", 1}, {"011", -1}, {"00100", 2}, {"00101", -2}};
  for (const auto& c : ses) {
    const std::string bytes = fromBits(c.bits);  // the reader only views them
    bitReader r(bytes);
    auto v = r.se();
    ASSERT_TRUE(v) << c.bits;
    EXPECT_EQ(*v, c.want) << c.bits;
  }
  // 32 leading zeros are too many; running out of bits is the end.
  const std::string tooLongBytes = H("00 00 00 00 80");
  bitReader tooLong(tooLongBytes);
  auto e = tooLong.ue();
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrSPSExpGolomb));
  const std::string cutBytes = H("00");
  bitReader cut(cutBytes);
  e = cut.ue();
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrSPSEnd));
  EXPECT_EQ(e.error().message(), "sps: конец данных");
  const std::string bBytes = H("a5");
  bitReader b(bBytes);
  EXPECT_EQ(*b.bits(3), 5u);
  EXPECT_EQ(*b.bits(5), 5u);
  EXPECT_EQ(*b.bits(0), 0u);
  EXPECT_FALSE(b.bits(1));
}

TEST(H264, ScalingListSkipsOnlyWhatItReads) {
  // All deltas 0: sixteen one-bit se values.
  {
    BitWriter w;
    for (int i = 0; i < 16; ++i) w.se(0);
    w.bits(0b101, 3);
    const std::string bytes = w.raw();  // the reader only views them
    bitReader r(bytes);
    ASSERT_TRUE(skipScalingList(r, 16));
    EXPECT_EQ(r.pos(), 16u);
  }
  // A delta that makes the next scale 0 ends the reading early.
  {
    BitWriter w;
    w.se(-8);
    const std::string bytes = w.raw();  // the reader only views them
    bitReader r(bytes);
    ASSERT_TRUE(skipScalingList(r, 64));
    EXPECT_EQ(r.pos(), w.size());
  }
  // Large deltas wrap modulo 256 and keep going.
  {
    BitWriter w;
    w.se(300).se(-600);
    for (int i = 0; i < 14; ++i) w.se(0);
    const size_t used = w.size();
    w.bits(0, 8);
    const std::string bytes = w.raw();  // the reader only views them
    bitReader r(bytes);
    ASSERT_TRUE(skipScalingList(r, 16));
    EXPECT_EQ(r.pos(), used);
  }
  bitReader empty("");
  EXPECT_FALSE(skipScalingList(empty, 16));
}

// An SPS field by field; the defaults make 4:2:0 baseline 320 x 240.
struct SPSFields {
  int profile = 66;
  int constraints = 0xc0;
  int level = 31;
  std::uint64_t spsID = 0;
  std::uint64_t chroma = 1;
  bool scaling = false;
  std::uint64_t pocType = 0;
  std::uint64_t widthMbs = 19, heightMap = 14;
  bool frameMbsOnly = true;
  bool crop = false;
  std::uint64_t cl = 0, cr = 0, ct = 0, cb = 0;
};

std::string MakeSPS(const SPSFields& f) {
  BitWriter w;
  w.bits(f.profile, 8).bits(f.constraints, 8).bits(f.level, 8).ue(f.spsID);
  if (f.profile == 100 || f.profile == 244 || f.profile == 122) {
    w.ue(f.chroma);
    if (f.chroma == 3) w.bits(0, 1);
    w.ue(0).ue(0).bits(0, 1).bits(f.scaling, 1);
    if (f.scaling) {
      const int n = f.chroma == 3 ? 12 : 8;
      for (int i = 0; i < n; ++i) {
        w.bits(1, 1);
        const int size = i < 6 ? 16 : 64;
        for (int j = 0; j < size; ++j) w.se(j == 0 ? 5 : 1);
      }
    }
  }
  w.ue(0).ue(f.pocType);
  if (f.pocType == 0) w.ue(2);
  if (f.pocType == 1) w.bits(1, 1).se(-3).se(4).ue(3).se(1).se(-1).se(2);
  w.ue(1).bits(0, 1).ue(f.widthMbs).ue(f.heightMap).bits(f.frameMbsOnly, 1);
  if (!f.frameMbsOnly) w.bits(0, 1);
  w.bits(1, 1).bits(f.crop, 1);
  if (f.crop) w.ue(f.cl).ue(f.cr).ue(f.ct).ue(f.cb);
  w.bits(0, 1);  // no VUI
  return w.nal(0x67);
}

TEST(H264, SPSSize) {
  struct Case {
    const char* name;
    SPSFields f;
    int w, h;
  } cases[] = {
      {"baseline 320x240", {}, 320, 240},
      {"1080p by cropping 4 lines", {.widthMbs = 119, .heightMap = 67, .crop = true, .cb = 4}, 1920, 1080},
      {"field coded", {.heightMap = 33, .frameMbsOnly = false}, 320, 1088},
      {"field coded cropped", {.heightMap = 33, .frameMbsOnly = false, .crop = true, .ct = 1, .cb = 1}, 320, 1080},
      {"high with scaling lists", {.profile = 100, .scaling = true, .widthMbs = 79, .heightMap = 44}, 1280, 720},
      {"4:4:4 with 12 scaling lists, crop by 1",
       {.profile = 244, .chroma = 3, .scaling = true, .crop = true, .cl = 2, .cr = 2, .ct = 1, .cb = 3}, 316, 236},
      {"4:2:2 crops 2 across, 1 down", {.profile = 122, .chroma = 2, .crop = true, .cr = 1, .cb = 1}, 318, 239},
      {"monochrome", {.profile = 100, .chroma = 0, .crop = true, .cr = 1, .cb = 1}, 319, 239},
      {"poc type 1", {.pocType = 1}, 320, 240},
      {"poc type 2", {.pocType = 2}, 320, 240},
      {"emulation prevention in the header", {.constraints = 0, .level = 0, .spsID = 127}, 320, 240},
      {"largest", {.widthMbs = 1023, .heightMap = 1023}, 16384, 16384},
  };
  for (const auto& c : cases) {
    auto size = spsSize(MakeSPS(c.f));
    ASSERT_TRUE(size) << c.name << ": " << size.error().message();
    EXPECT_EQ(*size, (PicSize{c.w, c.h})) << c.name;
  }
  // The emulation-prevention case really carries 00 00 03.
  EXPECT_NE(MakeSPS({.constraints = 0, .level = 0, .spsID = 127}).find(H("00 00 03")), std::string::npos);
}

TEST(H264, SPSErrors) {
  const std::string good = MakeSPS({});
  struct Case {
    const char* name;
    std::string sps;
    const Error& want;
  } cases[] = {
      {"PPS type", "\x68" + good.substr(1), ErrSPSNotSPS},
      {"3 bytes", good.substr(0, 3), ErrSPSNotSPS},
      {"empty", "", ErrSPSNotSPS},
      {"cut in the middle", good.substr(0, 5), ErrSPSEnd},
      {"width 0 after cropping", MakeSPS({.crop = true, .cl = 100, .cr = 60}), ErrSPSSize},
      {"height negative after cropping", MakeSPS({.crop = true, .ct = 200}), ErrSPSSize},
      {"width above 16384", MakeSPS({.widthMbs = 1024}), ErrSPSSize},
      {"height above 16384 when field coded", MakeSPS({.heightMap = 512, .frameMbsOnly = false}), ErrSPSSize},
      // 32-bit products would wrap these back into range: (0x1000000F + 1) x 16
      // is 256 modulo 2^32.
      {"huge width wraps in 32 bits", MakeSPS({.widthMbs = 0x1000000F}), ErrSPSSize},
      {"huge height wraps in 32 bits", MakeSPS({.heightMap = 0x1000000F}), ErrSPSSize},
      {"huge crop wraps in 32 bits", MakeSPS({.crop = true, .cl = 0x80000000u, .cr = 0x80000000u}), ErrSPSSize},
      {"exp-golomb too long", H("67 42 c0 1f 00 00 03 00 00 80"), ErrSPSExpGolomb},
  };
  for (const auto& c : cases) {
    auto size = spsSize(c.sps);
    ASSERT_FALSE(size) << c.name << " gave " << size->width << "x" << size->height;
    EXPECT_TRUE(Is(size.error(), c.want)) << c.name << ": " << size.error().message();
  }
  EXPECT_EQ(ErrSPSNotSPS.message(), "sps: не SPS");
  EXPECT_EQ(ErrSPSExpGolomb.message(), "sps: неверный exp-golomb");
  EXPECT_EQ(ErrSPSSize.message(), "sps: неверный размер");
}

}  // namespace
}  // namespace kx::rtcbridge
