#pragma once
// Small byte helpers for the video tests: hex in and out, and an H.264
// bit writer that builds parameter sets field by field.
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::rtcbridge::testing {

// "00 00 01 09 f0" -> bytes; blanks are ignored.
std::string H(std::string_view hex);
// Bytes -> "00 00 01 09 f0".
std::string Hex(std::string_view b);

// Reads a big-endian number of n bytes at off.
std::uint64_t BE(std::string_view b, size_t off, size_t n);

class BitWriter {
 public:
  BitWriter& bits(std::uint64_t v, int n);
  BitWriter& ue(std::uint64_t v);
  BitWriter& se(std::int64_t v);
  // The RBSP with its stop bit, emulation prevention applied, behind the
  // NAL header byte hdr.
  std::string nal(std::uint8_t hdr) const;
  // The raw bits so far, zero-padded to whole bytes (no stop bit).
  std::string raw() const;
  size_t size() const { return bits_.size(); }

 private:
  std::string bits_;  // '0'/'1'
};

}  // namespace kx::rtcbridge::testing
