#pragma once
// Plain socket writes for the tests' own relays and fronts.
#include <cstddef>

namespace kx::testing {

// Sends all n bytes on a connected socket (without SIGPIPE), going on
// after interruptions; false once the socket refuses or fails.
bool SendAll(int fd, const char* p, size_t n);

}  // namespace kx::testing
