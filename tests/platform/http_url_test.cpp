/*
 * Pins down the URL and header helpers with tables of inputs and exact expected results. The tests
 * go from escaping single strings, through query values and whole-URL parsing, to joining,
 * resolving and cleaning paths, and end with header keys. Several cases run a value through a
 * function and its inverse, so a change on one side alone shows up. Error messages are compared as
 * full text, which makes their wording part of what callers can rely on.
 */
#include <gtest/gtest.h>

#include "platform/http/header.h"
#include "platform/http/url.h"

namespace kx::http {
namespace {

// One input with its escaped form as a path segment and as a query part. The two differ in places:
// a space is %20 in a path but + in a query, and a literal + stays in a path but becomes %2B in a
// query.
struct EscapeCase {
  std::string in, path, query;
};

// Expected values are what Go's url.PathEscape / url.QueryEscape return.
TEST(HttpURL, EscapingMatchesGo) {
  const EscapeCase cases[] = {
      {"a b/c", "a%20b%2Fc", "a+b%2Fc"},
      {"a b&c=d", "a%20b&c=d", "a+b%26c%3Dd"},
      {"a+b", "a+b", "a%2Bb"},
      {"100%", "100%25", "100%25"},
      {"x;y,z?", "x%3By%2Cz%3F", "x%3By%2Cz%3F"},
      {"a:b@c$", "a:b@c$", "a%3Ab%40c%24"},
      {"~user_name-1.0", "~user_name-1.0", "~user_name-1.0"},
      {"*!'()", "%2A%21%27%28%29", "%2A%21%27%28%29"},
      {"\xc3\xbc", "%C3%BC", "%C3%BC"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    // Unescaping must give the input back, so each escaped form has to be free of ambiguity for
    // its own decoder.
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
  }
}

// A segment of one or two dots would be read as "here" or "up one level", so its dots are escaped.
// Three dots have no such meaning and stay.
TEST(HttpURL, DotOnlySegmentsAreEscaped) {
  EXPECT_EQ(PathEscape(".."), "%2E%2E");
  EXPECT_EQ(PathEscape("."), "%2E");
  EXPECT_EQ(PathEscape("..."), "...");
  EXPECT_EQ(PathUnescape(PathEscape("..")).value(), "..");
}

TEST(HttpURL, UnescapeRules) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  // The message quotes the bad escape from its percent sign on, not the text before it: "ab%4"
  // reports "%4".
  EXPECT_EQ(QueryUnescape("%zz").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("ab%4").error().message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(PathUnescape("%").error().message(), "invalid URL escape \"%\"");
}

TEST(HttpURL, ValuesEncodeSortedByKeyKeepingValueOrder) {
  Values v;
  v.Add("b", "2");
  v.Add("a", "1 x");
  v.Add("a", "&");
  v.Add("c d", "");
  // Keys come out sorted, but the two values of "a" keep the order they were added in. An empty
  // value still gets its equals sign.
  EXPECT_EQ(v.Encode(), "a=1+x&a=%26&b=2&c+d=");
  v.Set("a", "z");
  EXPECT_EQ(v.Get("a"), "z");
  v.Del("b");
  EXPECT_EQ(v.Encode(), "a=z&c+d=");

  // Repeated keys collect their values in order, a key without "=" is present with no value text,
  // and "=v" is stored under the empty key.
  auto parsed = ParseQuery("x=1&y=a+b&x=%2F&empty&=v");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->All("x"), (std::vector<std::string>{"1", "/"}));
  EXPECT_EQ(parsed->Get("y"), "a b");
  EXPECT_TRUE(parsed->Has("empty"));
  EXPECT_EQ(parsed->Get(""), "v");
  EXPECT_EQ(ParseQuery("a=1;b=2").error().message(), "invalid semicolon separator in query");
}

TEST(HttpURL, ParseAndString) {
  auto u = ParseURL("https://user:pw@Example.com:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  // The path is held decoded while raw_query stays as written; RequestURI and String escape the
  // path again.
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=2");
  EXPECT_EQ(u->String(), "https://user:pw@Example.com:8443/a%20b/c?x=1&y=2#frag");
  EXPECT_EQ(u->Query().Get("y"), "2");

  // Hostname drops the brackets of an IPv6 address, and the colons inside them are not taken for
  // the port separator.
  auto v6 = ParseURL("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");

  // An escape the writer chose (%2F inside a segment) survives a round trip.
  EXPECT_EQ(ParseURL("http://h/a%2Fb/c").value().String(), "http://h/a%2Fb/c");
  // A URL without a path still needs one in a request line, so "/" is filled in.
  EXPECT_EQ(ParseURL("http://h").value().RequestURI(), "/");
}

// Each message carries the whole input in quotes, with control characters escaped, so the newline
// case shows a backslash and an n.
TEST(HttpURL, ParseErrorsReadLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x:abc/", "parse \"http://x:abc/\": invalid port \":abc\" after host"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://x/\n", "parse \"http://x/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().message(), want);
  }
}

// Joined paths are cleaned: "/a/" with "../b/" becomes "/b/", keeping the trailing slash. Extra
// ".." stops at the root, doubled slashes collapse, and the base's query stays at the end.
TEST(HttpURL, JoinPathMatchesGo) {
  const std::pair<std::pair<std::string, std::vector<std::string>>, std::string> cases[] = {
      {{"https://api.example.com/v1", {"users", "42"}}, "https://api.example.com/v1/users/42"},
      {{"https://x.com/a/", {"../b/"}}, "https://x.com/b/"},
      {{"https://x.com", {"a b"}}, "https://x.com/a%20b"},
      {{"https://x.com/base?q=1", {"x"}}, "https://x.com/base/x?q=1"},
      {{"https://x.com//a//", {"b//c"}}, "https://x.com/a/b/c"},
      {{"http://x.com/a", {"..", "..", "b"}}, "http://x.com/b"},
      {{"http://x.com/a/", {}}, "http://x.com/a/"},
  };
  for (const auto& [in, want] : cases) {
    auto got = JoinPath(in.first, in.second);
    ASSERT_TRUE(got) << in.first;
    EXPECT_EQ(*got, want) << in.first;
  }
  EXPECT_FALSE(JoinPath("http://x:bad/", {"a"}));
}

// A relative path replaces the base's last segment, "d;p", so "g" gives /b/c/g. "?y" keeps the
// path but replaces the query, "#s" keeps both, and ".." beyond the root is dropped. In
// "g;x=1/../y" the ".." removes the whole segment "g;x=1".
TEST(HttpURL, ResolveReferenceRfc3986Examples) {
  auto base = ParseURL("http://a/b/c/d;p?q").value();
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},       {"/g", "http://a/g"},
      {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},
      {"../g", "http://a/b/g"},        {"../../../g", "http://a/g"},
      {"", "http://a/b/c/d;p?q"},      {"https://other/x", "https://other/x"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& [ref, want] : cases) {
    EXPECT_EQ(base.ResolveReference(ParseURL(ref).value()).String(), want) << ref;
  }
}

// A relative path keeps a ".." it cannot cancel: in "a/../.." the first one removes "a" and the
// second remains. A rooted path drops it instead, and an empty path becomes ".".
TEST(HttpURL, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."}, {"/", "/"}, {"a/../..", ".."}, {"/../a", "/a"}, {"a//b/./c/", "a/b/c"}, {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HttpHeader, CanonicalKeysAndCaseInsensitiveAccess) {
  // A space is not allowed in a header name, so "foo bar" is returned unchanged rather than given
  // capitals.
  const std::pair<std::string, std::string> keys[] = {
      {"content-type", "Content-Type"}, {"x-forwarded-FOR", "X-Forwarded-For"},
      {"ETAG", "Etag"},                 {"www-authenticate", "Www-Authenticate"},
      {"foo bar", "foo bar"},           {"", ""},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;

  Header h;
  h.Set("content-type", "text/plain");
  h.Add("SET-COOKIE", "a=1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set replaces both values that Add had gathered, whatever the case of the key.
  h.Set("Set-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
  std::vector<std::string> order;
  h.Add("a-first", "x");
  for (const auto& [k, v] : h) order.push_back(k);
  // Iteration follows the sorted canonical keys, not the order of insertion: "A-First" was added
  // last and comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"A-First", "Set-Cookie"}));
}

}  // namespace
}  // namespace kx::http
