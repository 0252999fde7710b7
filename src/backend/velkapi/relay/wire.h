#pragma once
// The bytes of a relay link: a TCP connection to one of the maker's relay
// servers that opens with a hello line carrying the session secret. The
// host link then carries yamux (the host is the client), after the relay's
// "OK" line; a joining link is a plain byte stream right after its hello.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "platform/net/conn.h"
#include "platform/yamux/yamux.h"

namespace kx::velkapi::relay {

struct createHello {
  std::string secret_message;
  int local_port = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("secret_message", &createHello::secret_message),
                  field("local_port", &createHello::local_port));
  }
};

struct joinHello {
  std::string secret_message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("secret_message", &joinHello::secret_message));
  }
};

// The first bytes of a stream that carries datagrams instead of game
// traffic.
inline constexpr std::string_view kUDPStreamMarker = "KXUDP1\n";

// Limits of a relay link; tests shrink them.
struct WireTimings {
  Duration connect = std::chrono::seconds(10);
  Duration hello = std::chrono::seconds(10);
  yamux::Timings mux;
};

// "ip:port", the ip in brackets when it is an IPv6 literal.
std::string relayAddress(std::string_view ip, int port);

// Opens the host link and starts its yamux session. Fails with "relay
// error: <line>" for a refusal, "unexpected relay response: %q" for any
// other line, or the connect, write or read error; the connection is
// closed on every failure.
Result<std::shared_ptr<yamux::Session>> openHostLink(const Context& ctx, std::string_view ip, int port,
                                                     std::string_view secret, int localPort,
                                                     const WireTimings& t = {});
// A TCP connection to the relay within t.connect, with the relay socket
// options.
Result<std::shared_ptr<net::Conn>> dialRelay(const Context& ctx, std::string_view ip, int port,
                                             const WireTimings& t = {});
// The joiner's hello line under the hello write deadline, which is
// cleared again on success.
Status writeJoinHello(net::Conn& c, std::string_view secret, const WireTimings& t = {});
// Opens a joining link: after the hello, the connection is a byte stream
// to the host. first, when given, is written right after the hello under
// the same write deadline (the datagram marker of a carrier link).
Result<std::shared_ptr<net::Conn>> openJoinLink(const Context& ctx, std::string_view ip, int port,
                                                std::string_view secret, const WireTimings& t = {},
                                                std::string_view first = {});

// Socket options of every relay-area TCP connection: no Nagle, keep-alive
// every 15 s, and the buffers of KESTROVA_TCP_RCVBUF_KB and
// KESTROVA_TCP_SNDBUF_KB (128 KiB each by default; 0 leaves the system's).
// Other connections are left alone; failures are ignored.
void setTCPOptions(net::Conn& c);
// The variable as a whole number of KiB, 0 or more; else def.
int tcpBufKBFromEnv(const char* name, int def);
// A TCP connection to 127.0.0.1:port can be made within 250 ms.
bool isLocalTCPPortOpen(const Context& ctx, int port);

}  // namespace kx::velkapi::relay
