#pragma once
// The end-of-stream sentinels every layer shares. Sockets, pipes, child
// processes and HTTP bodies all report the same two errors, so one Is()
// test holds whichever layer the error came through.
#include "core/error.h"

namespace kx {

// "EOF": the clean end of a stream (or a peer that closed before
// answering). Readers return it unwrapped.
const Error& ErrEOF();
// "unexpected EOF": the stream ended inside a record that was wanted whole.
const Error& ErrUnexpectedEOF();

}  // namespace kx
