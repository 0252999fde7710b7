/*
 * Offers text helpers in two kinds: ASCII ones that go byte by byte, and Unicode ones that decode
 * UTF-8 one rune at a time and take case mappings from ICU. Trimming, field splitting and cutting
 * share the same scanning style, advancing by the decoded width or the separator's length.
 * Functions that return views point into the caller's text, which must outlive them; those that
 * return strings own their copy.
 */
#include "core/strings.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace kx::strings {
namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Go maps each rune, keeping invalid bytes as U+FFFD.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  // The size is just a first guess, since a mapped rune can encode to a different length.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = utf8::Decode(s.substr(i));
    utf8::Append(out, f(r));
    i += w;
  }
  return out;
}

// Sets w to the rune's width even when the answer is false, so that callers can step over it.
bool isSpaceAt(std::string_view s, size_t i, size_t& w) {
  auto [r, width] = utf8::Decode(s.substr(i));
  w = width;
  if (w == 0) return false;
  // Width 1 marks a byte that does not decode; a real U+FFFD in the text takes three bytes.
  if (r == utf8::kInvalid && w == 1) return false;
  return utf8::IsSpace(r);
}

}  // namespace

std::string ASCIIToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string ASCIIToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

std::string ToLower(std::string_view s) {
  if (isASCII(s)) return ASCIIToLower(s);
  return mapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string ToUpper(std::string_view s) {
  if (isASCII(s)) return ASCIIToUpper(s);
  // The mapping is one code point to one, so a letter whose full upper case is two letters, such
  // as U+00DF, stays as it is.
  return mapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

bool ASCIIEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Lengths are not compared up front, because equal runes may differ in size: the Kelvin sign
// U+212A takes three bytes and folds to the one-byte "k". Both positions therefore move by their
// own widths.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, wa] = utf8::Decode(a.substr(i));
    auto [rb, wb] = utf8::Decode(b.substr(j));
    i += wa;
    j += wb;
    if (ra == rb) continue;
    if (ra < 0x80 && rb < 0x80) {
      if (asciiLower(static_cast<char>(ra)) != asciiLower(static_cast<char>(rb))) return false;
      continue;
    }
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both texts must be used up, so "ab" does not equal "abc".
  return i == a.size() && j == b.size();
}

std::string_view TrimSpaceView(std::string_view s) {
  size_t start = 0, w = 0;
  while (start < s.size() && isSpaceAt(s, start, w)) start += w;
  size_t end = s.size();
  while (end > start) {
    // Go's DecodeLastRune: the last rune starts at most three continuation
    // bytes back and must end exactly at end; otherwise the last byte is an
    // invalid rune, which is not space.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto [r, width] = utf8::Decode(s.substr(k, end - k));
    // For text ending in U+3000 (E3 80 80), k steps back two bytes to E3, the decoded width 3
    // reaches end exactly, and the whole rune is cut.
    if (k + width != end || (r == utf8::kInvalid && width == 1) || !utf8::IsSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t i = s.find_first_not_of(cutset);
  // Text made up wholly of cutset bytes gives an empty view; an empty cutset removes nothing.
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view{} : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  // An empty sep would be found at pos again and again without moving it, and the loop would not
  // end.
  if (sep.empty()) return {std::string(s)};
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
  // The tail is added even when empty, so "a,,b," split at "," gives "a", "", "b", "", and empty
  // text gives one empty piece.
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos while between fields, otherwise where the current one began. In "a  b" the first
  // space closes "a", the second finds nothing open, and "b" is closed after the loop.
  size_t i = 0, w = 0, start = std::string_view::npos;
  while (i < s.size()) {
    bool sp = isSpaceAt(s, i, w);
    // A zero width would leave i where it is for good.
    if (w == 0) break;
    if (sp) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t k = s.find(sep);
  if (k == std::string_view::npos) return {s, {}, false};
  // Later separators stay in the second part: "a=b=c" cut at "=" gives "a" and "b=c".
  return {s.substr(0, k), s.substr(k + sep.size()), true};
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace kx::strings
