/*
 * Decides whether a release package's signature was made by one of the accepted Ed25519 keys. The
 * package's details are normalised into one text, the signature is decoded to 64 raw bytes, and
 * the keys are tried in turn until one verifies that text. Key texts that do not decode are
 * dropped quietly, whereas a missing or undecodable signature, or an empty key list, ends in a
 * failure. Nothing is kept between calls except the built-in key list.
 */
#include "internal/releasesig/releasesig.h"

#include <openssl/evp.h>

#include <memory>

#include "core/base64.h"
#include "core/goformat.h"
#include "core/strings.h"

#ifndef KX_RELEASE_PUBKEY
// The leading "__" makes appendKeys skip this default, so a build without a key adds no built-in
// key.
#define KX_RELEASE_PUBKEY "__unset__"
#endif

namespace kx::releasesig {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Signature> decodeHex(std::string_view s) {
  if (s.size() != 128) return std::nullopt;
  Signature out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(s[2 * i]);
    // The length check above keeps this index in range: the last pass reads characters 126 and
    // 127.
    const int lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Takes the list by value and returns it, so KeysFrom can chain two calls and keep built-in keys
// ahead of extra ones.
std::vector<PublicKey> appendKeys(std::vector<PublicKey> keys, const std::vector<std::string>& texts) {
  for (const auto& raw : texts) {
    const std::string_view t = strings::TrimSpaceView(raw);
    if (t.empty() || t.starts_with("__")) continue;
    auto bytes = base64::Decode(t, base64::Encoding::Std);
    // The copy below does no bounds check of its own, so exactly 32 bytes must get past here.
    if (!bytes || bytes->size() != 32) continue;
    PublicKey k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string Message(std::string_view version, std::string_view platform, std::string_view kind,
                    std::string_view sha256, std::int64_t size) {
  std::string v = strings::TrimSpace(strings::ToLower(version));
  // Runs after trimming and lowercasing, so " V1.4.0 " becomes "1.4.0". Only one "v" is removed.
  if (v.starts_with('v')) v.erase(0, 1);
  std::string out(kMessageHeader);
  out += "\nversion=" + v;
  out += "\nplatform=" + strings::TrimSpace(strings::ToLower(platform));
  out += "\nkind=" + strings::TrimSpace(strings::ToLower(kind));
  out += "\nsha256=" + strings::TrimSpace(strings::ToLower(sha256));
  out += "\nsize=" + std::to_string(size);
  return out;
}

const std::vector<std::string>& BuiltinKeyTexts() {
  static const std::vector<std::string> keys{KX_RELEASE_PUBKEY};
  return keys;
}

std::vector<PublicKey> KeysFrom(const std::vector<std::string>& builtin, const std::vector<std::string>& extra) {
  return appendKeys(appendKeys({}, builtin), extra);
}

std::vector<PublicKey> Keys(const std::vector<std::string>& extra) { return KeysFrom(BuiltinKeyTexts(), extra); }

std::optional<Signature> DecodeSignature(std::string_view text) {
  const std::string_view s = strings::TrimSpaceView(text);
  if (auto hex = decodeHex(s)) return hex;
  // 64 bytes take 88 base64 characters with padding and 86 without. A 128-digit hex text would
  // decode to 96 bytes here, so the two forms cannot be confused.
  for (auto enc : {base64::Encoding::Std, base64::Encoding::RawStd, base64::Encoding::URL, base64::Encoding::RawURL}) {
    auto bytes = base64::Decode(s, enc);
    if (bytes && bytes->size() == 64) {
      Signature out{};
      std::copy(bytes->begin(), bytes->end(), out.begin());
      return out;
    }
  }
  return std::nullopt;
}

bool VerifyEd25519(const PublicKey& key, std::string_view message, const Signature& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL takes the whole message in
  // one call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL may return 0 or a negative value on failure, so only exactly 1 counts as a match.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Status VerifyWithBuiltin(const std::vector<std::string>& builtin, std::string_view version,
                         std::string_view platform, std::string_view kind, std::string_view sha256,
                         std::int64_t size, std::string_view signature, const std::vector<std::string>& extra) {
  const auto keys = KeysFrom(builtin, extra);
  // Checked before the signature, so without a usable key even an unsigned package gets this
  // message.
  if (keys.empty()) return Fail("в сборке нет ключа подписи релизов");
  const std::string_view sigText = strings::TrimSpaceView(signature);
  if (sigText.empty()) return Fail("пакет не подписан");
  auto sig = DecodeSignature(sigText);
  if (!sig) return Fail("подпись пакета в неизвестном формате");
  const std::string msg = Message(version, platform, kind, sha256, size);
  for (const auto& k : keys)
    if (VerifyEd25519(k, msg, *sig)) return Ok();
  return Fail(Sprintf("подпись пакета %s %s (%s) не сходится ни с одним ключом", kind, version, platform));
}

Status Verify(std::string_view version, std::string_view platform, std::string_view kind, std::string_view sha256,
              std::int64_t size, std::string_view signature, const std::vector<std::string>& extra) {
  return VerifyWithBuiltin(BuiltinKeyTexts(), version, platform, kind, sha256, size, signature, extra);
}

}  // namespace kx::releasesig
