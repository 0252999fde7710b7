#pragma once
// Minimal UTF-8 helpers with Go's semantics (invalid bytes decode as
// U+FFFD of width 1).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kx::utf8 {

inline constexpr char32_t kInvalid = 0xFFFD;

// Decodes the first rune of s: (rune, byte width). Empty input gives (kInvalid, 0).
std::pair<char32_t, size_t> Decode(std::string_view s);
void Append(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);
// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols and
// the ASCII space).
bool IsPrint(char32_t r);
// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

}  // namespace kx::utf8
