#include "core/strings.h"

#include <gtest/gtest.h>

namespace kx::strings {
namespace {

TEST(Strings, CaseMappingFollowsGo) {
  struct Case {
    std::string in, lower;
  } cases[] = {{"Fabric-LOADER", "fabric-loader"}, {"ÄÖÜ Straße", "äöü straße"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  EXPECT_EQ(ToUpper("Fabric-loader"), "FABRIC-LOADER");
  // Go's ToUpper uses simple mapping: ß has no single-rune upper form.
  EXPECT_EQ(ToUpper("straße"), "STRAßE");
  // Invalid bytes become U+FFFD on the Unicode path, as in Go.
  EXPECT_EQ(ToLower("\xff\xc3\x84"), "\xef\xbf\xbd\xc3\xa4");
  // The ASCII forms leave other bytes alone.
  EXPECT_EQ(ASCIIToLower("ÄB\xff"), "Äb\xff");
}

TEST(Strings, EqualFold) {
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("\u212A", "k"));  // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("ÄBC", "äbc"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("ä", "a"));
  EXPECT_TRUE(ASCIIEqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ASCIIEqualFold("\u212A", "k"));
}

TEST(Strings, TrimAndSplit) {
  EXPECT_EQ(TrimSpace(" \t\u00a0 x y \u3000\n"), "x y");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // an invalid byte is not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a\x80 "), "a\x80");          // a stray continuation byte ends the trim
  EXPECT_EQ(TrimSpace("a\xe3\x80 "), "a\xe3\x80");  // so does a cut rune
  EXPECT_EQ(TrimSpace("\u3000\u3000"), "");
  EXPECT_EQ(Trim("//a/b//", "/"), "a/b");
  EXPECT_EQ(TrimLeft("xxx", "x"), "");
  EXPECT_EQ(TrimPrefix("v1.2", "v"), "1.2");
  EXPECT_EQ(TrimSuffix("a.jar", ".zip"), "a.jar");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \u2003b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  auto c = Cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  EXPECT_FALSE(Cut("novalue", "=").found);
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
}

}  // namespace
}  // namespace kx::strings
