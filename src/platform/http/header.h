#pragma once
// HTTP header map with Go's net/http semantics: keys are stored in
// canonical form ("content-type" -> "Content-Type"), lookups ignore case,
// a key may carry several values, and iteration is ordered by key (the
// order Go writes headers on the wire).
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kx::http {

// Go's textproto.CanonicalMIMEHeaderKey: the first letter and every letter
// after a hyphen upper-case, the rest lower-case. A key holding a space or
// another byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> init);

  // First value, or "" when absent.
  std::string Get(std::string_view key) const;
  // Replaces every value of key.
  void Set(std::string_view key, std::string value);
  // Appends a value.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // Every value of key (empty when absent).
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  void clear() { m_.clear(); }
  const Map& map() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

  bool operator==(const Header&) const = default;

 private:
  Map m_;
};

}  // namespace kx::http
