#include "core/base64.h"

#include <cstdint>

namespace kx::base64 {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet(Encoding enc) { return enc == Encoding::Std || enc == Encoding::RawStd ? kStd : kURL; }
bool padded(Encoding enc) { return enc == Encoding::Std || enc == Encoding::URL; }

}  // namespace

std::string Encode(std::string_view bytes, Encoding enc) {
  const std::string_view abc = alphabet(enc);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 0x3F];
  if (padded(enc))
    while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> Decode(std::string_view text, Encoding enc) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  std::string_view data = s;
  if (padded(enc)) {
    if (data.size() % 4 != 0) return std::nullopt;
    for (int pad = 0; pad < 2 && !data.empty() && data.back() == '='; ++pad) data.remove_suffix(1);
  }
  if (data.size() % 4 == 1) return std::nullopt;
  const std::string_view abc = alphabet(enc);
  std::string out;
  out.reserve(data.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    const size_t v = abc.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace kx::base64
