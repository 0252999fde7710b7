/*
 * Splits and rewrites H.264 access units and reads the picture size out of an SPS. The Annex B
 * functions all walk a buffer with forEachNAL and choose units by nalType. For the size, spsSize()
 * first strips the escape bytes, then parseSPS() reads fields in stream order through a bitReader.
 * Each field's position depends on the ones before it, so even unused fields have to be read. The
 * first error ends the parse and is returned to the caller.
 */
#include "backend/rtcbridge/h264.h"

#include <array>
#include <cstdio>

namespace kx::rtcbridge {

const Error ErrSPSNotSPS = Sentinel("sps: не SPS");
const Error ErrSPSEnd = Sentinel("sps: конец данных");
const Error ErrSPSExpGolomb = Sentinel("sps: неверный exp-golomb");
const Error ErrSPSSize = Sentinel("sps: неверный размер");

namespace {

// Writes the length prefix most significant byte first: 300 becomes 00 00 01 2c.
void putU32BE(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// SPS, PPS and access unit delimiter. avccSize() and appendAVCC() must share this test, or the
// computed size would not match the bytes written.
bool skipsInAVCC(int type) { return type == 7 || type == 8 || type == 9; }

}  // namespace

std::vector<std::string_view> annexBNALs(std::string_view b) {
  std::vector<std::string_view> out;
  forEachNAL(b, [&](std::string_view nal) { out.push_back(nal); });
  return out;
}

// The returned sps and pps point into au and are valid only as long as its buffer.
H264Info inspectH264(std::string_view au) {
  H264Info info;
  bool haveSPS = false;
  bool havePPS = false;
  forEachNAL(au, [&](std::string_view nal) {
    switch (nalType(nal)) {
      case 5:
        info.keyframe = true;
        break;
      case 7:
        if (!haveSPS) info.sps = nal, haveSPS = true;
        break;
      case 8:
        if (!havePPS) info.pps = nal, havePPS = true;
        break;
      default:
        break;
    }
  });
  return info;
}

void appendWithParams(std::string& out, std::string_view au, std::string_view sps, std::string_view pps) {
  static constexpr std::string_view kStart4("\0\0\0\1", 4);
  static constexpr std::string_view kStart3("\0\0\1", 3);
  out += kStart4;
  out += sps;
  out += kStart4;
  out += pps;
  // A unit without a start code would otherwise run on from the PPS and be read as part of it.
  if (!au.starts_with(kStart3) && !au.starts_with(kStart4)) out += kStart4;
  out += au;
}

std::string withParams(std::string_view au, std::string_view sps, std::string_view pps) {
  std::string out;
  // 12 is the most that can be added: three 4-byte start codes.
  out.reserve(au.size() + sps.size() + pps.size() + 12);
  appendWithParams(out, au, sps, pps);
  return out;
}

size_t avccSize(std::string_view au) {
  size_t n = 0;
  forEachNAL(au, [&](std::string_view nal) {
    if (!skipsInAVCC(nalType(nal))) n += 4 + nal.size();
  });
  return n;
}

void appendAVCC(std::string& out, std::string_view au) {
  forEachNAL(au, [&](std::string_view nal) {
    if (skipsInAVCC(nalType(nal))) return;
    putU32BE(out, static_cast<std::uint32_t>(nal.size()));
    out += nal;
  });
}

std::string toAVCC(std::string_view au) {
  std::string out;
  // The result can outgrow au, since a 3-byte start code becomes a 4-byte length. The 16 spare
  // bytes absorb a few of these; beyond that the string reallocates.
  out.reserve(au.size() + 16);
  appendAVCC(out, au);
  return out;
}

std::string avcCodecString(std::string_view sps) {
  if (sps.size() < 4) return "avc1.42e01f";
  char buf[16];
  // Bytes 67 64 00 1f give "avc1.64001f". The casts keep bytes above 7f from being sign-extended
  // into longer hex.
  std::snprintf(buf, sizeof buf, "avc1.%02x%02x%02x", static_cast<std::uint8_t>(sps[1]),
                static_cast<std::uint8_t>(sps[2]), static_cast<std::uint8_t>(sps[3]));
  return buf;
}

// pos_ counts bits: at 10 the next one is in byte 1, shifted down by 5. Bits read before a failure
// stay consumed. n must not exceed 32, or the first bits fall off the top of v.
Result<std::uint32_t> bitReader::bits(int n) {
  std::uint32_t v = 0;
  for (int k = 0; k < n; ++k) {
    if (pos_ >= 8 * data_.size()) return Fail(ErrSPSEnd);
    const auto byte = static_cast<std::uint8_t>(data_[pos_ >> 3]);
    v = (v << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
    ++pos_;
  }
  return v;
}

// Unsigned Exp-Golomb: count the zeros before the first 1, then read that many more bits. For
// 00101 there are two zeros and the rest is 01, so the value is 3 + 1 = 4.
Result<std::uint32_t> bitReader::ue() {
  int zeros = 0;
  for (;;) {
    const std::uint32_t b = KX_TRY(bits(1));
    if (b == 1) break;
    // At most 31 zeros pass, which keeps the shift below within 32 bits.
    if (++zeros == 32) return Fail(ErrSPSExpGolomb);
  }
  if (zeros == 0) return 0u;
  const std::uint32_t rest = KX_TRY(bits(zeros));
  return ((std::uint32_t{1} << zeros) - 1) + rest;
}

// Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2.
Result<std::int32_t> bitReader::se() {
  const std::uint32_t k = KX_TRY(ue());
  if (k & 1) return static_cast<std::int32_t>((std::int64_t{k} + 1) / 2);
  return static_cast<std::int32_t>(-(std::int64_t{k} / 2));
}

// The list's values are not kept, but they must be followed, because they decide how many codes
// are present. Once next is 0 no more bits are read: a first delta of -8 gives (8 - 8 + 256) % 256
// = 0, so the whole list takes one code.
Status skipScalingList(bitReader& r, int size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const std::int32_t delta = KX_TRY(r.se());
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return Ok();
}

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling lists. A missing one would
// shift the reading of the fields that follow.
bool highProfile(std::uint32_t p) {
  switch (p) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

Status skipBits(bitReader& r, int n) {
  (void)KX_TRY(r.bits(n));
  return Ok();
}

// The SPS syntax up to the frame cropping; the VUI is never read. Sizes are
// worked out in 64 bits: a remote peer's SPS can carry Exp-Golomb values
// that would wrap a 32-bit product back into the accepted range.
Result<PicSize> parseSPS(bitReader& r) {
  const std::uint32_t profile = KX_TRY(r.bits(8));
  KX_CHECK(skipBits(r, 16));
  (void)KX_TRY(r.ue());  // seq_parameter_set_id
  // 4:2:0 is what the standard implies when the field is absent.
  std::uint32_t chroma = 1;
  if (highProfile(profile)) {
    chroma = KX_TRY(r.ue());
    if (chroma == 3) KX_CHECK(skipBits(r, 1));
    (void)KX_TRY(r.ue());  // bit_depth_luma_minus8
    (void)KX_TRY(r.ue());  // bit_depth_chroma_minus8
    KX_CHECK(skipBits(r, 1));
    if (KX_TRY(r.bits(1))) {
      // 4:4:4 carries four more 8x8 lists. The first six are 4x4, hence 16 entries against 64.
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (KX_TRY(r.bits(1))) KX_CHECK(skipScalingList(r, i < 6 ? 16 : 64));
      }
    }
  }
  (void)KX_TRY(r.ue());  // log2_max_frame_num_minus4
  const std::uint32_t pocType = KX_TRY(r.ue());
  if (pocType == 0) {
    (void)KX_TRY(r.ue());
  } else if (pocType == 1) {
    KX_CHECK(skipBits(r, 1));
    (void)KX_TRY(r.se());
    (void)KX_TRY(r.se());
    const std::uint32_t n = KX_TRY(r.ue());
    // A huge n cannot loop past the data: each se() consumes at least one bit, so bits() soon
    // fails with ErrSPSEnd.
    for (std::uint32_t i = 0; i < n; ++i) (void)KX_TRY(r.se());
  }
  (void)KX_TRY(r.ue());  // max_num_ref_frames
  KX_CHECK(skipBits(r, 1));
  const std::int64_t wMbs = std::int64_t{KX_TRY(r.ue())} + 1;
  const std::int64_t hMap = std::int64_t{KX_TRY(r.ue())} + 1;
  const std::int64_t frameMbsOnly = KX_TRY(r.bits(1));
  if (frameMbsOnly == 0) KX_CHECK(skipBits(r, 1));
  KX_CHECK(skipBits(r, 1));  // direct_8x8_inference_flag
  const bool cropping = KX_TRY(r.bits(1));
  std::int64_t width = wMbs * 16;
  // When the stream may hold fields, a map unit covers two macroblock rows, so the height doubles.
  std::int64_t height = hMap * (2 - frameMbsOnly) * 16;
  if (cropping) {
    const std::int64_t left = KX_TRY(r.ue());
    const std::int64_t right = KX_TRY(r.ue());
    const std::int64_t top = KX_TRY(r.ue());
    const std::int64_t bottom = KX_TRY(r.ue());
    // Crop offsets count in chroma sample units, not pixels. A progressive 4:2:0 stream with 68
    // rows is 1088 high; a bottom offset of 4 times cy 2 takes off 8 and leaves 1080.
    std::int64_t cx = 2, cy = 2 * (2 - frameMbsOnly);
    if (chroma == 0 || chroma == 3) {
      cx = 1, cy = 2 - frameMbsOnly;
    } else if (chroma == 2) {
      cx = 2, cy = 2 - frameMbsOnly;
    }
    width -= (left + right) * cx;
    height -= (top + bottom) * cy;
  }
  if (width <= 0 || width > 16384 || height <= 0 || height > 16384) return Fail(ErrSPSSize);
  return PicSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace

Result<PicSize> spsSize(std::string_view sps) {
  if (sps.size() < 4 || nalType(sps) != 7) return Fail(ErrSPSNotSPS);
  // Emulation-prevention bytes out; a usual SPS fits the stack buffer.
  std::array<char, 64> small;
  std::string large;
  char* dst = small.data();
  if (sps.size() - 1 > small.size()) {
    large.resize(sps.size() - 1);
    dst = large.data();
  }
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 1; i < sps.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(sps[i]);
    // 00 00 03 01 is read as 00 00 01. The count restarts after a dropped byte, so two fresh zeros
    // are needed before another 03 is dropped.
    if (c == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    dst[n++] = static_cast<char>(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  bitReader r(std::string_view(dst, n));
  return parseSPS(r);
}

}  // namespace kx::rtcbridge
