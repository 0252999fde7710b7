#include "core/io.h"

namespace kx {

const Error& ErrEOF() {
  static const Error e = Sentinel("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Sentinel("unexpected EOF");
  return e;
}

}  // namespace kx
