#include "backend/addons/securestore/securestore.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/goformat.h"
#include "platform/secret/secret.h"

namespace kx::securestore {

namespace {

std::mutex keyMu;

std::string encode(const Key& key) {
  unsigned char out[4 * ((sizeof(Key) + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding; nullopt for anything else.
std::optional<std::string> decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      if ((v[j] = sextet(c)) < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

const Error& ErrUnavailable() { return secret::ErrUnavailable(); }

Result<Key> EnsureKey(std::string_view name) {
  if (name.empty()) return Fail("securestore: пустое имя ключа");
  std::lock_guard lk(keyMu);

  auto stored = secret::Get(kService, name);
  if (!stored && !Is(stored.error(), secret::ErrNotFound())) return Fail(stored.error());
  if (stored) {
    if (auto raw = decode(*stored); raw && raw->size() == sizeof(Key)) {
      Key key;
      std::copy(raw->begin(), raw->end(), key.begin());
      return key;
    }
  }

  // None yet, or damaged: whatever the old one protected is lost.
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(Errorf("securestore: генерация ключа: %w", Error(buf)));
  }
  KX_CHECK(secret::Set(kService, name, encode(key)));
  return key;
}

}  // namespace kx::securestore
