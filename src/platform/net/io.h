#pragma once
// Byte streams in Go's io shape: a Read returns at least one byte or an
// error (ErrEOF() at the end); a Write takes everything or fails.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "core/io.h"

namespace kx::net {

// The shared end-of-stream sentinels ("EOF", "unexpected EOF"). Our
// readers never wrap ErrEOF(), so a caller may compare with Is() or test
// the text.
using ::kx::ErrEOF;
using ::kx::ErrUnexpectedEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // n == 0 asks nothing and returns 0.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(const void* buf, size_t n) = 0;
};

// io.Copy: moves bytes until src ends (EOF is success) or either side
// fails; returns the number of bytes written.
Result<std::int64_t> Copy(Writer& dst, Reader& src);
// io.ReadFull: exactly n bytes; ErrEOF() when nothing was read,
// ErrUnexpectedEOF() when the stream ended part way.
Status ReadFull(Reader& src, void* buf, size_t n);

}  // namespace kx::net
