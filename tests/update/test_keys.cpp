/*
 * Generates throwaway Ed25519 key pairs with OpenSSL and signs messages with them, so that tests
 * can publish a public key and make signatures that match it or fail to. The free functions turn
 * raw bytes into base64 or hex text and hex back into bytes.
 */
#include "test_keys.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/base64.h"

namespace kx::launcher::testing {

// A failed generation throws, so a constructed key has a usable handle and the other methods do
// not check it.
TestKey::TestKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!pkey_) throw std::runtime_error("ed25519 keygen failed");
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string TestKey::PublicBase64() const {
  unsigned char pub[32];
  // Goes in as the buffer's size and comes back as the number of bytes written.
  size_t n = sizeof pub;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), pub, &n);
  return Base64(std::string_view(reinterpret_cast<char*>(pub), n), false, true);
}

std::string TestKey::Sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // The digest is left null because Ed25519 does its own hashing; for the same reason the message
  // is signed in one call instead of in pieces.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), n);
}

std::string Base64(std::string_view bytes, bool urlSafe, bool padded) {
  using base64::Encoding;
  return base64::Encode(bytes, urlSafe ? (padded ? Encoding::URL : Encoding::RawURL)
                                       : (padded ? Encoding::Std : Encoding::RawStd));
}

std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // Read as unsigned: a byte above 127 could otherwise be negative and index outside the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time and drops an odd one at the end, so "0a1" gives the single byte
  // 0x0a. Text that does not begin with a hex digit makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace kx::launcher::testing
