// Go's four base64 encodings.
#include "core/base64.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

using base64::Encoding;

TEST(Base64, GoEncodings) {
  // Values as Go's encoding/base64 gives them.
  const std::string bytes("\xfb\xff\xfe\x00\x01", 5);
  EXPECT_EQ(base64::Encode(bytes, Encoding::Std), "+//+AAE=");
  EXPECT_EQ(base64::Encode(bytes, Encoding::RawStd), "+//+AAE");
  EXPECT_EQ(base64::Encode(bytes, Encoding::URL), "-__-AAE=");
  EXPECT_EQ(base64::Encode(bytes, Encoding::RawURL), "-__-AAE");
  EXPECT_EQ(base64::Encode("", Encoding::Std), "");
  EXPECT_EQ(base64::Encode("f", Encoding::Std), "Zg==");

  struct Case {
    const char* text;
    Encoding enc;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"+//+AAE=", Encoding::Std, bytes},
      {"+//+AAE", Encoding::RawStd, bytes},
      {"-__-AAE=", Encoding::URL, bytes},
      {"-__-AAE", Encoding::RawURL, bytes},
      {"+//+\r\nAAE=", Encoding::Std, bytes},   // line breaks are skipped
      {"Zh==", Encoding::Std, std::string("f")},  // leftover bits need not be zero
      {"+//+AAE", Encoding::Std, std::nullopt},   // padding missing
      {"+//+AAE=", Encoding::RawStd, std::nullopt},
      {"-__-AAE=", Encoding::Std, std::nullopt},  // other alphabet
      {"+//+AAE=", Encoding::URL, std::nullopt},
      {"Z", Encoding::RawStd, std::nullopt},
      {"Zg===", Encoding::Std, std::nullopt},
      {"", Encoding::Std, std::string()},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::Decode(c.text, c.enc), c.want) << c.text;
}

}  // namespace
}  // namespace kx
