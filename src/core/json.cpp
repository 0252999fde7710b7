/*
 * Writes values as JSON text onto one growing output string, and reads JSON by moving a single
 * cursor over an input view, with formats and error texts modelled on Go's encoding/json. Syntax
 * errors stop a read at once, and most are worded from the byte under the cursor. A value of the
 * wrong type is instead skipped and noted, so reading goes on and the first mismatch can be
 * reported later. Long arrays can be cut into element views beforehand, and separate helpers
 * choose a number of parts and run them on threads. Reading one value does not check what follows
 * it; that takes a final call to Finish.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>

#include "core/base64.h"
#include "core/goformat.h"
#include "core/timestamp.h"
#include "core/utf8.h"

namespace kx::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII bytes written as they are, with and without HTML escaping.
constexpr auto kSafe = [] {
  // Control characters and bytes from 0x80 up stay false, so the writer stops at them to escape
  // them or to check the UTF-8 sequence they start.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
constexpr auto kSafeHTML = [] {
  auto t = kSafe;
  t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Go's quoteChar for syntax errors.
std::string quoteChar(char c) {
  // Quote escapes for double quotes, so the two quote characters are handled by hand: ' needs a
  // backslash here and " does not. For the rest, the outer double quotes are swapped for single
  // ones, so a newline byte comes out as '\n'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}
}  // namespace

// ---------------------------------------------------------------- writer

void Writer::Int(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Float(double f) {
  if (std::isnan(f) || std::isinf(f)) {
    // Go refuses these; writing null keeps the output valid JSON.
    out_ += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // Plain notation covers magnitudes from 1e-6 up to but not including 1e21, and zero. Within that
  // range the shortest round-trip text fits easily in the 64 bytes.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // to_chars writes e+21 / e-07: Go keeps two digits only for e-0x → e-x.
    auto e = s.find('e');
    // For 1e-07 this gives mantissa "1", sign '-' and digits "07"; dropping the leading zero makes
    // 1e-7. For 1e+21 nothing is stripped and the text stays as it was.
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    if (sign == '+' && digits.size() < 2) digits = "0" + digits;
    s = mant + "e" + sign + digits;
  }
  out_ += s;
}

// Bytes that need no change are not copied one by one: start marks the beginning of the pending
// run and i the scan position. Each escape first flushes [start, i), writes its replacement and
// moves start past the source bytes. Forgetting to move start would write those bytes twice.
void Writer::String(std::string_view s) {
  out_ += '"';
  size_t start = 0;
  size_t i = 0;
  const auto& safeTable = escapeHTML_ ? kSafeHTML : kSafe;
  while (i < s.size()) {
    while (i < s.size() && safeTable[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out_.append(s.substr(start, i - start));
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xf];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = utf8::Decode(s.substr(i));
    if (r == utf8::kInvalid && n == 1) {
      out_.append(s.substr(start, i - start));
      out_ += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are legal inside JSON strings but have counted as line ends in JavaScript
    // source, so they are escaped even when HTML escaping is off.
    if (r == 0x2028 || r == 0x2029) {
      out_.append(s.substr(start, i - start));
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out_.append(s.substr(start));
  out_ += '"';
}

void Writer::Base64(const std::uint8_t* data, size_t n) {
  out_ += '"';
  out_ += base64::Encode(std::string_view(reinterpret_cast<const char*>(data), n), base64::Encoding::Std);
  out_ += '"';
}

// Recurses once per nesting level, so stack use follows the depth of the value. Discarded values
// are written as null and binary ones as a base64 string. Object members come out in the
// container's own order, which for nlohmann::json is sorted by key.
void Writer::Value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: Null(); break;
    case nlohmann::json::value_t::boolean: Bool(v.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: Int(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: Uint(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: Float(v.get<double>()); break;
    case nlohmann::json::value_t::string: String(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: {
      auto& b = v.get_binary();
      Base64(b.data(), b.size());
      break;
    }
    case nlohmann::json::value_t::array: {
      Char('[');
      bool first = true;
      for (auto& e : v) {
        if (!first) Char(',');
        first = false;
        Value(e);
      }
      Char(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      Char('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) Char(',');
        first = false;
        String(it.key());
        Char(':');
        Value(it.value());
      }
      Char('}');
      break;
    }
  }
}

// ---------------------------------------------------------------- reader

Error Reader::SyntaxError(std::string_view what) {
  // The cursor must already stand on the offending byte, since the message quotes it. At the end
  // of the input there is no byte to quote, so what is ignored.
  if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
  return Error("invalid character " + quoteChar(in_[pos_]) + " " + std::string(what));
}

std::string_view Reader::KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    default: return "value";
  }
}

void Reader::TypeError(std::string_view jsonKind, std::string_view goType) {
  // The first mismatch wins; later ones are dropped. Nothing fails here, so the caller must have
  // consumed the value itself and carries on with the next one.
  if (typeErr_) return;
  typeErr_ = TypeMismatch{std::string(jsonKind), std::string(goType)};
  typeErrPath_.clear();
}

std::optional<Error> Reader::firstTypeError() const {
  if (!typeErr_) return std::nullopt;
  if (typeErrPath_.empty())
    return Error("json: cannot unmarshal " + typeErr_->jsonKind + " into Go value of type " + typeErr_->goType);
  std::string path;
  // The path is stored innermost name first, so it is joined from the back: the entries "port",
  // "server" give "server.port".
  for (auto it = typeErrPath_.rbegin(); it != typeErrPath_.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return Error("json: cannot unmarshal " + typeErr_->jsonKind + " into Go struct field " + path + " of type " +
               typeErr_->goType);
}

// Called only when the literal is not all there: fails with the text Go
// gives for the first byte that differs.
Status Reader::readLiteralSlow(std::string_view word) {
  // The cursor moves along with i, so on a mismatch it rests on the differing byte. Reading "nuxl"
  // as null stops at i = 2 with "invalid character 'x' in literal null (expecting 'l')". A
  // mismatch at i = 0 means that no literal started here at all.
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (pos_ >= in_.size()) return Fail(SyntaxError(""));
    if (in_[pos_] != word[i]) {
      if (i == 0) return Fail(SyntaxError("looking for beginning of value"));
      return Fail(SyntaxError("in literal " + std::string(word) + " (expecting '" + std::string(1, word[i]) + "')"));
    }
  }
  return Ok();
}

// Checks the JSON number grammar and returns the matching text as a view into the input, without
// converting it; callers choose the type. The view lives no longer than the input buffer.
Result<std::string_view> Reader::ReadNumberText() {
  ws();
  size_t start = pos_;
  auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  if (!digit()) return Fail(SyntaxError(pos_ == start ? "looking for beginning of value" : "in numeric literal"));
  // A leading zero ends the integer part. For "01" the result is "0" and the cursor stays on the
  // '1', which whatever reads next has to deal with.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digit()) return Fail(SyntaxError("after decimal point in numeric literal"));
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit()) return Fail(SyntaxError("in exponent of numeric literal"));
    while (digit()) ++pos_;
  }
  return in_.substr(start, pos_ - start);
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes into out by appending whole runs: start marks the first byte not yet copied, and each
// escape or broken byte flushes the run before adding its own text. The old content of out is
// lost, and after a failure it may hold part of the string.
Status Reader::readStringSlow(std::string& out) {
  ws();
  if (pos_ >= in_.size() || in_[pos_] != '"') return Fail(SyntaxError("looking for beginning of value"));
  ++pos_;
  out.clear();
  size_t start = pos_;
  for (;;) {
    if (pos_ >= in_.size()) return Fail(Error("unexpected end of JSON input"));
    // Plain ASCII runs are the common case: skip them in a tight loop.
    pos_ = static_cast<size_t>(detail::scanPlain(in_.data() + pos_, in_.data() + in_.size()) - in_.data());
    if (pos_ >= in_.size()) return Fail(Error("unexpected end of JSON input"));
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      break;
    }
    if (c < 0x20) return Fail(SyntaxError("in string literal"));
    if (c == '\\') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      if (pos_ >= in_.size()) return Fail(Error("unexpected end of JSON input"));
      char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads four hex digits and moves the cursor only on success. The caller relies on that
          // to tell input that ends too early from a bad digit.
          auto read4 = [&](char32_t& v) -> bool {
            if (pos_ + 4 > in_.size()) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = hexVal(in_[pos_ + i]);
              if (h < 0) return false;
              v = (v << 4) | h;
            }
            pos_ += 4;
            return true;
          };
          char32_t r;
          if (!read4(r)) {
            if (pos_ + 4 > in_.size()) return Fail(Error("unexpected end of JSON input"));
            return Fail(SyntaxError("in \\u hexadecimal character escape"));
          }
          if (r >= 0xD800 && r < 0xDC00) {
            size_t save = pos_;
            char32_t lo;
            if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (read4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                r = utf8::kInvalid;
              }
            } else {
              r = utf8::kInvalid;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = utf8::kInvalid;
          }
          utf8::Append(out, r);
          break;
        }
        default:
          // The cursor is already past the escape letter; stepping back makes the error quote that
          // letter and not the byte after it.
          --pos_;
          return Fail(SyntaxError("in string escape code"));
      }
      start = pos_;
      continue;
    }
    if (c >= 0x80) {
      auto [r, n] = utf8::Decode(in_.substr(pos_));
      if (r == utf8::kInvalid && n == 1) {
        out.append(in_.substr(start, pos_ - start));
        utf8::Append(out, utf8::kInvalid);
        ++pos_;
        start = pos_;
        continue;
      }
      // A valid multi-byte character joins the pending run and is copied with it later.
      pos_ += n;
      continue;
    }
    ++pos_;
  }
  return Ok();
}

Result<bool> Reader::NextKey(std::string& key) {
  std::string_view view;
  std::string scratch;
  // The key may be backed by scratch, which ends with this call, so it is copied out. At the end
  // of the object key keeps its old content.
  bool more = KX_TRY(NextKeyView(view, scratch));
  if (more) key.assign(view);
  return more;
}

// Steps over one value of any kind, checking its syntax, and returns its exact source text as a
// view into the input. Arrays and objects recurse through the same element and key calls that
// decoding uses.
Result<std::string_view> Reader::SkipValue() {
  auto k = Peek();
  size_t start = pos_;
  switch (k) {
    case Kind::Null: KX_CHECK(ReadNull()); break;
    case Kind::Bool: KX_TRY(ReadBool()); break;
    case Kind::Number: KX_TRY(ReadNumberText()); break;
    case Kind::String: {
      // Validate and skip without building the text.
      ++pos_;
      for (;;) {
        pos_ = static_cast<size_t>(detail::scanPlain(in_.data() + pos_, in_.data() + in_.size()) - in_.data());
        if (pos_ >= in_.size()) return Fail(Error("unexpected end of JSON input"));
        unsigned char c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"') {
          ++pos_;
          break;
        }
        if (c < 0x20) return Fail(SyntaxError("in string literal"));
        if (c == '\\') {
          ++pos_;
          if (pos_ >= in_.size()) return Fail(Error("unexpected end of JSON input"));
          char e = in_[pos_];
          if (e == 'u') {
            // The cursor is on the 'u', so the digits sit at offsets 1 to 4 and 5 bytes are passed
            // in all. Surrogate pairing does not matter here, because unpaired halves are replaced
            // in decoding and are not an error.
            for (int i = 1; i <= 4; ++i) {
              if (pos_ + i >= in_.size()) return Fail(Error("unexpected end of JSON input"));
              if (hexVal(in_[pos_ + i]) < 0) {
                pos_ += i;
                return Fail(SyntaxError("in \\u hexadecimal character escape"));
              }
            }
            pos_ += 5;
            continue;
          }
          if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
            return Fail(SyntaxError("in string escape code"));
          ++pos_;
          continue;
        }
        ++pos_;
      }
      break;
    }
    case Kind::Array: {
      KX_CHECK(BeginArray());
      for (;;) {
        bool more = KX_TRY(NextElement());
        if (!more) break;
        KX_TRY(SkipValue());
      }
      break;
    }
    case Kind::Object: {
      KX_CHECK(BeginObject());
      std::string_view key;
      std::string scratch;
      for (;;) {
        bool more = KX_TRY(NextKeyView(key, scratch));
        if (!more) break;
        KX_TRY(SkipValue());
      }
      break;
    }
    case Kind::End: return Fail(Error("unexpected end of JSON input"));
    case Kind::Invalid: return Fail(SyntaxError("looking for beginning of value"));
  }
  return in_.substr(start, pos_ - start);
}

// Builds a nlohmann tree from the next value, recursing for elements and members. On failure out
// may hold the part read so far.
Status Reader::ReadValue(nlohmann::json& out) {
  auto k = Peek();
  switch (k) {
    case Kind::Null: out = nullptr; return ReadNull();
    case Kind::Bool: out = KX_TRY(ReadBool()); return Ok();
    case Kind::Number: {
      auto t = KX_TRY(ReadNumberText());
      // Numbers without fraction or exponent stay integers as long as they fit:
      // 9223372036854775807 is stored signed, 9223372036854775808 unsigned. 18446744073709551616
      // fits neither and falls through to double.
      bool integral = t.find_first_of(".eE") == std::string_view::npos;
      if (integral) {
        if (t[0] == '-') {
          std::int64_t v;
          auto r = std::from_chars(t.data(), t.data() + t.size(), v);
          if (r.ec == std::errc()) {
            out = v;
            return Ok();
          }
        } else {
          std::uint64_t v;
          auto r = std::from_chars(t.data(), t.data() + t.size(), v);
          if (r.ec == std::errc()) {
            if (v <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(v);
            else out = v;
            return Ok();
          }
        }
      }
      double d = 0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      out = d;
      return Ok();
    }
    case Kind::String: {
      std::string s;
      KX_CHECK(ReadString(s));
      out = std::move(s);
      return Ok();
    }
    case Kind::Array: {
      out = nlohmann::json::array();
      KX_CHECK(BeginArray());
      for (;;) {
        bool more = KX_TRY(NextElement());
        if (!more) break;
        nlohmann::json e;
        KX_CHECK(ReadValue(e));
        out.push_back(std::move(e));
      }
      return Ok();
    }
    case Kind::Object: {
      out = nlohmann::json::object();
      KX_CHECK(BeginObject());
      std::string key;
      for (;;) {
        bool more = KX_TRY(NextKey(key));
        if (!more) break;
        nlohmann::json e;
        KX_CHECK(ReadValue(e));
        // Assignment through the key means that the last of several equal keys wins.
        out[key] = std::move(e);
      }
      return Ok();
    }
    case Kind::End: return Fail(Error("unexpected end of JSON input"));
    case Kind::Invalid: break;
  }
  return Fail(SyntaxError("looking for beginning of value"));
}

namespace {
// Arrays shorter than this are not worth a thread: their elements are
// decoded one after another as they are read.
constexpr size_t kSplitMinBytes = size_t{256} << 10;
// Each further thread takes at least this much of the array.
constexpr size_t kSplitBytesPerPart = size_t{128} << 10;
// Upper limit on the parts of one array, however long it is and however many cores there are.
constexpr size_t kSplitMaxParts = 4;
// Elements nested deeper than this are left to the ordinary decode, which
// also keeps the depth limit exact.
constexpr int kSplitMaxDepth = 64;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Cuts an array into its elements by following only strings and
// brackets. Bytes are looked at 64 at a time where that is safe: outside
// a block with a backslash, the bytes inside strings are those after an
// odd number of quotes, and only brackets and commas outside them count.
class ArraySplitter {
 public:
  // More asks for further input, End means that the closing bracket was found, and Fail means that
  // the array cannot be split here. Fail is not a syntax error: the ordinary decode then handles
  // the array and words any error.
  enum class Step { More, End, Fail };

  // start is the first byte after the opening '[', so depth 0 means directly inside the array. The
  // views put into out point into the caller's text.
  ArraySplitter(const char* start, std::vector<std::string_view>& out) : start_(start), out_(out) {}

  // Feeds [p, p + n), one byte at a time; at End, *endAt is the array's
  // closing bracket.
  Step Bytes(const char* p, size_t n, const char** endAt) {
    // inString_, escaped_ and depth_ carry over from one call to the next, so a string or an
    // escape may straddle two pieces. The pieces must be fed in order and without gaps.
    for (const char* q = p; q < p + n; ++q) {
      const char c = *q;
      if (inString_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') inString_ = false;
        continue;
      }
      if (c == '"') {
        inString_ = true;
        continue;
      }
      if (c == '{' || c == '[' || c == '}' || c == ']' || c == ',') {
        if (const Step s = Structural(q); s != Step::More) {
          *endAt = q;
          return s;
        }
      }
    }
    return Step::More;
  }

#if defined(__SSE2__)
  // The same for the 64 bytes at p.
  Step Block(const char* p, const char** endAt) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(',');
    // '[' and ']' are '{' and '}' but for the 0x20 bit.
    const __m128i bit = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
    std::uint64_t quotes = 0, marks = 0;
    __m128i escapes = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      // Setting bit 0x20 turns '[' (0x5b) into '{' (0x7b) and ']' (0x5d) into '}' (0x7d), so two
      // comparisons find four brackets. Quote and comma are compared unfolded, because control
      // bytes 0x02 and 0x0c would fold onto them.
      const __m128i folded = _mm_or_si128(v, bit);
      escapes = _mm_or_si128(escapes, _mm_cmpeq_epi8(v, backslash));
      quotes |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))} << (16 * i);
      const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)),
                                     _mm_cmpeq_epi8(v, comma));
      marks |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))} << (16 * i);
    }
    // With a backslash in the block, or one pending from the block before, a quote may be escaped
    // and counting quotes would go wrong. No state has changed yet, so the byte-wise scan can
    // simply take the whole block.
    if (escaped_ || _mm_movemask_epi8(escapes)) return Bytes(p, 64, endAt);
    std::uint64_t inside = quotes;
    // Turns quote positions into a mask of the bytes inside strings: after shifts by 1, 2, 4 up to
    // 32, bit k is the parity of the quotes at positions 0 to k. Quotes at 2 and 5 set bits 2, 3
    // and 4.
    for (int shift = 1; shift < 64; shift *= 2) inside ^= inside << shift;
    // If the block began inside a string, each parity is the other way round. The top bit then
    // says whether the next block begins inside one.
    if (inString_) inside = ~inside;
    inString_ = inside >> 63;
    // marks & (marks - 1) clears the lowest set bit, so marks are visited from left to right.
    // Structural needs that order to keep the depth and the element starts right.
    for (marks &= ~inside; marks; marks &= marks - 1) {
      const char* q = p + __builtin_ctzll(marks);
      if (const Step s = Structural(q); s != Step::More) {
        *endAt = q;
        return s;
      }
    }
    return Step::More;
  }
#endif

 private:
  Step Structural(const char* q) {
    switch (*q) {
      case '{':
      case '[':
        // The depth is counted from inside the array: 64 open brackets are accepted and the 65th
        // gives up.
        return ++depth_ > kSplitMaxDepth ? Step::Fail : Step::More;
      case '}':
      case ']':
        // Within an element brackets are counted but their kinds are not paired, so "[}" looks
        // balanced here; an element still has to be parsed before it is known to be valid.
        if (depth_-- > 0) return Step::More;
        // At depth 0 the bracket closes the array itself. take fails on an empty last element, so
        // "[]" and "[1,]" both go to the ordinary decode.
        return *q == ']' && take(q) ? Step::End : Step::Fail;
      default:  // ','
        if (depth_ > 0) return Step::More;
        if (!take(q)) return Step::Fail;
        start_ = q + 1;
        return Step::More;
    }
  }
  // The element before stop, without the white space before it; false
  // when there is nothing but white space.
  bool take(const char* stop) {
    while (start_ < stop && isSpace(*start_)) ++start_;
    if (start_ == stop) return false;
    // White space after the element stays in the view: from " 1 ," comes "1 ".
    out_.emplace_back(start_, static_cast<size_t>(stop - start_));
    return true;
  }
  const char* start_;
  std::vector<std::string_view>& out_;
  int depth_ = 0;
  bool inString_ = false, escaped_ = false;
};
}  // namespace

// Returns the input offset just past the closing ']' and does not move the cursor itself. An empty
// result leaves elements empty and means that the array should be decoded in the ordinary way. The
// cursor must stand just after the opening '['.
std::optional<size_t> Reader::SplitElements(std::vector<std::string_view>& elements) {
  elements.clear();
  if (!mayShare_ || remaining() < kSplitMinBytes) return std::nullopt;
  const char* const end = in_.data() + in_.size();
  const char* p = in_.data() + pos_;
  ArraySplitter split(p, elements);
  const char* closing = nullptr;
  auto step = ArraySplitter::Step::More;
#if defined(__SSE2__)
  for (; step == ArraySplitter::Step::More && end - p >= 64; p += 64) step = split.Block(p, &closing);
#endif
  // Takes the last bytes that do not fill a block, or the whole input without SSE2. If the step is
  // still More afterwards, the array never closed and is not split.
  if (step == ArraySplitter::Step::More) step = split.Bytes(p, static_cast<size_t>(end - p), &closing);
  // The first size test counted everything up to the end of the input; this one measures the array
  // itself, which may be short with much text after it. Testing for End first matters: End
  // guarantees at least one element, so front() is valid.
  if (step != ArraySplitter::Step::End ||
      static_cast<size_t>(closing - elements.front().data()) < kSplitMinBytes) {
    elements.clear();
    return std::nullopt;
  }
  return static_cast<size_t>(closing + 1 - in_.data());
}

Status Reader::Finish() {
  ws();
  if (pos_ < in_.size()) return Fail(SyntaxError("after top-level value"));
  return Ok();
}

// ---------------------------------------------------------------- detail

namespace detail {

// A JSON null leaves v untouched. A wrong kind or a number that does not fit also keeps v and
// returns Ok, with the mismatch noted in the reader; the value is consumed either way, so the
// caller can go on. With asString the digits must be inside a JSON string.
template <class T>
Status decodeIntSlow(Reader& r, T& v, bool asString) {
  auto k = r.Peek();
  if (k == Reader::Kind::Null) return r.ReadNull();
  std::string holder;
  std::string_view text;
  std::string goType = std::is_signed_v<T> ? "int" : "uint";
  // Types as wide as int are called plain "int" or "uint"; others carry their width, so a two-byte
  // signed type reads "int16".
  if constexpr (sizeof(T) != sizeof(int)) goType += std::to_string(sizeof(T) * 8);
  if (asString) {
    if (k != Reader::Kind::String) {
      KX_TRY(r.SkipValue());
      r.TypeError(Reader::KindName(k), goType);
      return Ok();
    }
    KX_CHECK(r.ReadString(holder));
    text = holder;
  } else {
    if (k != Reader::Kind::Number) {
      KX_TRY(r.SkipValue());
      r.TypeError(Reader::KindName(k), goType);
      return Ok();
    }
    text = KX_TRY(r.ReadNumberText());
  }
  T out{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed: 300 for an unsigned char sets the error code, while 1.5 converts the 1
  // without error and stops at the '.', short of the end.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    r.TypeError("number " + std::string(text), goType);
    return Ok();
  }
  v = out;
  return Ok();
}

#define KX_INST(T) template Status decodeIntSlow<T>(Reader&, T&, bool);
// The template body lives here, so each integer type that callers decode needs a line in this
// list, or linking fails.
KX_INST(signed char)
KX_INST(short)
KX_INST(int)
KX_INST(long)
KX_INST(long long)
KX_INST(unsigned char)
KX_INST(unsigned short)
KX_INST(unsigned int)
KX_INST(unsigned long)
KX_INST(unsigned long long)
KX_INST(char)
#undef KX_INST

Status decodeFloat(Reader& r, double& v, bool asString) {
  auto k = r.Peek();
  if (k == Reader::Kind::Null) return r.ReadNull();
  if (k != Reader::Kind::Number || asString) {
    KX_TRY(r.SkipValue());
    r.TypeError(Reader::KindName(k), "float64");
    return Ok();
  }
  auto text = KX_TRY(r.ReadNumberText());
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  // A number beyond double's range, such as 1e400, is noted as a mismatch and v keeps its value.
  if (res.ec != std::errc()) {
    r.TypeError("number " + std::string(text), "float64");
    return Ok();
  }
  v = d;
  return Ok();
}

// Folds the letters A to Z and nothing else, so "ID" equals "id" but "É" differs from "é". Folding
// never changes the length, which allows the early size test.
bool keyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes local time in RFC 3339 form, with up to nine fraction digits and the zone offset.
std::string formatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds towards zero, so times before 1970 give a negative remainder. One nanosecond
  // before the epoch starts as 0 s and -1 ns and becomes -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac) {
    char f[16];
    // Half a second prints as .500000000 and is trimmed to .5. The fraction is not zero here, so
    // trimming always stops at a digit.
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // The offset is in seconds east of UTC. The sign is split off first so that hours and minutes
  // are taken from a positive number: -12600 gives -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[40];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += z;
  }
  return out;
}

// Go's time.Time decoding: RFC 3339 with an upper-case "T" and "Z", a '.'
// fraction of any length, and every field in range.
Result<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  auto t = ParseTimestamp(s);
  if (t) return t->time;
  // A non-empty error text names a field whose value is out of range; an empty one means that the
  // text does not have the expected shape.
  if (!t.error().empty()) return Fail(Error("parsing time " + Quote(s) + ": " + std::string(t.error()) + " out of range"));
  return Fail(Error("parsing time " + Quote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse"));
}

Status decodeBase64(std::string_view s, Bytes& out) {
  out.clear();
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else if (c == '\r' || c == '\n') continue;
    else return Fail(Error("illegal base64 data at input byte " + std::to_string(i)));
    // Each character adds six bits, and a byte leaves as soon as eight are there. For "TW" the
    // values 19 and 22 give 1238 in 12 bits; 1238 >> 4 is 77, the byte 'M', with 4 bits left over.
    // Older bits fall off the top of acc harmlessly, as at most 13 are ever needed.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return Ok();
}

}  // namespace detail

// Lays out JSON one element or member per line without checking it, so src should already be
// valid. prefix goes after each line break but not before the first line.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool inStr = false, esc = false, needIndent = false;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (char c : src) {
    if (inStr) {
      out += c;
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') inStr = false;
      continue;
    }
    if (isWS(c)) continue;
    // Going one level deeper waits until something follows the opening bracket. "[ ]" therefore
    // stays "[]", while "[1]" breaks the line before the 1 and again before the closing bracket.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inStr = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty container stays "{}" / "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace detail {

size_t SplitParts(size_t bytes) {
  // hardware_concurrency may return 0 when the count is unknown; raising it to 1 keeps clamp's
  // upper limit from falling below its lower one. On 8 cores, 300 KiB gives 2 parts and 1 MiB
  // gives 4.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(bytes / kSplitBytesPerPart, 1, std::min(cores, kSplitMaxParts));
}

// Calls fn once for each part number, with part 0 on the calling thread, and returns when all are
// done. fn must cope with running for different parts at the same time. parts must be at least 1,
// which SplitParts ensures.
void RunParts(size_t parts, const std::function<void(size_t)>& fn) {
  // Each part has its own slot, so no lock is needed. An exception that left a thread's function
  // would end the process, so it is stored here and raised again on the calling thread.
  std::vector<std::exception_ptr> thrown(parts);
  auto run = [&](size_t part) {
    try {
      fn(part);
    } catch (...) {
      thrown[part] = std::current_exception();
    }
  };
  {
    // The end of this block destroys the jthreads, which joins them. That has to happen before
    // thrown is read below, while other parts might still be writing to it.
    std::vector<std::jthread> helpers;
    helpers.reserve(parts);
    for (size_t part = 1; part < parts; ++part) {
      try {
        helpers.emplace_back(run, part);
      } catch (const std::system_error&) {
        run(part);  // no thread to be had: this one does the part itself
      }
    }
    run(0);
  }
  // If several parts threw, the lowest part number wins, whichever failed first in time.
  for (auto& e : thrown)
    if (e) std::rethrow_exception(e);
}

}  // namespace detail

bool Valid(std::string_view data) {
  Reader r(data);
  // Both steps are needed: "1 2" passes SkipValue and is turned down by Finish. Broken UTF-8
  // inside strings is accepted, as SkipValue does not look at it.
  return r.SkipValue().has_value() && r.Finish().has_value();
}

}  // namespace kx::json
