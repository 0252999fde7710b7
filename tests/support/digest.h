#pragma once
// Lower-case hex digests of test data, as the records, manifests and
// download requests under test carry them.
#include <string>
#include <string_view>

namespace kx::testing {

std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string Sha512Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

}  // namespace kx::testing
