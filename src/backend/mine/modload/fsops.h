#pragma once
// File-system reads the pack store shares (folder listings are core's ReadDir):
// stat in Go's error form, and streamed SHA-256 and SHA-1.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace kx::mine::modload {

// stat(2) following links ("stat <path>: ..." on failure).
Result<struct stat> StatPath(const std::string& path);

// SHA-256 of the file's bytes as 64 lowercase hex digits, read in chunks.
Result<std::string> fileSHA256(const std::string& path);
// SHA-1 the same way (40 digits): how Modrinth knows its files.
Result<std::string> fileSHA1(const std::string& path);

// SHA-256 of data as 64 lowercase hex digits.
std::string sha256Hex(std::string_view data);

// SHA-256 of bytes that arrive in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // 64 lowercase hex digits; call once.
  std::string HexDigest();

 private:
  void* md_;
};

// The last element of a path (Go's filepath.Base): trailing slashes are
// dropped, "" becomes ".", and an all-slash path "/".
std::string baseName(std::string_view path);

// Lowercase hex of bytes.
std::string hexLower(const unsigned char* data, size_t n);

}  // namespace kx::mine::modload
