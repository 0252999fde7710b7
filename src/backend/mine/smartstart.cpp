#include "backend/mine/smartstart.h"

#include <charconv>

#include "core/strings.h"

namespace kx::mine {

namespace {

struct HostPort {
  std::string_view host, port;
};

// Go's net.SplitHostPort: the port follows the last colon; a host holding a
// colon must be bracketed, and brackets appear nowhere else.
std::optional<HostPort> splitHostPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  size_t j = 0, k = 0;
  std::string_view host;
  if (s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', j) != std::string_view::npos || s.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(i + 1)};
}

// strconv.Atoi: decimal with an optional sign.
std::optional<std::int64_t> atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace detail {

Result<ServerTarget> parseServerData(std::string_view serverData) {
  std::string_view s = strings::TrimSpaceView(serverData);
  if (s.empty()) return Fail("empty server_data");
  auto split = splitHostPort(s);
  if (!split) return ServerTarget{std::string(s), kDefaultGamePort};
  std::string host = strings::TrimSpace(split->host);
  if (host.empty()) return Fail("server_data: empty host");
  auto port = atoi(strings::TrimSpaceView(split->port));
  if (!port || *port < 1 || *port > 65535) return Fail("server_data: invalid port");
  return ServerTarget{std::move(host), *port};
}

}  // namespace detail

}  // namespace kx::mine
