#pragma once
// The addresses of this machine's network interfaces. The source can be
// replaced, so code that tells local peers from remote ones can be tested
// on any machine.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kx::net {

struct InterfaceAddr {
  std::string name;  // the interface, "lo", "eth0"
  std::string ip;    // the address alone, IPv6 without brackets or zone
  int prefixLen = 0;
};

// Every IPv4 and IPv6 address of every interface, up or down.
Result<std::vector<InterfaceAddr>> InterfaceAddrs();

using InterfaceAddrsSource = std::function<Result<std::vector<InterfaceAddr>>()>;
// Installs the source InterfaceAddrs reads and returns the previous one;
// nullptr restores the system's list.
InterfaceAddrsSource SetInterfaceAddrsSource(InterfaceAddrsSource src);

}  // namespace kx::net
