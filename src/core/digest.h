#pragma once
// SHA-256 as the launcher writes it everywhere (64 lowercase hex digits):
// of bytes in hand, or of bytes that arrive in pieces.
#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

// Lowercase hex of bytes.
std::string HexLower(const unsigned char* data, size_t n);

// SHA-256 of data as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view data);

// SHA-256 of bytes that arrive in pieces. One owner at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  void Update(const void* data, size_t n) { Update(std::string_view(static_cast<const char*>(data), n)); }
  // 64 lowercase hex digits; call once.
  std::string HexDigest();

 private:
  void* md_;
};

}  // namespace kx
