/*
 * Parses a JSON text into a flat tree and finds object members by binary search. Finished values
 * wait on the parser's stack until their container closes, then move into nodes_ and keys_ as one
 * block, so the two arrays share indices and a container needs just a first index and a count.
 * Strings without escapes are views into the parsed text, the rest into unescaped_, so the text
 * must outlive the tree. Members are sorted before they are moved, which member depends on.
 */
#include "backend/watchsearch/yttree.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/goformat.h"
#include "core/utf8.h"

namespace kx::watchsearch::detail {

namespace {
// Counts containers open at once: the 10000th is accepted, one more inside it fails.
constexpr int kMaxNesting = 10000;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

struct ytTree::parser {
  ytTree& t;
  const char* p;
  const char* end;
  const char* begin;
  // Children waiting for their parent to close; moved into the tree in one
  // block each, so a node's children are contiguous.
  std::vector<Node> stack;
  // Runs parallel to stack, entry for entry; array elements and the root have an empty key.
  std::vector<std::string_view> stackKeys;
  std::string err;

  // Keeps the first error with the offset reached, and returns false so that callers can return it
  // directly.
  bool fail(std::string_view what) {
    if (err.empty()) err = Sprintf("%s at offset %d", what, p - begin);
    return false;
  }
  void ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
      return fail("invalid character");
    p += word.size();
    return true;
  }
  bool digits() {
    const char* s = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > s || fail("invalid number");
  }
  // Checks the syntax only; the value is not kept. A leading zero ends the integer part, so in
  // "[012]" the 1 is left over and value refuses it.
  bool number() {
    if (*p == '-') ++p;
    if (p < end && *p == '0') ++p;
    else if (!digits()) return false;
    if (p < end && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(char32_t& out) {
    if (end - p < 4) return fail("invalid escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p[i]);
      if (h < 0) return fail("invalid escape");
      out = out * 16 + static_cast<char32_t>(h);
    }
    p += 4;
    return true;
  }
  // p at the opening quote.
  bool string(std::string_view& out) {
    // Without an escape the result is a view into the input and nothing is copied.
    const char* s = ++p;
    while (p < end && *p != '"' && *p != '\\') {
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and look
      // like control characters.
      if (static_cast<unsigned char>(*p) < 0x20) return fail("invalid character in string");
      ++p;
    }
    if (p >= end) return fail("unexpected end of JSON input");
    if (*p == '"') {
      out = std::string_view(s, p - s);
      ++p;
      return true;
    }
    // At the first backslash the text so far is copied and decoding goes on in the copy. The
    // result is a view of buf, so unescaped_ must not move its strings as it grows.
    std::string& buf = t.unescaped_.emplace_back(s, p - s);
    while (p < end && *p != '"') {
      const char c = *p;
      if (static_cast<unsigned char>(c) < 0x20) return fail("invalid character in string");
      if (c != '\\') {
        buf.push_back(c);
        ++p;
        continue;
      }
      if (++p >= end) break;
      const char e = *p++;
      switch (e) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          char32_t r = 0;
          if (!hex4(r)) return false;
          // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (r >= 0xD800 && r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const char* back = p;
            p += 2;
            char32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            else p = back;
          }
          // A lone surrogate becomes the replacement character, as Go reads it.
          if (r >= 0xD800 && r < 0xE000) r = utf8::kInvalid;
          utf8::Append(buf, r);
          break;
        }
        default: return fail("invalid escape");
      }
    }
    if (p >= end) return fail("unexpected end of JSON input");
    ++p;
    out = buf;
    return true;
  }
  // Moves the children from mark up into the tree; returns their first index.
  std::uint32_t settle(size_t mark) {
    // Children are settled before their parent, so first always points at a finished block and the
    // root comes last.
    const auto first = static_cast<std::uint32_t>(t.nodes_.size());
    t.nodes_.insert(t.nodes_.end(), stack.begin() + mark, stack.end());
    t.keys_.insert(t.keys_.end(), stackKeys.begin() + mark, stackKeys.end());
    stack.resize(mark);
    stackKeys.resize(mark);
    return first;
  }
  // Sorts an object's members by key; of repeated keys the last stays.
  void sortMembers(size_t mark) {
    const size_t n = stack.size() - mark;
    if (n < 2) return;
    bool sorted = true;
    // The strict comparison also sends equal neighbours down the slow path, where repeats are
    // dropped.
    for (size_t i = mark + 1; i < stack.size() && sorted; ++i) sorted = stackKeys[i - 1] < stackKeys[i];
    if (sorted) return;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), mark);
    // Stability keeps equal keys in input order, so the loop below can skip each one followed by
    // its equal: {"b":1,"a":2,"a":3} leaves a=3, b=1.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return stackKeys[a] < stackKeys[b]; });
    std::vector<Node> nodes;
    std::vector<std::string_view> keys;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && stackKeys[order[i]] == stackKeys[order[i + 1]]) continue;
      nodes.push_back(stack[order[i]]);
      keys.push_back(stackKeys[order[i]]);
    }
    stack.resize(mark);
    stackKeys.resize(mark);
    stack.insert(stack.end(), nodes.begin(), nodes.end());
    stackKeys.insert(stackKeys.end(), keys.begin(), keys.end());
  }
  // An object's member name and its colon.
  bool memberKey(std::string_view& k) {
    ws();
    if (p >= end || *p != '"') return fail(p >= end ? "unexpected end of JSON input" : "invalid character");
    if (!string(k)) return false;
    ws();
    if (p >= end || *p != ':') return fail("invalid character");
    ++p;
    return true;
  }
  // One whole value. The containers still open are a stack of their own
  // rather than the call stack, so the deepest nesting the codec accepts
  // needs no more than a vector of that many entries.
  bool value() {
    // mark is the stack's height at the opening, so all above it are this container's children.
    // key is the container's own name, saved because its members overwrite the current key.
    struct open {
      bool object;
      size_t mark;
      std::string_view key;
    };
    std::vector<open> opens;
    std::string_view key;
    for (;;) {
      ws();
      if (p >= end) return fail("unexpected end of JSON input");
      bool closed = false;  // a container ended here rather than a value
      Node n;
      switch (*p) {
        case '{':
        case '[': {
          const bool object = *p == '{';
          if (opens.size() >= static_cast<size_t>(kMaxNesting)) return fail("exceeded max depth");
          ++p;
          opens.push_back({object, stack.size(), key});
          ws();
          if (p < end && *p == (object ? '}' : ']')) {
            ++p;
            closed = true;
            break;
          }
          if (object) {
            if (!memberKey(key)) return false;
          } else {
            key = {};
          }
          // Goes back to read the first child; nothing is pushed for the container until it
          // closes.
          continue;
        }
        case '"':
          n.type = String;
          if (!string(n.str)) return false;
          break;
        case 't':
          n.type = Bool;
          if (!literal("true")) return false;
          break;
        case 'f':
          n.type = Bool;
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (*p != '-' && (*p < '0' || *p > '9')) return fail("invalid character");
          n.type = Number;
          if (!number()) return false;
      }
      if (!closed) {
        stack.push_back(n);
        stackKeys.push_back(key);
      }
      // Ends the containers this value or close completes, up to the next
      // member or element.
      for (;;) {
        if (closed) {
          const open o = opens.back();
          opens.pop_back();
          if (o.object) sortMembers(o.mark);
          Node c;
          c.type = o.object ? Object : Array;
          // Counted after sortMembers, which may drop repeats, and before settle, which takes the
          // children off the stack.
          c.count = static_cast<std::uint32_t>(stack.size() - o.mark);
          c.first = settle(o.mark);
          stack.push_back(c);
          stackKeys.push_back(o.key);
          closed = false;
        }
        // The outermost value is complete and is the one node left on the stack, for Parse to
        // settle.
        if (opens.empty()) return true;
        ws();
        const bool object = opens.back().object;
        if (p < end && *p == ',') {
          ++p;
          if (object) {
            if (!memberKey(key)) return false;
          } else {
            key = {};
          }
          // A value must follow the comma, so "[1,]" fails on the bracket in the switch above.
          break;
        }
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          closed = true;
          // Closes one level per turn, so the brackets ending "[[1]]" are handled here without
          // recursion.
          continue;
        }
        return fail(p >= end ? "unexpected end of JSON input" : "invalid character");
      }
    }
  }
};

Status ytTree::Parse(std::string_view body) {
  // A tree can be parsed into again, which ends the life of nodes and strings handed out before.
  nodes_.clear();
  keys_.clear();
  unescaped_.clear();
  // A rough guess of one node per 16 bytes; a wrong one costs memory or regrowth, not correctness.
  nodes_.reserve(body.size() / 16);
  keys_.reserve(body.size() / 16);
  parser ps{*this, body.data(), body.data() + body.size(), body.data(), {}, {}, {}};
  if (!ps.value()) return Fail(Error(ps.err));
  ps.ws();
  if (ps.p != ps.end) return Fail(Error(Sprintf("invalid character after top-level value at offset %d", ps.p - ps.begin)));
  // Set only on success, so the tree must not be read after a failed Parse.
  root_ = ps.settle(0);
  return Ok();
}

// Accepts nullptr and nodes that are not objects, which lets callers chain lookups without
// checking each step.
const ytTree::Node* ytTree::member(const Node* n, std::string_view k) const {
  if (!n || n->type != Object) return nullptr;
  auto b = keys_.begin() + n->first, e = b + n->count;
  auto it = std::lower_bound(b, e, k);
  if (it == e || *it != k) return nullptr;
  return &nodes_[static_cast<size_t>(it - keys_.begin())];
}

}  // namespace kx::watchsearch::detail
