#include "platform/net/conn.h"

namespace kx::net {

const Error& ErrTimeout() {
  static const Error& e = *new Error(Sentinel("i/o timeout"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrClosed() {
  static const Error& e = *new Error(Sentinel("use of closed network connection"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Sentinel("io: read/write on closed pipe"));  // never destroyed: usable at exit
  return e;
}

bool IsTimeout(const Error& err) {
  if (Is(err, ErrTimeout())) return true;
  for (const Error* e = &err; e; e = e->cause()) {
    if (auto* op = dynamic_cast<const OpError*>(e->detail()); op && op->timeout) return true;
  }
  return false;
}

int SysErrno(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (auto* op = dynamic_cast<const OpError*>(e->detail()); op && op->sysErrno) return op->sysErrno;
  }
  return 0;
}

}  // namespace kx::net
