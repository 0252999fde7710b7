#include "core/stringbuf.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

// The operation sees exactly the size asked for and the string keeps what it
// says it wrote, also when the string has to grow past its small buffer
// (where GCC 12's own call hands over the larger capacity).
TEST(ResizeAndOverwrite, TheOperationSeesTheSizeAskedFor) {
  for (std::size_t start : {0u, 5u, 40u}) {
    for (std::size_t want : {0u, 10u, 16u, 20u, 33u, 1000u}) {
      std::string s(start, 'x');
      std::size_t seen = 0;
      ResizeAndOverwrite(s, want, [&](char* p, std::size_t n) {
        seen = n;
        for (std::size_t i = 0; i < n; ++i) p[i] = 'a';
        return n;
      });
      EXPECT_EQ(seen, want) << start << "→" << want;
      EXPECT_EQ(s, std::string(want, 'a')) << start << "→" << want;
    }
  }
  std::string s;
  ResizeAndOverwrite(s, 20, [](char* p, std::size_t) {
    p[0] = 'k';
    return std::size_t{1};
  });
  EXPECT_EQ(s, "k");
}

}  // namespace
}  // namespace kx
