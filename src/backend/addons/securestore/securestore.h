#pragma once
// Keys that never touch the disk in the clear: a 32-byte random key per
// name, kept base64-encoded in the desktop secret store under the
// launcher's service name and made on first request.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace kx::securestore {

inline constexpr std::string_view kService = "velkapi_launcher";

using Key = std::array<std::uint8_t, 32>;

// "защищённое хранилище ОС недоступно": every failure to reach the store
// wraps it, so callers can turn features off with Is().
const Error& ErrUnavailable();

// The key stored under name, or a new one stored there when none is, or
// when what is stored is not base64 of exactly 32 bytes.
Result<Key> EnsureKey(std::string_view name);

}  // namespace kx::securestore
