#pragma once
// Go's four base64 encodings (encoding/base64): the standard and the
// URL-safe alphabet, each padded or raw. Decoding follows Go's lenient
// reading: line breaks are skipped and leftover bits need not be zero;
// padding is required by the padded forms and refused by the raw ones.
#include <optional>
#include <string>
#include <string_view>

namespace kx::base64 {

enum class Encoding { Std, RawStd, URL, RawURL };

std::string Encode(std::string_view bytes, Encoding enc);
// nullopt for text that is not valid in this encoding.
std::optional<std::string> Decode(std::string_view text, Encoding enc);

}  // namespace kx::base64
