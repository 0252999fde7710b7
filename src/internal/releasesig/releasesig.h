#pragma once
// Release package signatures: the six-line text a release artifact's
// signature covers, the public keys that may have made it, and the
// verification (pure Ed25519, RFC 8032).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kx::releasesig {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kMessageHeader = "kestrova-launcher-package/v1";

// The signed text: six lines joined by "\n", none after the last.
std::string Message(std::string_view version, std::string_view platform, std::string_view kind,
                    std::string_view sha256, std::int64_t size);

// The key texts built into this build (one entry; a placeholder beginning
// "__" when the build was configured without a key).
const std::vector<std::string>& BuiltinKeyTexts();

// The usable keys: builtin first, then extra, each trimmed; texts that are
// empty, begin "__", are not padded standard base64 or are not 32 bytes
// long are skipped.
std::vector<PublicKey> KeysFrom(const std::vector<std::string>& builtin, const std::vector<std::string>& extra);
std::vector<PublicKey> Keys(const std::vector<std::string>& extra);

// The 64 signature bytes from 128 hex digits or one of the four base64
// forms (standard padded, standard raw, URL-safe padded, URL-safe raw, in
// that order); nullopt for anything else. Surrounding white space is
// ignored.
std::optional<Signature> DecodeSignature(std::string_view text);

// One Ed25519 check of sig over message with key.
bool VerifyEd25519(const PublicKey& key, std::string_view message, const Signature& sig);

// Verification with the built-in keys plus extra.
Status Verify(std::string_view version, std::string_view platform, std::string_view kind, std::string_view sha256,
              std::int64_t size, std::string_view signature, const std::vector<std::string>& extra);
// The same with another built-in list (a build configured with a key is
// only one of the cases worth checking).
Status VerifyWithBuiltin(const std::vector<std::string>& builtin, std::string_view version,
                         std::string_view platform, std::string_view kind, std::string_view sha256,
                         std::int64_t size, std::string_view signature, const std::vector<std::string>& extra);

}  // namespace kx::releasesig
