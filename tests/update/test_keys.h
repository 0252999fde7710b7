#pragma once
// Ed25519 keys made for one test, and the text forms signatures and keys
// travel in.
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::launcher::testing {

class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  // Padded standard base64 of the 32-byte public key.
  std::string PublicBase64() const;
  // The 64-byte signature over message, as raw bytes.
  std::string Sign(std::string_view message) const;

 private:
  void* pkey_;
};

std::string Base64(std::string_view bytes, bool urlSafe, bool padded);
std::string Hex(std::string_view bytes, bool upper = false);
std::string Unhex(std::string_view hex);

}  // namespace kx::launcher::testing
