#pragma once
// Every relay session gets an address of its own in 127.0.0.0/8: its join
// proxy listens there and the game is pointed at it, so two sessions never
// meet on one address.
#include <string>
#include <string_view>

namespace kx::velkapi::relay {

// "127.83.x.y" from the 32-bit FNV-1a hash of the trimmed id when that
// address can be bound, else "127.0.0.1" (also for a blank id). Answers are
// remembered per id, at most 257 of them.
std::string SessionLoopbackIP(std::string_view sessionID);

// A TCP listener can be opened on the address (any port).
bool loopbackBindable(std::string_view ip);

}  // namespace kx::velkapi::relay
