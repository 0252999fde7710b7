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
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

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

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };
  // Kind of the next value (after white space).
  Kind Peek();
  size_t pos() const { return pos_; }

  // Primitive reads; each fails with Go's syntax error texts.
  Status ReadNull();
  Result<bool> ReadBool();
  Result<std::string_view> ReadNumberText();
  Status ReadString(std::string& out);
  // Skips one value and returns its bytes.
  Result<std::string_view> SkipValue();
  Status ReadValue(nlohmann::json& out);

  // Object iteration: BeginObject(), then while NextKey(key) read a value.
  Status BeginObject();
  Result<bool> NextKey(std::string& key);
  // Same, without copying a key that has no escapes: key points into the
  // input or into scratch, valid until the next read.
  Result<bool> NextKeyView(std::string_view& key, std::string& scratch);
  Status BeginArray();
  Result<bool> NextElement();

  // After the top-level value: only white space may follow.
  Status Finish();

  // Type errors do not stop decoding (as in Go); the first one is kept.
  void TypeError(std::string_view jsonKind, std::string_view goType);
  void PushField(std::string_view key) { path_.push_back(key); }
  void PopField() { path_.pop_back(); }
  const std::optional<Error>& firstTypeError() const { return typeErr_; }

  Error SyntaxError(std::string_view what);
  static std::string_view KindName(Kind k);

 private:
  void ws();
  Status expect(char c, std::string_view context);
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
  std::vector<std::string_view> path_;
  std::optional<Error> typeErr_;
  friend struct ReaderAccess;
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
template <class T>
Status decodeInt(Reader& r, T& v, bool asString);
template <class T>
void encodeIntAsString(Writer& w, T v) {
  Writer tmp;
  if constexpr (std::is_signed_v<T>) tmp.Int(v);
  else tmp.Uint(v);
  w.String(tmp.out());
}
Status decodeFloat(Reader& r, double& v, bool asString);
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
    for (;;) {
      auto more = r.NextElement();
      if (!more) return Fail(more.error());
      if (!*more) break;
      v.emplace_back();
      KX_CHECK(json::Decode(r, v.back()));
    }
    return Ok();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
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
    static constexpr auto table = T::json_fields();
    for (;;) {
      auto more = r.NextKeyView(key, scratch);
      if (!more) return Fail(more.error());
      if (!*more) break;
      Status st = Ok();
      bool found = std::apply([&](const auto&... f) { return (tryField(r, v, f, key, false, st) || ...); }, table);
      if (!found)
        found = std::apply([&](const auto&... f) { return (tryField(r, v, f, key, true, st) || ...); }, table);
      if (!st) return st;
      if (!found) {
        auto s = r.SkipValue();
        if (!s) return Fail(s.error());
      }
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

  template <class F>
  static bool tryField(Reader& r, T& v, const F& f, std::string_view key, bool fold, Status& st) {
    if (fold ? !detail::keyEqualFold(f.key, key) : f.key != key) return false;
    auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    r.PushField(f.key);
    if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
      st = detail::decodeInt(r, m, (f.opts & asstring) != 0);
    } else {
      st = json::Decode(r, m);
    }
    r.PopField();
    return true;
  }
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
  if (r.firstTypeError()) return Fail(*r.firstTypeError());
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
