#pragma once
// Hand-made NBT bytes for tests, built without the code under test.
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::mine::serversdat::testing {

struct NbtBytes {
  std::string b;

  NbtBytes& u8(int v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  NbtBytes& be(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  NbtBytes& str(std::string_view s) {
    be(s.size(), 2);
    b.append(s);
    return *this;
  }
  // A named tag's head: its type and name.
  NbtBytes& tag(int type, std::string_view name) { return u8(type).str(name); }
  NbtBytes& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  // A file's head: the root compound and its name.
  static NbtBytes Root(std::string_view name = "") { return NbtBytes{}.tag(10, name); }
  // The payload of a server compound as the merge writes one.
  NbtBytes& server(std::string_view name, std::string_view ip) {
    return tag(8, "name").str(name).tag(8, "ip").str(ip).u8(0);
  }
  // The head of a "servers" list of n compounds.
  NbtBytes& serversList(std::int32_t n, int elemType = 10) {
    return tag(9, "servers").u8(elemType).be(static_cast<std::uint32_t>(n), 4);
  }
  operator std::string() const { return b; }
};

}  // namespace kx::mine::serversdat::testing
