#pragma once
// File-system reads the pack store shares (folder listings are core's ReadDir):
// stat in Go's error form, and streamed SHA-256 and SHA-1.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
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
inline std::string sha256Hex(std::string_view data) { return Sha256Hex(data); }
using kx::Sha256Stream;

// The last element of a path (Go's filepath.Base): trailing slashes are
// dropped, "" becomes ".", and an all-slash path "/".
std::string baseName(std::string_view path);

// Lowercase hex of bytes.
inline std::string hexLower(const unsigned char* data, size_t n) { return HexLower(data, n); }

}  // namespace kx::mine::modload
