/*
 * Turns UTF-8 bytes into code points and back, and classifies code points with the help of ICU.
 * RuneCount and Valid walk a string by calling Decode on what is left and moving on by the width
 * it returns; that width is at least 1 for non-empty input, so the walk ends even on malformed
 * bytes. Nothing here keeps state.
 */
#include "core/utf8.h"

#include <unicode/uchar.h>

namespace kx::utf8 {

std::pair<char32_t, size_t> Decode(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2 and this branch
  // needs no check on the result.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kInvalid, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kInvalid, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Overlong forms and surrogates fit the bit pattern and are refused by value: E0 80 80 gives
    // 0, below 0x800, while E2 82 AC gives 0x20AC and passes.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kInvalid, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {kInvalid, 1};
    return {r, 4};
  }
  return {kInvalid, 1};
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kInvalid;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += Decode(s.substr(i)).second;
    ++n;
  }
  return n;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s.substr(i));
    // Width 1 is what marks an error: a real U+FFFD in the text is EF BF BD and decodes with width
    // 3.
    if (r == kInvalid && n == 1) return false;
    i += n;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
      return true;
    default:
      return r > 0xFF && r != kInvalid && u_isUWhiteSpace(static_cast<UChar32>(r));
  }
}

bool IsPrint(char32_t r) {
  // ICU files the space under U_SPACE_SEPARATOR, which the switch rejects, so it is let through
  // first.
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  int8_t t = u_charType(static_cast<UChar32>(r));
  switch (t) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace kx::utf8
