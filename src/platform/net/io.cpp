/*
 * Loops over Reader and Writer to move a whole stream or fill a buffer exactly, passing the first
 * failure back to the caller.
 */
#include "platform/net/io.h"

#include <vector>

namespace kx::net {

Result<std::int64_t> Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(32 * 1024);
  std::int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) {
      if (Is(n.error(), ErrEOF())) return total;
      return Fail(n.error());
    }
    // A zero-length Write on a pipe reaches its reader as 0 bytes, which is not the end of the
    // stream.
    if (*n == 0) continue;
    KX_TRY(dst.Write(buf.data(), *n));
    total += static_cast<std::int64_t>(*n);
  }
}

Status ReadFull(Reader& src, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = src.Read(p + got, n - got);
    if (!r) {
      if (Is(r.error(), ErrEOF()) && got > 0) return Fail(ErrUnexpectedEOF());
      return Fail(r.error());
    }
    got += *r;
  }
  return Ok();
}

}  // namespace kx::net
