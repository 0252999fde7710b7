#pragma once
// Host:port texts and name look-ups with Go's rules and error texts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kx::net {

// "no such host", wrapped as "lookup <name>: no such host".
const Error& ErrNoSuchHost();

struct HostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort: "[::1]:80" -> {"::1", "80"}; errors read
// "address <hostport>: missing port in address" and the like.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The addresses of host (a literal is returned as is). Honours ctx: a
// canceled look-up fails with "lookup <host>: operation was canceled"
// (Is ErrCanceled()), an expired one with "lookup <host>: i/o timeout"
// (Is ErrDeadlineExceeded()).
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host);

// A port number or service name ("http") for "tcp" or "udp"; errors as
// "address <port>: invalid port" or "lookup tcp/<name>: unknown port".
Result<int> LookupPort(std::string_view network, std::string_view service);

}  // namespace kx::net
