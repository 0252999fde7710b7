/*
 * Hashes a byte string in one OpenSSL call and spells the result in lower-case hex; the public
 * functions differ only in the algorithm they pass.
 */
#include "support/digest.h"

#include <openssl/evp.h>

namespace kx::testing {
namespace {

std::string hexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xaf becomes "af" and 0x05 becomes "05".
    s += hex[out[i] >> 4];
    s += hex[out[i] & 0xf];
  }
  return s;
}

}  // namespace

std::string Sha1Hex(std::string_view data) { return hexDigest(EVP_sha1(), data); }
std::string Sha256Hex(std::string_view data) { return hexDigest(EVP_sha256(), data); }
std::string Sha512Hex(std::string_view data) { return hexDigest(EVP_sha512(), data); }
std::string Md5Hex(std::string_view data) { return hexDigest(EVP_md5(), data); }

}  // namespace kx::testing
