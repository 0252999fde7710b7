#include "backend/velkapi/partner_jwt.h"

#include <array>

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi {

namespace {

// RFC 4648 section 5 without padding, as Go's base64.RawURLEncoding reads
// it: any "=" or byte outside the alphabet, or a dangling sextet, fails.
Result<std::string> decodeRawURLBase64(std::string_view in) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  if (in.size() % 4 == 1) return Fail(Errorf("illegal base64 data at input byte %d", in.size() - 1));
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte %d", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Go rejects trailing bits that are not zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return Fail(Errorf("illegal base64 data at input byte %d", in.size() - 1));
  return out;
}

struct Header {
  std::string kid;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("kid", &Header::kid));
  }
};

struct Claims {
  std::int64_t exp = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("exp", &Claims::exp));
  }
};

}  // namespace

Result<JWTInfo> LauncherJWTInfo(std::string_view token) {
  auto parts = strings::Split(strings::TrimSpace(token), ".");
  if (parts.size() != 3) return Fail(Error("not a jwt"));
  std::string header = KX_TRY_WRAP(decodeRawURLBase64(parts[0]), "jwt header");
  Header h;
  (void)json::Unmarshal(header, h);  // an unreadable header only loses the kid
  std::string claims = KX_TRY_WRAP(decodeRawURLBase64(parts[1]), "jwt claims");
  Claims c;
  KX_CHECK_WRAP(json::Unmarshal(claims, c), "jwt claims");
  return JWTInfo{c.exp, strings::TrimSpace(h.kid)};
}

}  // namespace kx::velkapi
