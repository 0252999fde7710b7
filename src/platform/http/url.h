#pragma once
// URL building and parsing with Go's net/url semantics, so that the URLs
// and query strings we send are byte-for-byte what the servers expect.
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/paths.h"

namespace kx::http {

// Go's url.PathEscape: escapes a single path segment ('/' becomes "%2F",
// space "%20"); unlike Go's, "." and ".." come out escaped too, so that
// no segment taken from outside can climb the path.
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: escapes a query component (space becomes '+').
std::string QueryEscape(std::string_view s);
// Inverses; a malformed escape gives `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Go's url.Values: a multi-map whose Encode() sorts by key and keeps the
// order of values within a key.
class Values {
 public:
  Values() = default;
  Values(std::initializer_list<std::pair<std::string, std::string>> init);

  std::string Get(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }

  // "a=1&b=x+y", keys sorted.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Go's url.ParseQuery (a ';' separator is an error, as in Go 1.17+).
Result<Values> ParseQuery(std::string_view query);

// A parsed absolute or relative URL (the parts of Go's url.URL that this
// system uses).
struct URL {
  std::string scheme;    // lower-case
  std::string opaque;    // "mailto:x" style URLs: the part after the scheme
  std::string userinfo;  // raw "user:pass", without '@'
  std::string host;      // "host" or "host:port"; IPv6 literals keep brackets
  std::string path;      // unescaped
  std::string raw_path;  // the escaped path as written (may be empty)
  std::string raw_query; // without '?'
  std::string fragment;  // without '#', as written

  // Host without port or brackets, and the port ("" when absent).
  std::string Hostname() const;
  std::string Port() const;
  // raw_path when it is a valid encoding of path, else path escaped.
  std::string EscapedPath() const;
  // Path and query as sent on the request line ("/" when empty).
  std::string RequestURI() const;
  std::string String() const;
  Values Query() const;
  bool IsAbs() const { return !scheme.empty(); }
  // Resolves ref against this URL (RFC 3986 section 5.2, as Go does).
  URL ResolveReference(const URL& ref) const;
};

// Go's url.Parse. Errors read `parse "<url>": <reason>`.
Result<URL> ParseURL(std::string_view raw);

// Go's url.JoinPath: appends path elements to base's path and cleans the
// result ("./", "../" and repeated slashes go); a trailing slash on the
// last element is kept.
Result<std::string> JoinPath(std::string_view base, std::initializer_list<std::string_view> elems);
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems);

// Go's path.Clean for slash-separated paths (the one in core).
using ::kx::CleanPath;

}  // namespace kx::http
