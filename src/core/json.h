#pragma once
// The one JSON codec for every wire and file record. A record is a plain
// struct with one field table:
//
//   struct Owner {
//     std::string name;
//     std::optional<std::uint64_t> id;
//     static constexpr auto json_fields() {
//       using namespace kx::json;
//       return fields(field("name", &Owner::name),
//                     field("id", &Owner::id, omitempty));
//     }
//   };
//
// Semantics follow Go's encoding/json: encoding keeps field order, omits
// empty fields where asked, sorts map keys, writes 1.0 as 1, bytes as
// base64, times as RFC 3339, and escapes <, > and & as \u003c, \u003e,
// \u0026; decoding matches keys exactly, then without regard to case,
// ignores unknown keys, leaves fields absent from the input untouched, and
// reports a value of the wrong type as an error (after decoding the rest,
// as Go does). Raw keeps a value's bytes as they were.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kx::json {

// A JSON value whose bytes are kept as received (Go's json.RawMessage).
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const Raw&) const = default;
};

// A dynamic value (Go's interface{} / map[string]any). Object keys are
// sorted, as Go writes maps.
using Value = nlohmann::json;

using Bytes = std::vector<std::uint8_t>;

enum Option : unsigned {
  none = 0,
  omitempty = 1u << 0,   // leave the field out when it is empty
  nullempty = 1u << 1,   // write an empty list or map as null (a Go nil slice)
  asstring = 1u << 2,    // a number carried as a JSON string (Go's ",string")
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned opts;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned opts = none) {
  return Field<T, M>{key, member, opts};
}
template <class... F>
constexpr auto fields(F... f) {
  return std::tuple<F...>(f...);
}

template <class T>
concept Record = requires { T::json_fields(); };

// ---------------------------------------------------------------- writer

class Writer {
 public:
  explicit Writer(bool escapeHTML = true) : escapeHTML_(escapeHTML) {}
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float(double v);
  void String(std::string_view s);
  void RawBytes(std::string_view s) { out_ += s; }
  void Char(char c) { out_ += c; }
  void Base64(const std::uint8_t* data, size_t n);
  void Value(const nlohmann::json& v);

 private:
  std::string out_;
  bool escapeHTML_;
};

// ---------------------------------------------------------------- reader

namespace detail {
// Bytes a string can hold with no special handling: printable ASCII other
// than '"' and '\\'.
inline constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The first byte in [p, end) that is not plain, or end. Strings are
// scanned sixteen bytes at a time: record texts are mostly long plain
// runs (hashes, URLs, paths).
[[gnu::always_inline]] inline const char* scanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, control characters and every byte >= 0x80 are
    // below 0x20.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Key equality without a library call: keys are short.
[[gnu::always_inline]] inline bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  size_t n = a.size();
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    std::uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return false;
  }
  for (; n; --n)
    if (*x++ != *y++) return false;
  return true;
}
}  // namespace detail

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };
  // Kind of the next value (after white space).
  [[gnu::always_inline]] Kind Peek() {
    ws();
    if (pos_ >= in_.size()) return Kind::End;
    switch (in_[pos_]) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Kind::Number;
      default: return Kind::Invalid;
    }
  }
  size_t pos() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

  // Primitive reads; each fails with Go's syntax error texts.
  Status ReadNull() {
    ws();
    if (in_.size() - pos_ >= 4 && in_.compare(pos_, 4, "null") == 0) {
      pos_ += 4;
      return Ok();
    }
    return readLiteralSlow("null");
  }
  Result<bool> ReadBool() {
    ws();
    if (in_.size() - pos_ >= 4 && in_.compare(pos_, 4, "true") == 0) {
      pos_ += 4;
      return true;
    }
    if (in_.size() - pos_ >= 5 && in_.compare(pos_, 5, "false") == 0) {
      pos_ += 5;
      return false;
    }
    KX_CHECK(readLiteralSlow(pos_ < in_.size() && in_[pos_] == 't' ? "true" : "false"));
    return false;  // not reached: the literal was incomplete
  }
  Result<std::string_view> ReadNumberText();
  [[gnu::always_inline]] Status ReadString(std::string& out) {
    ws();
    if (pos_ < in_.size() && in_[pos_] == '"') {
      const char* begin = in_.data() + pos_ + 1;
      const char* end = in_.data() + in_.size();
      const char* p = detail::scanPlain(begin, end);
      if (p < end && *p == '"') {
        // Building anew and moving in is cheaper than assign's general
        // replace for a target that is usually empty.
        out = std::string(begin, p);
        pos_ = static_cast<size_t>(p + 1 - in_.data());
        return Ok();
      }
    }
    return readStringSlow(out);
  }
  // An integer in plain JSON notation that fits T, read without building
  // any text; false (nothing consumed) for anything else, which the caller
  // then reads the long way for its exact error.
  template <class T>
  [[gnu::always_inline]] bool TryReadInt(T& v) {
    ws();
    const char* begin = in_.data() + pos_;
    const char* end = in_.data() + in_.size();
    const char* p = begin;
    if (p < end && *p == '-') ++p;
    const char* digits = p;
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) ++p;
    if (p == digits || (*digits == '0' && p - digits > 1)) return false;
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    T out{};
    auto res = std::from_chars(begin, p, out);
    if (res.ec != std::errc() || res.ptr != p) return false;
    v = out;
    pos_ = static_cast<size_t>(p - in_.data());
    return true;
  }
  // Skips one value and returns its bytes.
  Result<std::string_view> SkipValue();
  Status ReadValue(nlohmann::json& out);

  // Object iteration: BeginObject(), then while NextKey(key) read a value.
  Status BeginObject() { return open('{'); }
  Result<bool> NextKey(std::string& key);
  // Same, without copying a key that has no escapes: key points into the
  // input or into scratch, valid until the next read.
  [[gnu::always_inline]] Result<bool> NextKeyView(std::string_view& key, std::string& scratch) {
    if (!KX_TRY(nextMember('}', "after object key:value pair"))) return false;
    ws();
    if (pos_ >= in_.size() || in_[pos_] != '"') return Fail(SyntaxError("looking for beginning of object key string"));
    const char* begin = in_.data() + pos_ + 1;
    const char* end = in_.data() + in_.size();
    const char* p = detail::scanPlain(begin, end);
    if (p < end && *p == '"') {
      key = std::string_view(begin, static_cast<size_t>(p - begin));
      pos_ = static_cast<size_t>(p + 1 - in_.data());
    } else {
      KX_CHECK(readStringSlow(scratch));
      key = scratch;
    }
    ws();
    if (pos_ < in_.size() && in_[pos_] == ':') {
      ++pos_;
      return true;
    }
    return Fail(SyntaxError("after object key"));
  }
  Status BeginArray() { return open('['); }
  Result<bool> NextElement() { return nextMember(']', "after array element"); }

  // Long arrays of records are decoded a few elements at a time on
  // several threads. Right after BeginArray, this cuts the array into the
  // texts of its elements without decoding them, and gives the position
  // just past its end; nothing (and the reader left as it was) when the
  // array is short, empty, nested deeply, cut short or malformed, or when
  // this reader is itself one element's. Whatever it gives, the elements
  // still have to decode cleanly one by one, each in a Reader of its own
  // (ElementReader), for the cut to hold; otherwise the caller decodes the
  // array the ordinary way, which names the fault as it always does.
  std::optional<size_t> SplitElements(std::vector<std::string_view>& elements);
  // Continues past a split array, at the position SplitElements gave.
  void EndSplitArray(size_t end) {
    pos_ = end;
    first_.pop_back();
  }
  static Reader ElementReader(std::string_view element) {
    Reader r(element);
    r.mayShare_ = false;
    return r;
  }

  // After the top-level value: only white space may follow.
  Status Finish();

  // Type errors do not stop decoding (as in Go); the first one is kept.
  // Its field path is gathered as the enclosing records return: each adds
  // its key when the error appeared while its field was being read, so
  // fields that decode cleanly pay nothing for the path.
  void TypeError(std::string_view jsonKind, std::string_view goType);
  bool HasTypeError() const { return typeErr_.has_value(); }
  void AddTypeErrorField(std::string_view key) { typeErrPath_.push_back(key); }
  std::optional<Error> firstTypeError() const;

  Error SyntaxError(std::string_view what);
  static std::string_view KindName(Kind k);

 private:
  [[gnu::always_inline]] void ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  // Past the comma before the next member of the open container; false,
  // with the container closed, at its end.
  [[gnu::always_inline]] Result<bool> nextMember(char close, std::string_view missingComma) {
    ws();
    if (pos_ < in_.size() && in_[pos_] == close) {
      ++pos_;
      first_.pop_back();
      return false;
    }
    if (!first_.back()) {
      if (pos_ >= in_.size() || in_[pos_] != ',') return Fail(SyntaxError(missingComma));
      ++pos_;
    }
    first_.back() = false;
    return true;
  }
  Status open(char bracket) {
    ws();
    if (first_.size() >= kMaxDepth) return Fail(Error("exceeded max depth"));
    if (pos_ < in_.size() && in_[pos_] == bracket) {
      ++pos_;
      first_.push_back(true);
      return Ok();
    }
    return Fail(SyntaxError("looking for beginning of value"));
  }
  Status readLiteralSlow(std::string_view word);
  Status readStringSlow(std::string& out);

  static constexpr size_t kMaxDepth = 10000;
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<std::uint8_t> first_;  // per open container: no element read yet
  struct TypeMismatch {
    std::string jsonKind, goType;
  };
  std::optional<TypeMismatch> typeErr_;
  std::vector<std::string_view> typeErrPath_;  // innermost field first
  bool mayShare_ = true;                       // SplitElements may cut arrays
};

// ---------------------------------------------------------------- codecs

template <class T, class Enable = void>
struct Codec;  // specialise for custom types: Encode, Decode, IsEmpty

template <class T>
void Encode(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}
template <class T>
Status Decode(Reader& r, T& v) {
  return Codec<T>::Decode(r, v);
}
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;
  }
}

namespace detail {
// The long way, with Go's texts for every case the reader's quick path
// leaves alone.
template <class T>
Status decodeIntSlow(Reader& r, T& v, bool asString);
template <class T>
Status decodeInt(Reader& r, T& v, bool asString) {
  if (!asString && r.TryReadInt(v)) return Ok();
  return decodeIntSlow(r, v, asString);
}
template <class T>
void encodeIntAsString(Writer& w, T v) {
  Writer tmp;
  if constexpr (std::is_signed_v<T>) tmp.Int(v);
  else tmp.Uint(v);
  w.String(tmp.out());
}
Status decodeFloat(Reader& r, double& v, bool asString);
// How many threads the elements of a split array of this many bytes are
// worth, this one included.
size_t SplitParts(size_t bytes);
// Runs fn(0) .. fn(parts - 1), part 0 on this thread and the others on
// threads of their own, and returns when all are done. An exception out
// of any part is thrown here, after every part has ended.
void RunParts(size_t parts, const std::function<void(size_t)>& fn);
bool keyEqualFold(std::string_view a, std::string_view b);
std::string formatTime(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> parseTime(std::string_view s);
Status decodeBase64(std::string_view s, Bytes& out);
}  // namespace detail

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Status Decode(Reader& r, bool& v) {
    auto k = r.Peek();
    if (k == Reader::Kind::Null) return r.ReadNull();
    if (k != Reader::Kind::Bool) {
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      r.TypeError(Reader::KindName(k), "bool");
      return Ok();
    }
    auto b = r.ReadBool();
    if (!b) return Fail(b.error());
    v = *b;
    return Ok();
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.Int(v);
    else w.Uint(v);
  }
  static Status Decode(Reader& r, T& v) { return detail::decodeInt(r, v, false); }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(Writer& w, T v) { w.Float(static_cast<double>(v)); }
  static Status Decode(Reader& r, T& v) {
    double d = v;
    KX_CHECK(detail::decodeFloat(r, d, false));
    v = static_cast<T>(d);
    return Ok();
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static Status Decode(Reader& r, std::string& v) {
    auto k = r.Peek();
    if (k == Reader::Kind::Null) return r.ReadNull();
    if (k != Reader::Kind::String) {
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      r.TypeError(Reader::KindName(k), "string");
      return Ok();
    }
    return r.ReadString(v);
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static void Encode(Writer& w, const Raw& v) {
    if (v.bytes.empty()) w.Null();
    else w.RawBytes(v.bytes);
  }
  static Status Decode(Reader& r, Raw& v) {
    auto s = r.SkipValue();
    if (!s) return Fail(s.error());
    v.bytes.assign(*s);
    return Ok();
  }
  static bool IsEmpty(const Raw& v) { return v.bytes.empty(); }
};

template <>
struct Codec<nlohmann::json> {
  static void Encode(Writer& w, const nlohmann::json& v) { w.Value(v); }
  static Status Decode(Reader& r, nlohmann::json& v) { return r.ReadValue(v); }
  static bool IsEmpty(const nlohmann::json& v) {
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()) ||
           (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0);
  }
};

template <>
struct Codec<Bytes> {
  static void Encode(Writer& w, const Bytes& v) { w.Base64(v.data(), v.size()); }
  static Status Decode(Reader& r, Bytes& v) {
    auto k = r.Peek();
    if (k == Reader::Kind::Null) {
      v.clear();
      return r.ReadNull();
    }
    if (k != Reader::Kind::String) {
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      r.TypeError(Reader::KindName(k), "[]uint8");
      return Ok();
    }
    std::string s;
    KX_CHECK(r.ReadString(s));
    return detail::decodeBase64(s, v);
  }
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
};

template <class Clock, class Dur>
struct Codec<std::chrono::time_point<Clock, Dur>> {
  using TP = std::chrono::time_point<Clock, Dur>;
  static void Encode(Writer& w, const TP& v) {
    w.String(detail::formatTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v)));
  }
  static Status Decode(Reader& r, TP& v) {
    auto k = r.Peek();
    if (k == Reader::Kind::Null) return r.ReadNull();
    if (k != Reader::Kind::String) {
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      r.TypeError(Reader::KindName(k), "time.Time");
      return Ok();
    }
    std::string s;
    KX_CHECK(r.ReadString(s));
    auto t = detail::parseTime(s);
    if (!t) return Fail(t.error());
    v = std::chrono::time_point_cast<Dur>(*t);
    return Ok();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) w.Null();
    else json::Encode(w, *v);
  }
  static Status Decode(Reader& r, std::optional<T>& v) {
    if (r.Peek() == Reader::Kind::Null) {
      v.reset();
      return r.ReadNull();
    }
    if (!v) v.emplace();
    return json::Decode(r, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.Char(',');
      json::Encode(w, v[i]);
    }
    w.Char(']');
  }
  static Status Decode(Reader& r, std::vector<T>& v) {
    auto k = r.Peek();
    if (k == Reader::Kind::Null) {
      v.clear();
      return r.ReadNull();
    }
    if (k != Reader::Kind::Array) {
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      r.TypeError(Reader::KindName(k), "slice");
      return Ok();
    }
    v.clear();
    KX_CHECK(r.BeginArray());
    if constexpr (Record<T>) {
      if (decodeSplit(r, v)) return Ok();
      v.clear();
    }
    const size_t start = r.pos();
    for (;;) {
      auto more = r.NextElement();
      if (!more) return Fail(more.error());
      if (!*more) break;
      if (v.size() >= kProbe && v.size() == v.capacity()) grow(r, v, r.pos() - start);
      v.emplace_back();
      KX_CHECK(json::Decode(r, v.back()));
    }
    // Room far beyond what came is given back.
    if (v.capacity() > 2 * v.size() + kProbe) v.shrink_to_fit();
    return Ok();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }

 private:
  // The elements of a long array decoded in parts side by side. Any fault
  // at all, a type mismatch included, gives up (false): the ordinary
  // decode that follows then reports it exactly as it would alone, the
  // first fault by position, with Go's text.
  static bool decodeSplit(Reader& r, std::vector<T>& v) {
    std::vector<std::string_view> elements;
    const auto end = r.SplitElements(elements);
    if (!end) return false;
    v.resize(elements.size());
    const size_t parts =
        detail::SplitParts(static_cast<size_t>(elements.back().data() - elements.front().data()));
    std::atomic<bool> failed{false};
    detail::RunParts(parts, [&](size_t part) {
      const size_t from = elements.size() * part / parts, to = elements.size() * (part + 1) / parts;
      for (size_t i = from; i < to && !failed.load(std::memory_order_relaxed); ++i) {
        Reader sub = Reader::ElementReader(elements[i]);
        if (!json::Decode(sub, v[i]) || sub.HasTypeError() || !sub.Finish()) failed = true;
      }
    });
    if (failed) return false;
    r.EndSplitArray(*end);
    if (v.capacity() > 2 * v.size() + kProbe) v.shrink_to_fit();
    return true;
  }

  // Long lists (the files of a pack) would be moved element by element at
  // every doubling. Once a few elements are in, the list grows to as many
  // as the rest of the input would hold at their average size, but never
  // by less than twice nor more than sixteen times at once.
  static constexpr size_t kProbe = 16;
  static void grow(const Reader& r, std::vector<T>& v, size_t bytesSoFar) {
    const size_t n = v.size();
    const size_t expected = n + r.remaining() / (bytesSoFar / n + 1) + 1;
    v.reserve(std::clamp(expected, 2 * n, 16 * n));
  }
};

template <class K>
std::string mapKeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) return k;
  else return std::to_string(k);
}

template <class K>
Status parseMapKey(std::string_view s, K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    k.assign(s);
    return Ok();
  } else {
    std::string quoted = "\"" + std::string(s) + "\"";
    Reader sub(quoted);
    return detail::decodeInt(sub, k, true);
  }
}

template <class K, class V, class M>
struct MapCodec {
  static void Encode(Writer& w, const M& m) {
    std::vector<std::pair<std::string, const V*>> items;
    items.reserve(m.size());
    for (auto& [k, v] : m) items.emplace_back(mapKeyText(k), &v);
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    w.Char('{');
    bool first = true;
    for (auto& [k, v] : items) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      json::Encode(w, *v);
    }
    w.Char('}');
  }
  static Status Decode(Reader& r, M& m) {
    auto kind = r.Peek();
    if (kind == Reader::Kind::Null) {
      m.clear();
      return r.ReadNull();
    }
    if (kind != Reader::Kind::Object) {
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      r.TypeError(Reader::KindName(kind), "map");
      return Ok();
    }
    KX_CHECK(r.BeginObject());
    std::string key;
    for (;;) {
      auto more = r.NextKey(key);
      if (!more) return Fail(more.error());
      if (!*more) break;
      K k{};
      if (!parseMapKey(key, k)) {
        auto s = r.SkipValue();
        if (!s) return Fail(s.error());
        r.TypeError("number " + key, "map key");
        continue;
      }
      V& slot = m[k];
      KX_CHECK(json::Decode(r, slot));
    }
    return Ok();
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : MapCodec<K, V, std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : MapCodec<K, V, std::unordered_map<K, V, H, E, A>> {};

// Records: the field table drives both directions.
template <Record T>
struct Codec<T> {
  static void Encode(Writer& w, const T& v) {
    w.Char('{');
    bool first = true;
    std::apply([&](const auto&... f) { (encodeField(w, v, f, first), ...); }, T::json_fields());
    w.Char('}');
  }

  static Status Decode(Reader& r, T& v) {
    auto kind = r.Peek();
    if (kind == Reader::Kind::Null) return r.ReadNull();
    if (kind != Reader::Kind::Object) {
      auto s = r.SkipValue();
      if (!s) return Fail(s.error());
      r.TypeError(Reader::KindName(kind), "struct");
      return Ok();
    }
    KX_CHECK(r.BeginObject());
    std::string scratch;
    std::string_view key;
    // Writers put the keys in table order, so the field after the last one
    // matched is tried first; any other order still finds its field.
    size_t next = 0;
    for (;;) {
      auto more = r.NextKeyView(key, scratch);
      if (!more) return Fail(more.error());
      if (!*more) break;
      const size_t i = find(key, next);
      if (i == kCount) {
        auto s = r.SkipValue();
        if (!s) return Fail(s.error());
        continue;
      }
      const bool hadTypeError = r.HasTypeError();
      Status st = kDecoders[i](r, v);
      if (!hadTypeError && r.HasTypeError()) r.AddTypeErrorField(kKeys[i]);
      if (!st) return st;
      next = i + 1;
    }
    return Ok();
  }

 private:
  template <class F>
  static void encodeField(Writer& w, const T& v, const F& f, bool& first) {
    const auto& m = v.*(f.member);
    if ((f.opts & omitempty) && json::IsEmpty(m)) return;
    if (!first) w.Char(',');
    first = false;
    w.String(f.key);
    w.Char(':');
    using M = std::remove_cvref_t<decltype(m)>;
    if ((f.opts & nullempty) && json::IsEmpty(m)) {
      w.Null();
    } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
      if (f.opts & asstring) detail::encodeIntAsString(w, m);
      else json::Encode(w, m);
    } else {
      json::Encode(w, m);
    }
  }

  static constexpr auto kTable = T::json_fields();
  static constexpr size_t kCount = std::tuple_size_v<decltype(kTable)>;
  static constexpr auto kKeys =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, kTable);

  // An exact match wins over a match without regard to case, as in Go.
  static size_t find(std::string_view key, size_t next) {
    if (next < kCount && detail::sameKey(kKeys[next], key)) return next;
    for (size_t i = 0; i < kCount; ++i)
      if (detail::sameKey(kKeys[i], key)) return i;
    for (size_t i = 0; i < kCount; ++i)
      if (detail::keyEqualFold(kKeys[i], key)) return i;
    return kCount;
  }

  template <size_t I>
  static Status decodeField(Reader& r, T& v) {
    constexpr auto f = std::get<I>(kTable);
    auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
      return detail::decodeInt(r, m, (f.opts & asstring) != 0);
    } else {
      return json::Decode(r, m);
    }
  }
  static constexpr auto kDecoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Status (*)(Reader&, T&), kCount>{&decodeField<I>...};
  }(std::make_index_sequence<kCount>{});
};

// ---------------------------------------------------------------- entry points

template <class T>
std::string Marshal(const T& v) {
  Writer w;
  json::Encode(w, v);
  return w.take();
}
// Without HTML escaping (Go's Encoder with SetEscapeHTML(false)).
template <class T>
std::string MarshalNoEscape(const T& v) {
  Writer w(false);
  json::Encode(w, v);
  return w.take();
}

// Go's json.Indent over compact JSON.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return Indent(Marshal(v), prefix, indent);
}

// One pass: values are decoded as they are read. Unlike Go, a syntax error
// found late in the input leaves the fields decoded before it in place;
// callers treat any error as "nothing usable", so the second validation
// pass Go makes is not worth its cost on large records.
template <class T>
Status Unmarshal(std::string_view data, T& v) {
  Reader r(data);
  KX_CHECK(json::Decode(r, v));
  KX_CHECK(r.Finish());
  if (auto err = r.firstTypeError()) return Fail(std::move(*err));
  return Ok();
}

template <class T>
Result<T> Parse(std::string_view data) {
  T v{};
  KX_CHECK(Unmarshal(data, v));
  return v;
}

// Go's json.Valid.
bool Valid(std::string_view data);

}  // namespace kx::json
