#pragma once
// Internal: name resolution for the socket types.
#include <vector>

#include "platform/net/fd.h"

namespace kx::net::detail {

// Addresses of host with the port filled in; family AF_UNSPEC, AF_INET or
// AF_INET6. Literals skip the look-up.
Result<std::vector<SockAddr>> Resolve(const Context& ctx, std::string_view host, int port, int family);

// The error a context's end becomes at a dial: "<prefix>: operation was
// canceled" or "<prefix>: i/o timeout", with the context's error as cause.
Error DialContextError(const std::string& prefix, const Error& ctxErr);

}  // namespace kx::net::detail
