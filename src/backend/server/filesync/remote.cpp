// The pack record a host sends in its meta_response, decoded on the
// receiver: base64 of a gzip stream of the host's "meta.vekta".
#include <zlib.h>

#include "backend/server/filesync/transfer.h"
#include "core/base64.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::filesync {

Result<std::string> gunzipLimited(std::string_view data, std::size_t limit) {
  z_stream zs{};
  // 16: a gzip wrapper, checked by zlib (header, CRC and size).
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start inflate");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    if (out.size() + produced > limit) return Fail("remote meta too large");
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      // Members follow one another as in Go's reader; trailing nothing ends it.
      if (zs.avail_in == 0) return out;
      if (inflateReset(&zs) != Z_OK) return Fail("gzip: invalid header");
      continue;
    }
    if (rc == Z_DATA_ERROR) return Fail(zs.msg && std::string_view(zs.msg) == "incorrect header check"
                                            ? "gzip: invalid header"
                                            : Sprintf("gzip: %s", zs.msg ? zs.msg : "corrupt input"));
    if (rc == Z_MEM_ERROR) return Fail("gzip: out of memory");
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && produced == 0)) return Fail("unexpected EOF");
  }
}

Result<DecodedRemoteMeta> decodeRemoteMeta(bool allow, std::string_view compression, std::string_view payload) {
  if (!allow) return Fail("meta denied");
  if (!strings::EqualFold(strings::TrimSpaceView(compression), "gzip"))
    return Fail(Sprintf("unsupported compression: %s", compression));
  auto raw = base64::Decode(strings::TrimSpaceView(payload), base64::Encoding::Std);
  if (!raw) return Fail("illegal base64 data in remote meta payload");
  DecodedRemoteMeta out;
  out.Bytes = KX_TRY(gunzipLimited(*raw, kMaxRemoteMeta));

  out.Record = KX_TRY(decodeMetaThroughTempFile(out.Bytes, "remote-meta-"));
  return out;
}

}  // namespace kx::server::filesync
