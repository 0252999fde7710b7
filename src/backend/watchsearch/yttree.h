#pragma once
// The YouTube reply as a read-only tree over the reply's own bytes: one
// allocation for the nodes, texts pointing into the body unless they hold
// escapes, object members sorted by key (the walk's order) for lookups by
// binary search. Replies run to megabytes and are read once, so the
// general codec's tree of maps costs more than the walk itself.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kx::watchsearch::detail {

class ytTree {
 public:
  enum Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  struct Node {
    Type type = Null;
    std::uint32_t first = 0;  // Array, Object: the first child's index
    std::uint32_t count = 0;  // Array, Object: children
    std::string_view str;     // String: the decoded text
  };

  // Valid JSON only (Go's nesting limit of 10,000 applies); false with the
  // parser's position on failure.
  Status Parse(std::string_view body);
  const Node& root() const { return nodes_[root_]; }

  // Children of an array or object, and the keys of an object's.
  const Node* children(const Node& n) const { return nodes_.data() + n.first; }
  std::string_view key(const Node& object, std::uint32_t i) const { return keys_[object.first + i]; }
  // The member of an object (nullptr when n is none or lacks it).
  const Node* member(const Node* n, std::string_view k) const;

 private:
  struct parser;
  std::vector<Node> nodes_;
  std::vector<std::string_view> keys_;
  std::deque<std::string> unescaped_;
  std::uint32_t root_ = 0;
};

}  // namespace kx::watchsearch::detail
