#include "core/io.h"

namespace kx {

const Error& ErrEOF() {
  static const Error& e = *new Error(Sentinel("EOF"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Sentinel("unexpected EOF"));  // never destroyed: usable at exit
  return e;
}

}  // namespace kx
