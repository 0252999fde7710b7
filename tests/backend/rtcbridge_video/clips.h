#pragma once
// Frames of the clips ffmpeg makes for the video tests and benchmark: IVF
// files (VP8, VP9) and raw H.264 written with access unit delimiters.
#include <cstdint>
#include <string>
#include <vector>

namespace kx::rtcbridge::testing {

// The frames of an IVF file, in order.
inline std::vector<std::string> ReadIVF(const std::string& data) {
  std::vector<std::string> out;
  if (data.size() < 8) return out;
  size_t at = static_cast<std::uint8_t>(data[6]) | static_cast<std::uint8_t>(data[7]) << 8;
  while (at + 12 <= data.size()) {
    const size_t n = static_cast<std::uint8_t>(data[at]) | static_cast<std::uint8_t>(data[at + 1]) << 8 |
                     static_cast<std::uint8_t>(data[at + 2]) << 16 |
                     static_cast<size_t>(static_cast<std::uint8_t>(data[at + 3])) << 24;
    out.push_back(data.substr(at + 12, n));
    at += 12 + n;
  }
  return out;
}

// The access units of an Annex B stream whose every unit starts with a
// delimiter (x264's aud=1): each begins at its delimiter's start code.
inline std::vector<std::string> SplitAUs(const std::string& data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 9) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    out.push_back(data.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : data.size()) - starts[i]));
  }
  return out;
}

}  // namespace kx::rtcbridge::testing
