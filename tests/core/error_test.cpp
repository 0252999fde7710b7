#include <gtest/gtest.h>

#include "core/error.h"
#include "core/goformat.h"

namespace kx {
namespace {

TEST(Error, WrapKeepsChainAndIdentity) {
  const Error sentinel = Sentinel("not found");
  Error wrapped = Errorf("load %q: %w", "a b", sentinel);
  EXPECT_EQ(wrapped.message(), "load \"a b\": not found");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Sentinel("not found")));  // same text, other error
  Error twice = Wrap(wrapped, "install");
  EXPECT_EQ(twice.message(), "install: load \"a b\": not found");
  EXPECT_TRUE(Is(twice, sentinel));
  Error plain = Errorf("load: %v", sentinel);  // %v formats but does not wrap
  EXPECT_FALSE(Is(plain, sentinel));
}

Result<int> half(int v) {
  if (v % 2) return Fail(Errorf("odd value %d", v));
  return v / 2;
}
Result<int> quarter(int v) {
  int h = KX_TRY(half(v));
  return KX_TRY_WRAP(half(h), "second half");
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error().message(), "odd value 3");
  EXPECT_EQ(quarter(6).error().message(), "second half: odd value 3");
}

struct HttpDetail : ErrorDetail {
  int code;
  explicit HttpDetail(int c) : code(c) {}
};

TEST(Error, AsFindsDetailInChain) {
  Error base("http 404", std::make_shared<HttpDetail>(404));
  Error outer = Wrap(base, "fetch");
  ASSERT_NE(As<HttpDetail>(outer), nullptr);
  EXPECT_EQ(As<HttpDetail>(outer)->code, 404);
  EXPECT_EQ(As<HttpDetail>(Error("x")), nullptr);
}

}  // namespace
}  // namespace kx
