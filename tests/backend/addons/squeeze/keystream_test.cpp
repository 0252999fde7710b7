#include "backend/addons/squeeze/keystream.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace kx::squeeze::detail {
namespace {

// Block j of the keystream straight from its definition, one digest each.
std::string ReferenceBlock(const std::string& key, const std::string& nonce, std::uint32_t j) {
  std::string msg = key + nonce;
  for (int i = 0; i < 4; ++i) msg += static_cast<char>((j >> (8 * i)) & 0xff);
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

TEST(Keystream, MatchesTheDigestOfEveryBlock) {
  // Key and nonce lengths put the counter and the padding into one tail
  // block or across two, after none, one or two whole blocks of key.
  struct Case {
    size_t key, nonce, bytes, first, last;
  } cases[] = {
      {10, 8, 32 * 9 + 5, 0, 10},    // the system key's shape; a partial last block
      {0, 0, 64, 0, 2},              // nothing before the counter
      {43, 8, 32 * 7, 0, 7},         // 51 bytes: the padding just fits one block
      {44, 8, 32 * 7, 0, 7},         // 52 bytes: it spills into a second
      {56, 8, 32 * 5, 0, 5},         // exactly one whole block, then the counter alone
      {100, 8, 32 * 6, 0, 6},        // one whole block and a two-block tail
      {130, 255, 32 * 3, 0, 3},      // several whole blocks
      {10, 8, 32 * 40, 13, 31},      // a range in the middle, not a multiple of the lanes
      {10, 8, 32 * 3, 3, 3},         // an empty range
      {10, 8, 32 * 0x10001, 0xfe, 0x102},      // the counter's second byte
      {10, 8, 32 * 0x10001, 0xfffe, 0x10001},  // and its third
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " nonce " + std::to_string(c.nonce) + " blocks " +
                 std::to_string(c.first) + ".." + std::to_string(c.last));
    std::string key(c.key, '\0'), nonce(c.nonce, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(0xf0 - i);
    std::string data(c.bytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    const std::string before = data;
    ASSERT_TRUE(XorKeystream(data.data(), data.size(), key, nonce, c.first, c.last));

    std::string want = before;
    for (size_t j = c.first; j < c.last; ++j) {
      const std::string ks = ReferenceBlock(key, nonce, static_cast<std::uint32_t>(j));
      for (size_t i = 0; i < 32 && 32 * j + i < want.size(); ++i) want[32 * j + i] ^= ks[i];
    }
    EXPECT_EQ(data, want);
  }
}

}  // namespace
}  // namespace kx::squeeze::detail
