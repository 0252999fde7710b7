#include "core/goformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"

namespace kx {

namespace {

void appendQuotedRune(std::string& out, char32_t r, char quote) {
  static const char* hex = "0123456789abcdef";
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (utf8::IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  if (r < 0x20 || r == 0x7f) {
    out += "\\x";
    out += hex[(r >> 4) & 0xf];
    out += hex[r & 0xf];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += hex[(r >> s) & 0xf];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += hex[(r >> s) & 0xf];
  }
}

std::string pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(utf8::RuneCount(s)) >= width) return s;
  size_t n = width - utf8::RuneCount(s);
  if (left) return s + std::string(n, ' ');
  if (zero) {
    size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(signPos, std::string(n, '0'));
    return s;
  }
  return std::string(n, ' ') + s;
}

std::string formatFloat(double f, char verb, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && prec < 0)) return FormatFloatV(f);
  std::string spec = "%." + std::to_string(prec < 0 ? 6 : prec) + verb;
  std::snprintf(buf, sizeof buf, spec.c_str(), f);
  std::string s = buf;
  // Go prints exponents with at least two digits, as C does; nothing to fix.
  return s;
}

std::string hexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* h = upper ? up : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += h[c >> 4];
    out += h[c & 0xf];
  }
  return out;
}

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string render(const FmtArg& a, const Spec& sp) {
  using K = FmtArg::Kind;
  char v = sp.verb;
  switch (a.kind()) {
    case K::Str:
    case K::Text:
    case K::Err: {
      std::string_view s = a.str();
      if (v == 'q') return Quote(s);
      if (v == 'x' || v == 'X') return hexOf(s, v == 'X');
      if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
      if (v == 's' || v == 'v' || v == 'w') return std::string(s);
      return "%!" + std::string(1, v) + "(string=" + std::string(s) + ")";
    }
    case K::Nil:
      return v == 's' ? "%!s(<nil>)" : "<nil>";
    case K::Bool:
      if (v == 't' || v == 'v') return a.i() ? "true" : "false";
      return "%!" + std::string(1, v) + "(bool=" + (a.i() ? "true" : "false") + ")";
    case K::Int:
    case K::Uint: {
      bool neg = a.kind() == K::Int && a.i() < 0;
      std::uint64_t mag = a.kind() == K::Int ? (neg ? 0 - static_cast<std::uint64_t>(a.i()) : a.i()) : a.u();
      std::string digits;
      if (v == 'x' || v == 'X') {
        char buf[32];
        std::snprintf(buf, sizeof buf, v == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(mag));
        digits = buf;
        if (sp.sharp) digits = (v == 'x' ? "0x" : "0X") + digits;
      } else if (v == 'o') {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llo", static_cast<unsigned long long>(mag));
        digits = buf;
      } else if (v == 'b') {
        if (mag == 0) digits = "0";
        while (mag) { digits.insert(digits.begin(), char('0' + (mag & 1))); mag >>= 1; }
      } else if (v == 'c') {
        std::string out;
        utf8::Append(out, static_cast<char32_t>(mag));
        return out;
      } else if (v == 'q') {
        std::string out = "'";
        appendQuotedRune(out, static_cast<char32_t>(mag), '\'');
        return out + "'";
      } else if (v == 'f' || v == 'g' || v == 'e') {
        return "%!" + std::string(1, v) + "(int=" + std::to_string(a.i()) + ")";
      } else {
        digits = std::to_string(mag);
      }
      if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
        digits.insert(0, std::string(sp.prec - digits.size(), '0'));
      if (neg) return "-" + digits;
      if (sp.plus) return "+" + digits;
      if (sp.space) return " " + digits;
      return digits;
    }
    case K::Float: {
      std::string s = formatFloat(a.f(), v == 'v' ? 'v' : v, sp.prec);
      if (sp.plus && a.f() >= 0) s = "+" + s;
      return s;
    }
    case K::Dur: {
      if (v == 'd') return std::to_string(a.i());
      return FormatDuration(std::chrono::nanoseconds(a.i()));
    }
  }
  return {};
}

}  // namespace

FmtArg::FmtArg(const std::vector<std::string>& v) : kind_(Kind::Text) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  owned_ = out + "]";
}

FmtArg::FmtArg(const std::map<std::string, std::string>& m) : kind_(Kind::Text) {
  std::string out = "map[";
  bool first = true;
  for (auto& [k, val] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + val;
  }
  owned_ = out + "]";
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::Decode(s.substr(i));
    if (r == utf8::kInvalid && n == 1) {
      static const char* hex = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      appendQuotedRune(out, r, '"');
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloatV(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Shortest representation that round-trips, in Go's %v layout: exponent
  // form when exp < -4 || exp >= 21.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, epos);
    char sign = exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    std::string es = ae < 10 ? "0" + std::to_string(ae) : std::to_string(ae);
    return mant + "e" + sign + es;
  }
  res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  std::int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  auto frac = [](std::uint64_t v, int prec, std::string& digits) -> std::uint64_t {
    // Fractional part of v / 10^prec with trailing zeros dropped.
    bool print = false;
    std::string f;
    for (int i = 0; i < prec; ++i) {
      int digit = v % 10;
      print = print || digit != 0;
      if (print) f.insert(f.begin(), char('0' + digit));
      v /= 10;
    }
    if (print) digits = "." + f;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string fr;
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      return std::string(neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      unit = "µs";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::uint64_t whole = frac(u, prec, fr);
    out = std::to_string(whole) + fr + unit;
  } else {
    std::string fr;
    std::uint64_t secs = frac(u, 9, fr);
    std::uint64_t s = secs % 60;
    std::uint64_t mins = secs / 60;
    out = std::to_string(s) + fr + "s";
    if (mins > 0) {
      std::uint64_t m = mins % 60;
      std::uint64_t h = mins / 60;
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

std::string sprintfImpl(std::string_view format, std::initializer_list<FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  auto it = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    if (sp.verb == 'w' && wrapped && a.err() && !*wrapped) *wrapped = a.err();
    out += pad(render(a, sp), sp.width, sp.minus, sp.zero && !sp.minus);
  }
  if (it != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; it != args.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      Spec sp;
      out += render(*it, sp);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  return sprintfImpl(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string text = sprintfImpl(format, args, &wrapped);
  if (wrapped) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

}  // namespace kx
