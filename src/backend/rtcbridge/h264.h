#pragma once
// H.264 as the receiver gets it: one access unit per frame in Annex B form.
// Everything here is stateless and never writes to its input; splitting and
// inspection hand back views into the caller's buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kx::rtcbridge {

// The four ways an SPS can fail to give a picture size, compared by
// identity.
extern const Error ErrSPSNotSPS;      // "sps: не SPS"
extern const Error ErrSPSEnd;         // "sps: конец данных"
extern const Error ErrSPSExpGolomb;   // "sps: неверный exp-golomb"
extern const Error ErrSPSSize;        // "sps: неверный размер"

inline int nalType(std::string_view nal) {
  return nal.empty() ? 0 : static_cast<std::uint8_t>(nal[0]) & 0x1f;
}

// Calls fn(unit) for every NAL unit of an Annex B buffer, in order, without
// allocating. A buffer with no start code at all is one unit. Start codes
// are found by looking for their 01 byte with memchr and checking the
// zeros in front, which gives the same units as a byte-by-byte scan for
// 00 00 01 and 00 00 00 01 at a fraction of the cost on large frames.
template <class Fn>
void forEachNAL(std::string_view b, Fn&& fn) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  const size_t n = b.size();
  size_t i = 0;  // scan position: a start code may begin here or later
  size_t start = 0;
  bool begun = false;
  size_t j = 2;  // where to look for the next 01
  while (j < n) {
    const void* hit = std::memchr(p + j, 1, n - j);
    if (!hit) break;
    j = static_cast<const std::uint8_t*>(hit) - p;
    if (p[j - 1] != 0 || p[j - 2] != 0 || j - 2 < i) {
      ++j;
      continue;
    }
    // Three zeros in front make it a 4-byte code, unless the first of them
    // ended the previous one.
    const size_t at = j >= 3 && j - 3 >= i && p[j - 3] == 0 ? j - 3 : j - 2;
    if (begun && start < at) fn(b.substr(start, at - start));
    start = j + 1;
    begun = true;
    i = start;
    j = start + 2;
  }
  if (begun) {
    if (start < n) fn(b.substr(start));
  } else if (n > 0) {
    fn(b);
  }
}

// The NAL units of an Annex B buffer, as views into it.
std::vector<std::string_view> annexBNALs(std::string_view b);

struct H264Info {
  bool keyframe = false;  // an IDR slice is present
  std::string_view sps;   // the first SPS, empty when none
  std::string_view pps;   // the first PPS, empty when none
};
H264Info inspectH264(std::string_view au);

// The access unit with the SPS and PPS in front, each after a 4-byte start
// code; a further start code goes in front of the unit unless it starts
// with one.
std::string withParams(std::string_view au, std::string_view sps, std::string_view pps);
void appendWithParams(std::string& out, std::string_view au, std::string_view sps, std::string_view pps);

// Bytes toAVCC writes for au; lets a caller size one buffer for a whole
// message.
size_t avccSize(std::string_view au);
// Appends au in 4-byte length-prefixed form, leaving out parameter sets and
// access unit delimiters (they live in the init segment).
void appendAVCC(std::string& out, std::string_view au);
std::string toAVCC(std::string_view au);

// "avc1.PPCCLL" from SPS bytes 1 to 3; "avc1.42e01f" for an SPS too short
// to carry them.
std::string avcCodecString(std::string_view sps);

struct PicSize {
  int width = 0;
  int height = 0;
  bool operator==(const PicSize&) const = default;
};
// Picture size from an SPS NAL unit (header byte included), after cropping.
Result<PicSize> spsSize(std::string_view sps);

// Reads bits most significant first from an unescaped SPS payload.
class bitReader {
 public:
  explicit bitReader(std::string_view data) : data_(data) {}
  Result<std::uint32_t> bits(int n);
  Result<std::uint32_t> ue();
  Result<std::int32_t> se();
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

Status skipScalingList(bitReader& r, int size);

}  // namespace kx::rtcbridge
