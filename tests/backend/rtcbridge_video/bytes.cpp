#include "backend/rtcbridge_video/bytes.h"

#include <cstdio>

namespace kx::rtcbridge::testing {

std::string H(std::string_view hex) {
  std::string out;
  int nib = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nib < 0) {
      nib = v;
    } else {
      out += static_cast<char>(nib << 4 | v);
      nib = -1;
    }
  }
  return out;
}

std::string Hex(std::string_view b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<std::uint8_t>(b[i]));
    out += buf;
  }
  return out;
}

std::uint64_t BE(std::string_view b, size_t off, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(b.at(off + i));
  return v;
}

BitWriter& BitWriter::bits(std::uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) bits_ += (v >> k) & 1 ? '1' : '0';
  return *this;
}

BitWriter& BitWriter::ue(std::uint64_t v) {
  const std::uint64_t x = v + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  bits(0, len);
  return bits(x, len + 1);
}

BitWriter& BitWriter::se(std::int64_t v) {
  return ue(v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v));
}

namespace {
std::string pack(std::string bits) {
  while (bits.size() % 8) bits += '0';
  std::string out;
  for (size_t i = 0; i < bits.size(); i += 8) {
    int v = 0;
    for (int k = 0; k < 8; ++k) v = v << 1 | (bits[i + k] == '1');
    out += static_cast<char>(v);
  }
  return out;
}
}  // namespace

std::string BitWriter::raw() const { return pack(bits_); }

std::string BitWriter::nal(std::uint8_t hdr) const {
  const std::string rbsp = pack(bits_ + "1");
  std::string out(1, static_cast<char>(hdr));
  int zeros = 0;
  for (char c : rbsp) {
    const auto b = static_cast<std::uint8_t>(c);
    if (zeros >= 2 && b <= 3) {
      out += '\x03';
      zeros = 0;
    }
    out += c;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace kx::rtcbridge::testing
