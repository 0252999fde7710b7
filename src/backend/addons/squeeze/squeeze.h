#pragma once
// The "KXPK" container: one compact JSON document, compressed as a
// Zstandard frame, guarded by its length and a CRC-32, and optionally
// scrambled so that the file does not read as plain compressed data. Pack
// records ("meta.vekta") are kept and exchanged in it, so its layout and
// the system key are shared with every other installation.
//
//   offset  width  field
//   0       4      "KXPK"
//   4       2      version 1 (little-endian, as every integer here)
//   6       1      flags: bit 0 = payload scrambled
//   7       1      level the writer used (readers ignore it)
//   8       4      length of the uncompressed JSON
//   12      4      CRC-32 (IEEE) of the uncompressed JSON
//   16      1      nonce length N (the writer writes 8)
//   17      N      nonce
//   17+N    ...    payload: the Zstandard frame, scrambled when flagged
//
// Scrambling XORs the payload with a keystream of 32-byte blocks, block j
// being SHA-256(key || nonce || j as 32-bit little-endian).
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kx::squeeze {

// The scramble key of the whole system. Every installation must use this
// exact value to read the pack records of every other one, so it can never
// change. It keeps the payload from reading as plain compressed data and
// nothing more: it is public by nature and protects nothing.
inline constexpr std::string_view kSystemKey = "Kv7!pack#Q";

// Level 0 asks for this one.
inline constexpr int kDefaultLevel = 5;

// The largest document the container carries either way. Files come from
// other users, so a reader never believes a header beyond this, and a
// writer never produces what a reader would refuse.
inline constexpr std::uint32_t kMaxDocumentSize = 256u << 20;

struct Options {
  // 3 to 7; 0 means kDefaultLevel. Only writing uses it.
  int Level = 0;
  // Empty: no scrambling.
  std::string ObfusKey;
};

// What every writer and reader of pack records passes: level 5 and the
// system key.
Options SystemOptions();

namespace detail {
Status CheckLevel(int level);
Status WriteContainer(const std::string& path, std::string_view json, const Options& opts);

// Files come from other users and lead to allocations of their choosing
// (within the limits): running out of memory is an error like any other,
// never an exception out of this package.
Error OutOfMemory();
template <class F>
auto NoThrowOnExhaustion(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
}
}  // namespace detail

// Writes value as a container at path. The previous file is replaced only
// once the new one is completely written and flushed; a failure leaves it
// as it was and no "<path>.tmp" behind. Callers serialise writes of one
// path (they share the temporary name).
template <class T>
Status EncodeToFile(const std::string& path, const T& value, Options opts) {
  KX_CHECK(detail::CheckLevel(opts.Level));
  return detail::NoThrowOnExhaustion([&] { return detail::WriteContainer(path, json::Marshal(value), opts); });
}

// The verified JSON of the container at path.
Result<std::string> DecodeFromFile(const std::string& path, Options opts);

namespace detail {
// The decompressed document of a container whose length has been checked
// but whose checksum has not.
struct Unverified {
  std::string json;
  std::uint32_t sum = 0;
};
Result<Unverified> ReadUnverified(const std::string& path, const Options& opts);

// Runs decode while the checksum of doc is computed beside it, and reports
// a checksum failure before anything decode says: a corrupt file reads as
// corrupt, whatever its JSON looks like.
Status DecodeWhileChecking(const Unverified& doc, const std::function<Status()>& decode);
}  // namespace detail

// DecodeFromFile, then JSON into dst. The JSON is decoded while the
// checksum is still being computed, so on any error dst may hold part of
// the document, as it may after a JSON error anyway.
template <class T>
Status DecodeInto(const std::string& path, T& dst, Options opts) {
  return detail::NoThrowOnExhaustion([&]() -> Status {
    auto doc = KX_TRY(detail::ReadUnverified(path, opts));
    return detail::DecodeWhileChecking(doc, [&] { return json::Unmarshal(doc.json, dst); });
  });
}

}  // namespace kx::squeeze
