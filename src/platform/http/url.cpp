/*
 * Escapes, parses, resolves and prints URLs and query strings. A shared escape table, switched by
 * the position in the URL, serves both escaping and the check of text that is already escaped.
 * ParseURL cuts a string from the outside in (fragment, scheme, query, authority, path) and stores
 * the path twice, decoded and as written. EscapedPath reconciles the two, and String, RequestURI,
 * ResolveReference and JoinPath all get their path through it.
 */
#include "platform/http/url.h"

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::http {

namespace {

// The place a piece of text takes in the URL, which decides the reserved characters that may stand
// there unescaped.
enum class Mode { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        // Inside a whole path '/' separates segments and must stay, while a raw '?' would start
        // the query. A single segment, below, has to escape '/' as well.
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        case Mode::Host: return true;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  // Whatever is left gets escaped: space, '%', '#', control characters and each byte of a
  // non-ASCII character.
  return true;
}

// Works on bytes and does not spot existing escapes, so "%2F" becomes "%252F". "a b+c" gives
// "a+b%2Bc" as a query component and "a%20b+c" as a path segment.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The mode matters only for '+', which means a space in a query component and itself elsewhere.
// The first bad escape fails the whole string.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%': "%4a" gives 4 * 16 + 10 = 74, 'J', while "%4" at the
      // end fails.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Sprintf("invalid URL escape %q", bad));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Tells whether text could be an escaped form already. A '%' passes without a look at its digits;
// EscapedPath finds bad ones by decoding.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']':
        break;
      case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

}  // namespace

// A segment of only dots would be taken as "this folder" or "the folder
// above" by every URL resolver on the way (curl squashes them before the
// request leaves): escaped, it stays the one segment the caller meant.
std::string PathEscape(std::string_view s) {
  // Longer runs such as "..." are ordinary names and pass through unchanged.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  return escape(s, Mode::PathSegment);
}
std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

// ---- Values ----

Values::Values(std::initializer_list<std::pair<std::string, std::string>> init) {
  for (const auto& [k, v] : init) Add(k, v);
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  // An absent key and an empty value both give ""; Has tells them apart.
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}
void Values::Set(std::string key, std::string value) {
  auto& v = m_[std::move(key)];
  v.clear();
  v.push_back(std::move(value));
}
void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
void Values::Del(std::string_view key) {
  // Found first and erased by iterator, since std::map's erase by key takes no string_view before
  // C++23.
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}
bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }
std::vector<std::string> Values::All(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      // Even an empty key with an empty value leaves "=" in out, so a non-empty out means that a
      // pair came before.
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Gives all pairs or an error, with no partial result. "a=1&&b" yields a with "1" and b with "".
Result<Values> ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // Looked for before decoding, so a semicolon written as %3B is accepted as data.
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    std::string_view k = pair, v;
    // Split at the first '=', so "a=b=c" gives a the value "b=c".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    if (!key) return Fail(key.error());
    auto val = QueryUnescape(v);
    if (!val) return Fail(val.error());
    out.Add(std::move(*key), std::move(*val));
  }
  return out;
}

// ---- URL ----

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Go's resolvePath: merges ref into base and removes dot segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative ref replaces what follows the last slash of base: "/a/b" with "c" gives "/a/c".
    auto i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view{} : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return {};
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  // For "/a/b/../c" the empty element before the first slash clears first, so dst grows as "//a",
  // "//a/b", back to "//a", then "//a/c"; the doubled slash is dropped at the end. A ".." at the
  // root leaves "/", so the path cannot climb above it.
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) first = true;
      else dst += str.substr(0, index);
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a folder, so "/a/b/.." becomes "/a/" and not "/a".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

Error parseError(std::string_view raw, const std::string& reason) {
  return Errorf("parse %q: %s", raw, reason);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    // Colons inside the brackets belong to the IPv6 address: "[::1]:80" gives "::1". Port starts
    // its search at the ']' for the same reason.
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  auto colon = h.find(':', from);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it decodes to path, so code that changes path alone gets the new
  // path escaped. The check keeps "/a%2Fb" as written, where escaping the decoded "/a/b" would
  // lose the difference.
  if (!raw_path.empty() && validEncoded(raw_path, Mode::Path)) {
    auto p = unescape(raw_path, Mode::Path);
    if (p && *p == path) return raw_path;
  }
  // The request target of a server-wide OPTIONS; escape would turn it into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::RequestURI() const {
  std::string r = opaque.empty() ? EscapedPath() : opaque;
  if (r.empty()) r = "/";
  if (!raw_query.empty()) r += "?" + raw_query;
  return r;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf = scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    std::string p = EscapedPath();
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (!host.empty() || !p.empty() || !userinfo.empty()) buf += "//";
      if (!userinfo.empty()) buf += userinfo + "@";
      buf += host;
    }
    // JoinPath can leave a path without its leading slash, which would otherwise run into the host
    // name.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme: "./" keeps it a path.
      auto colon = p.find(':');
      auto slash = p.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) buf = "./";
    }
    buf += p;
  }
  if (!raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + fragment;
  return buf;
}

// A malformed query gives an empty set and hides the error; ParseQuery on raw_query reports it.
Values URL::Query() const {
  auto v = ParseQuery(raw_query);
  return v ? std::move(*v) : Values{};
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  // A ref with a scheme or an authority of its own takes no path or query from the base; only its
  // dot segments are removed.
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.userinfo.empty()) {
    std::string p = resolvePath(ref.EscapedPath(), "");
    u.raw_path = p;
    u.path = unescape(p, Mode::Path).value_or(p);
    return u;
  }
  if (!ref.opaque.empty()) {
    u.userinfo.clear();
    u.host.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  // The base query survives only if the ref has neither path nor query, as with "#f".
  if (ref.path.empty() && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.userinfo = userinfo;
  std::string p = resolvePath(EscapedPath(), ref.EscapedPath());
  u.raw_path = p;
  u.path = unescape(p, Mode::Path).value_or(p);
  return u;
}

Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(parseError(raw, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, because a '?', ':' or '/' inside it has no meaning for the rest.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then up to ':' before any '/', '?'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail(parseError(raw, "missing protocol scheme"));
      u.scheme = strings::ASCIIToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    // A relative path must not have a colon in its first segment.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(parseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last '@' divides, so one inside the user info stays there. The user info is stored
    // undecoded.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    std::string_view portPart;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail(parseError(raw, "missing ']' in host"));
      portPart = authority.substr(close + 1);
      if (!portPart.empty() && portPart[0] != ':') {
        return Fail(parseError(raw, Sprintf("invalid port %q after host", portPart)));
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      portPart = authority.substr(colon);
    }
    // Starts after the colon, so an empty port passes: "h:" stays in host as written, and Port
    // gives "".
    for (size_t i = 1; i < portPart.size(); ++i) {
      if (portPart[i] < '0' || portPart[i] > '9') {
        return Fail(parseError(raw, Sprintf("invalid port %q after host", portPart)));
      }
    }
    auto host = unescape(authority, Mode::Host);
    if (!host) return Fail(parseError(raw, host.error().message()));
    u.host = std::move(*host);
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return Fail(parseError(raw, path.error().message()));
  u.path = std::move(*path);
  u.raw_path = rest;
  return u;
}

namespace {

std::string joinPaths(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    // Leading empty elements are skipped, since their separators would turn a relative path into a
    // rooted one.
    if (e.empty() && !any) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return {};
  return CleanPath(joined);
}

}  // namespace

Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems) {
  auto u = ParseURL(base);
  if (!u) return Fail(u.error());
  std::vector<std::string> all;
  all.reserve(elems.size() + 1);
  all.push_back(u->EscapedPath());
  for (const auto& e : elems) all.push_back(e);
  std::string p;
  if (!all[0].starts_with('/')) {
    all[0] = "/" + all[0];
    p = joinPaths(all).substr(1);
  } else {
    p = joinPaths(all);
  }
  if (all.back().ends_with('/') && !p.ends_with('/')) p.push_back('/');
  auto unesc = unescape(p, Mode::Path);
  if (!unesc) return Fail(unesc.error());
  u->path = std::move(*unesc);
  u->raw_path = p;
  return u->String();
}

Result<std::string> JoinPath(std::string_view base, std::initializer_list<std::string_view> elems) {
  std::vector<std::string> v;
  for (auto e : elems) v.emplace_back(e);
  return JoinPath(base, v);
}

}  // namespace kx::http
