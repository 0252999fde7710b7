#pragma once
// The container's scrambling keystream: 32-byte blocks, block j being
// SHA-256(key || nonce || j as 32-bit little-endian). Every block is one
// or two compressions past a state shared by all of them, so on
// processors with SHA instructions the blocks are computed here directly
// from that state; elsewhere each is a digest call of the crypto library.
// Both functions are safe to call from several threads at once.
#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace kx::squeeze::detail {

// XORs keystream blocks [first, last) into the bytes of data[0, n) they
// cover (block j covers bytes 32j to 32j+31).
Status XorKeystream(char* data, size_t n, std::string_view key, std::string_view nonce, size_t first, size_t last);

// Whether XorKeystream runs on the processor's SHA instructions.
bool KeystreamAccelerated();

}  // namespace kx::squeeze::detail
