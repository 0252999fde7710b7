#include "backend/addons/squeeze/squeeze.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/addons/squeeze/keystream.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/stringbuf.h"
#include "platform/net/io.h"

namespace kx::squeeze {

namespace {

constexpr std::string_view kMagic = "KXPK";
constexpr std::uint16_t kVersion = 1;
constexpr std::uint8_t kFlagScrambled = 1;
constexpr size_t kNonceSize = 8;
constexpr size_t kHeaderSize = 17 + kNonceSize;
constexpr size_t kKeystreamBlock = 32;

std::uint32_t crc32Of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Levels 3 to 5 compress at the encoder's default strength, 6 and 7 at the
// next stronger one.
int zstdLevel(int level) { return level <= 5 ? ZSTD_CLEVEL_DEFAULT : 7; }

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error zstdError(size_t code) { return Error(ZSTD_getErrorName(code)); }

// How many threads a job of n bytes is worth: starting one costs about as
// much as a few hundred KiB of checksumming, or a little over a hundred
// KiB of keystream.
size_t workersFor(size_t n, size_t bytesPerWorker = size_t{512} << 10) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(n / bytesPerWorker, 1, std::min<size_t>(cores, 4));
}

// XORs data with the keystream of key and nonce; the same call undoes it.
// Blocks are independent, so a large payload is shared among a few threads.
Status scramble(char* data, size_t n, std::string_view key, std::string_view nonce) {
  const size_t blocks = (n + kKeystreamBlock - 1) / kKeystreamBlock;
  const size_t parts = workersFor(n, size_t{128} << 10);
  std::vector<Status> results(parts, Ok());
  {
    std::vector<std::jthread> helpers;
    const size_t per = (blocks + parts - 1) / parts;
    for (size_t p = 1; p < parts; ++p) {
      const size_t first = std::min(blocks, p * per), last = std::min(blocks, first + per);
      try {
        helpers.emplace_back([&, p, first, last] { results[p] = detail::XorKeystream(data, n, key, nonce, first, last); });
      } catch (const std::system_error&) {
        // No thread to be had: this one does the part itself.
        results[p] = detail::XorKeystream(data, n, key, nonce, first, last);
      }
    }
    results[0] = detail::XorKeystream(data, n, key, nonce, 0, std::min(blocks, per));
  }
  for (auto& r : results) KX_CHECK(std::move(r));
  return Ok();
}

void putU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads the header as Go's binary.Read would: "EOF" when a field finds
// nothing left, "unexpected EOF" when it finds only part of itself.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  Result<std::string_view> Take(size_t n) {
    if (n == 0) return std::string_view();
    if (pos_ >= data_.size()) return Fail(net::ErrEOF());
    if (data_.size() - pos_ < n) return Fail(net::ErrUnexpectedEOF());
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  Result<std::uint64_t> Uint(size_t width) {
    auto b = KX_TRY(Take(width));
    std::uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
    return v;
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Frames from every writer of the format use windows of a few MiB (ours
// 2 MiB); a frame asking for more is refused before the decoder reserves
// it, since the window is allocated on the frame's word alone.
constexpr int kWindowLogMax = 24;

// Before any data, room for what a payload of this size plausibly yields;
// beyond that the output doubles only as the decoder fills it.
constexpr size_t kFirstOutputPerInputByte = 8;
constexpr size_t kMinOutputStep = size_t{64} << 10;

// Grows s to n bytes, keeping its content and leaving the rest unwritten:
// the decoder overwrites it.
void growUninitialised(std::string& s, size_t n) {
  ResizeAndOverwrite(s, n, [](char*, size_t len) { return len; });
}

// Decompresses payload, producing at most limit + 1 bytes: enough to tell
// that the output is longer than the header says without ever holding
// more. The output grows with what the frame really yields: neither the
// header's length nor the size the frame declares is allocated before the
// data arrives, they only cap it.
Result<std::string> decompress(std::string_view payload, std::uint32_t limit) {
  if (payload.empty()) return std::string();  // no frame at all: an empty document
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Fail(Error("zstd: out of memory"));
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);

  const size_t cap = size_t{limit} + 1;
  size_t first = std::min(cap, std::max(payload.size() * kFirstOutputPerInputByte, kMinOutputStep));
  unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit) return Fail(Error("size check failed"));
    // A frame of a single document that says its size is usually right:
    // when the data could fill it, take it in one piece.
    first = std::min(first, std::max<size_t>(static_cast<size_t>(declared), 1));
  }
  std::string out;
  growUninitialised(out, first);
  if (first == declared && declared > 0) {
    // Room for all of it: one pass straight into the output. Anything
    // amiss is read again the streaming way below, which names the fault.
    size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), payload.data(), payload.size());
    if (!ZSTD_isError(n)) {
      out.resize(n);
      return out;
    }
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
  }
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(ret)) return Fail(zstdError(ret));
    if (produced > limit) return Fail(Error("size check failed"));
    if (in.pos == in.size) {
      if (ret == 0) break;  // every frame complete
      // All input taken and room left over: the frame is cut short.
      if (produced < out.size()) return Fail(net::ErrUnexpectedEOF());
    }
    if (produced == out.size()) growUninitialised(out, std::min(cap, std::max(out.size() * 2, kMinOutputStep)));
  }
  out.resize(produced);
  return out;
}

}  // namespace

Options SystemOptions() { return Options{kDefaultLevel, std::string(kSystemKey)}; }

namespace {
Status writeContainer(const std::string& path, std::string_view json, const Options& opts);
}  // namespace

namespace detail {

Status CheckLevel(int level) {
  if (level == 0) level = kDefaultLevel;
  if (level < 3 || level > 7) return Fail(Error("zstd level must be 3..7"));
  return Ok();
}

Error OutOfMemory() { return Error("out of memory"); }

Status WriteContainer(const std::string& path, std::string_view json, const Options& opts) {
  return NoThrowOnExhaustion([&] { return writeContainer(path, json, opts); });
}

}  // namespace detail

namespace {

Status writeContainer(const std::string& path, std::string_view json, const Options& opts) {
  KX_CHECK(detail::CheckLevel(opts.Level));
  const int level = opts.Level == 0 ? kDefaultLevel : opts.Level;
  if (json.size() > kMaxDocumentSize) return Fail(Error("manifest too large"));
  const std::uint32_t sum = crc32Of(json);

  // The whole file in one buffer: header, then the frame compressed
  // straight behind it.
  std::string file;
  file.reserve(kHeaderSize + ZSTD_compressBound(json.size()));
  file += kMagic;
  putU16(file, kVersion);
  const bool scrambled = !opts.ObfusKey.empty();
  file += static_cast<char>(scrambled ? kFlagScrambled : 0);
  file += static_cast<char>(level);
  putU32(file, static_cast<std::uint32_t>(json.size()));
  putU32(file, sum);
  file += static_cast<char>(kNonceSize);
  std::array<unsigned char, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), nonce.size()) != 1 && scrambled) {
    return Fail(Error("read random nonce: random source failed"));
  }
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Fail(Error("zstd: out of memory"));
  ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, zstdLevel(level));
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  const size_t bound = ZSTD_compressBound(json.size());
  file.resize(kHeaderSize + bound);
  size_t n = ZSTD_compress2(cctx.get(), file.data() + kHeaderSize, bound, json.data(), json.size());
  if (ZSTD_isError(n)) return Fail(zstdError(n));
  file.resize(kHeaderSize + n);
  if (scrambled) {
    KX_CHECK(scramble(file.data() + kHeaderSize, n, opts.ObfusKey,
                      std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())));
  }
  // "<path>.tmp", flushed, renamed, then the folder flushed; the helper
  // removes the temporary file on every failure.
  return WriteFileAtomic(path, file, WriteOptions{.mode = 0644});
}

}  // namespace

namespace {

Result<detail::Unverified> readUnverified(const std::string& path, const Options& opts) {
  // Nothing within the limit compresses to more than this; a bigger file
  // is refused before it is read.
  const size_t maxFile = kHeaderSize + 255 + ZSTD_compressBound(kMaxDocumentSize);
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<std::uint64_t>(st.st_size) > maxFile) {
    return Fail(Error("manifest too large"));
  }
  std::string data = KX_TRY(ReadFile(path));
  Cursor c(data);
  const std::string_view magic = KX_TRY(c.Take(kMagic.size()));
  if (magic != kMagic) return Fail(Error("bad magic"));
  if (KX_TRY(c.Uint(2)) != kVersion) return Fail(Error("unsupported version"));
  const auto flags = KX_TRY(c.Uint(1));
  (void)KX_TRY(c.Uint(1));  // the writer's level
  const auto length = static_cast<std::uint32_t>(KX_TRY(c.Uint(4)));
  const auto sum = static_cast<std::uint32_t>(KX_TRY(c.Uint(4)));
  const auto nonceLen = KX_TRY(c.Uint(1));
  const std::string_view nonce = KX_TRY(c.Take(nonceLen));
  const std::string_view payload = c.Rest();

  if (flags & kFlagScrambled) {
    if (opts.ObfusKey.empty()) return Fail(Error("file is obfuscated but ObfusKey is empty"));
    // In place: the buffer is ours and the payload is its tail.
    KX_CHECK(scramble(data.data() + (payload.data() - data.data()), payload.size(), opts.ObfusKey, nonce));
  }
  if (length > kMaxDocumentSize) return Fail(Error("manifest too large"));
  std::string out = KX_TRY(decompress(payload, length));
  if (out.size() != length) return Fail(Error("size check failed"));
  return detail::Unverified{std::move(out), sum};
}

Error crcError() { return Error("crc check failed (corrupted or wrong key)"); }

Result<std::string> decodeFromFile(const std::string& path, const Options& opts) {
  auto doc = KX_TRY(readUnverified(path, opts));
  if (crc32Of(doc.json) != doc.sum) return Fail(crcError());
  return std::move(doc.json);
}

}  // namespace

Result<std::string> DecodeFromFile(const std::string& path, Options opts) {
  return detail::NoThrowOnExhaustion([&] { return decodeFromFile(path, opts); });
}

namespace detail {

Result<Unverified> ReadUnverified(const std::string& path, const Options& opts) { return readUnverified(path, opts); }

Status DecodeWhileChecking(const Unverified& doc, const std::function<Status()>& decode) {
  std::uint32_t sum = 0;
  Status decoded = Ok();
  if (workersFor(doc.json.size()) > 1) {
    std::optional<std::jthread> checker;
    try {
      checker.emplace([&] { sum = crc32Of(doc.json); });
    } catch (const std::system_error&) {
      sum = crc32Of(doc.json);
    }
    decoded = decode();  // a bad_alloc out of here still joins the checker first
  } else {
    sum = crc32Of(doc.json);
    if (sum != doc.sum) return Fail(crcError());
    return decode();
  }
  if (sum != doc.sum) return Fail(crcError());
  return decoded;
}

}  // namespace detail

}  // namespace kx::squeeze
