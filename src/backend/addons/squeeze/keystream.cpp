#include "backend/addons/squeeze/keystream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kx::squeeze::detail {

namespace {

constexpr size_t kBlock = 32;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void xorBlock(char* data, size_t n, size_t j, const unsigned char* ks) {
  const size_t off = j * kBlock;
  const size_t m = std::min(kBlock, n - off);
  for (size_t i = 0; i < m; ++i) data[off + i] = static_cast<char>(data[off + i] ^ ks[i]);
}

Status xorWithDigests(char* data, size_t n, std::string_view key, std::string_view nonce, size_t first,
                      size_t last) {
  static const EVP_MD* sha256 = EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> base(EVP_MD_CTX_new()), block(EVP_MD_CTX_new());
  if (!base || !block || EVP_DigestInit_ex(base.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(base.get(), key.data(), key.size()) != 1 ||
      EVP_DigestUpdate(base.get(), nonce.data(), nonce.size()) != 1) {
    return Fail(Error("sha256 keystream: init failed"));
  }
  std::array<unsigned char, kBlock> ks{};
  for (size_t j = first; j < last; ++j) {
    // The digest state after key and nonce is shared by every block.
    unsigned char counter[4] = {static_cast<unsigned char>(j), static_cast<unsigned char>(j >> 8),
                                static_cast<unsigned char>(j >> 16), static_cast<unsigned char>(j >> 24)};
    if (EVP_MD_CTX_copy_ex(block.get(), base.get()) != 1 || EVP_DigestUpdate(block.get(), counter, 4) != 1 ||
        EVP_DigestFinal_ex(block.get(), ks.data(), nullptr) != 1) {
      return Fail(Error("sha256 keystream: digest failed"));
    }
    xorBlock(data, n, j, ks.data());
  }
  return Ok();
}

#if defined(__x86_64__)

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

bool cpuHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

// The compression function over count 64-byte blocks, for L independent
// messages at once: one message alone waits on each round's latency, so
// interleaving a few keeps the SHA unit busy. States are kept in the
// ABEF/CDGH halves the instructions work on.
template <int L>
[[gnu::target("sha,sse4.1,ssse3")]] void compress(std::uint32_t (*state)[8], const unsigned char* const* blocks,
                                                  size_t count) {
  const __m128i bigEndian = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef[L], cdgh[L];
  for (int l = 0; l < L; ++l) {
    const __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[l][0])), 0xB1);
    cdgh[l] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[l][4])), 0x1B);
    abef[l] = _mm_alignr_epi8(tmp, cdgh[l], 8);
    cdgh[l] = _mm_blend_epi16(cdgh[l], tmp, 0xF0);
  }
  for (size_t b = 0; b < count; ++b) {
    __m128i abefBefore[L], cdghBefore[L], w[L][4];
    for (int l = 0; l < L; ++l) abefBefore[l] = abef[l], cdghBefore[l] = cdgh[l];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g]));
      for (int l = 0; l < L; ++l) {
        __m128i& cur = w[l][g & 3];
        if (g < 4) {
          cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l] + 64 * b + 16 * g)),
                                 bigEndian);
        } else {
          // cur still holds the words of four groups back.
          cur = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(cur, w[l][(g - 3) & 3]),
                                                   _mm_alignr_epi8(w[l][(g - 1) & 3], w[l][(g - 2) & 3], 4)),
                                     w[l][(g - 1) & 3]);
        }
        const __m128i msg = _mm_add_epi32(cur, k);
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], msg);
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(msg, 0x0E));
      }
    }
    for (int l = 0; l < L; ++l) {
      abef[l] = _mm_add_epi32(abef[l], abefBefore[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], cdghBefore[l]);
    }
  }
  for (int l = 0; l < L; ++l) {
    const __m128i tmp = _mm_shuffle_epi32(abef[l], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[l][0]), _mm_blend_epi16(tmp, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[l][4]), _mm_alignr_epi8(dchg, tmp, 8));
  }
}

void xorWithInstructions(char* data, size_t n, std::string_view key, std::string_view nonce, size_t first,
                         size_t last) {
  // The whole 64-byte blocks of key || nonce are compressed once; the rest
  // of them, the counter and the padding make the one or two blocks that
  // differ from one keystream block to the next.
  std::string prefix;
  prefix.reserve(key.size() + nonce.size());
  prefix.append(key).append(nonce);
  const size_t whole = prefix.size() / 64 * 64;
  std::uint32_t shared[1][8];
  std::memcpy(shared[0], kInitial, sizeof kInitial);
  const auto* prefixBytes = reinterpret_cast<const unsigned char*>(prefix.data());
  compress<1>(shared, &prefixBytes, whole / 64);

  const size_t rest = prefix.size() - whole;
  const size_t tailBlocks = rest + 4 + 1 + 8 <= 64 ? 1 : 2;
  constexpr int kLanes = 4;
  alignas(16) unsigned char tails[kLanes][128] = {};
  const std::uint64_t bits = (std::uint64_t{prefix.size()} + 4) * 8;
  for (auto& tail : tails) {
    std::memcpy(tail, prefix.data() + whole, rest);
    tail[rest + 4] = 0x80;
    for (int i = 0; i < 8; ++i) tail[tailBlocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  const unsigned char* lanes[kLanes];
  for (int l = 0; l < kLanes; ++l) lanes[l] = tails[l];

  std::uint32_t state[kLanes][8];
  unsigned char ks[kBlock];
  for (size_t j = first; j < last; j += kLanes) {
    const size_t m = std::min<size_t>(kLanes, last - j);
    for (size_t l = 0; l < m; ++l) {
      for (int i = 0; i < 4; ++i) tails[l][rest + i] = static_cast<unsigned char>((j + l) >> (8 * i));
      std::memcpy(state[l], shared[0], sizeof state[l]);
    }
    if (m == kLanes) compress<kLanes>(state, lanes, tailBlocks);
    else
      for (size_t l = 0; l < m; ++l) compress<1>(&state[l], &lanes[l], tailBlocks);
    for (size_t l = 0; l < m; ++l) {
      for (int i = 0; i < 8; ++i) {
        ks[4 * i] = static_cast<unsigned char>(state[l][i] >> 24);
        ks[4 * i + 1] = static_cast<unsigned char>(state[l][i] >> 16);
        ks[4 * i + 2] = static_cast<unsigned char>(state[l][i] >> 8);
        ks[4 * i + 3] = static_cast<unsigned char>(state[l][i]);
      }
      xorBlock(data, n, j + l, ks);
    }
  }
}

#endif

}  // namespace

bool KeystreamAccelerated() {
#if defined(__x86_64__)
  static const bool has = cpuHasSha();
  return has;
#else
  return false;
#endif
}

Status XorKeystream(char* data, size_t n, std::string_view key, std::string_view nonce, size_t first, size_t last) {
#if defined(__x86_64__)
  if (KeystreamAccelerated()) {
    xorWithInstructions(data, n, key, nonce, first, last);
    return Ok();
  }
#endif
  return xorWithDigests(data, n, key, nonce, first, last);
}

}  // namespace kx::squeeze::detail
