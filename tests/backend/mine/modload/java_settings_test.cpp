// A pack's own Java settings: how the typed arguments become the JVM's
// words, which of them and which runtimes are refused, and the file they
// are kept in.
#include "backend/mine/modload/java_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/tempdir.h"

namespace kx::mine::modload {
namespace {

using kx::testing::Slurp;
using kx::testing::TempDir;
using Words = std::vector<std::string>;

// Follows a pack's Java settings from the typed text to the launch. SplitJavaArgs cuts the
// arguments into words or refuses them, PackJavaMajor turns the runtime text into a major version,
// and the file functions keep both texts in the pack's folder. The last test ties these together:
// the same rules hold when settings are saved and again when the launch reads them. Tables of
// single cases come first, then a sweep over short texts, then the file.
TEST(PackJavaArgs, SplitAsWordsWithoutExpansion) {
  struct Case {
    const char* in;
    Words out;
  };
  // Quotes join the text beside them, so the quoted part and the x after it make one word. Inside
  // double quotes a backslash escapes a quote or another backslash but stays before other letters:
  // a\"b\\c\d becomes a"b\c\d. In the last row -cpx is not taken for -cp, and -jar inside a value
  // is plain text.
  const Case cases[] = {
      {"", {}},
      {"  \t\n ", {}},
      {"-Xmx4G -XX:+UseG1GC", {"-Xmx4G", "-XX:+UseG1GC"}},
      {"-Xss2m\n-Dfoo=1\r\n\t-Dbar=2", {"-Xss2m", "-Dfoo=1", "-Dbar=2"}},
      {R"("-Dname=два слова")", {"-Dname=два слова"}},
      {R"(-Dname="два слова"x)", {"-Dname=два словаx"}},
      {R"('-Dq=$HOME `id` "x"')", {"-Dq=$HOME `id` \"x\""}},
      {R"("-Dq=a\"b\\c\d")", {"-Dq=a\"b\\c\\d"}},
      {R"(-Dsp=a\ b -Dbs=\\)", {"-Dsp=a b", "-Dbs=\\"}},
      {"-Dglob=* -Dsemi=;rm -Dpipe=|", {"-Dglob=*", "-Dsemi=;rm", "-Dpipe=|"}},
      {"-Dempty= ''-x", {"-Dempty=", "-x"}},
      {"-cpx -Dm=-jar", {"-cpx", "-Dm=-jar"}},
  };
  for (const auto& c : cases) {
    auto got = SplitJavaArgs(c.in);
    // The streamed part is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(PackJavaArgs, RefusalsSayWhyInRussian) {
  struct Case {
    // A std::string and not a pointer, since two rows hold a zero byte. Their lengths, 7 and 6,
    // count that byte; built from a bare literal, the text would end before it.
    std::string in;
    const char* says;
  };
  // The java command would read a word without a leading dash as the main class, and -jar, a class
  // path or --module would change what it runs. Each row names only a part of the message, so the
  // wording around it is free to change.
  const Case cases[] = {
      {"-Xmx4G net.minecraft.Other", "«net.minecraft.Other» не параметр JVM"},
      {"''", "«» не параметр JVM"},
      {"-jar /tmp/evil.jar", "«-jar» заменил бы класс игры"},
      {"-cp /tmp", "«-cp» заменил бы"},
      {"--class-path=/tmp", "«--class-path=/tmp» заменил бы"},
      {"--module=x/y", "«--module=x/y» заменил бы"},
      {"-Dx=\"open", "не закрыта кавычка \""},
      {"-Dx='open", "не закрыта кавычка '"},
      {"-Dx=a\\", "обратной косой чертой"},
      {"\"-Dx=line\nbreak\"", "управляющие символы"},
      {std::string("-Dx=a\0b", 7), "управляющие символы"},
      {"-Dx=\x1b[31m", "управляющие символы"},
      // Escaped with a backslash outside quotes, a control character
      // would be taken as it is (the first found by fuzzing).
      {"-Dx=\\\x01", "управляющие символы"},
      {"-Dx=a\\\nb", "управляющие символы"},
      {"-Dx=a\\\t", "управляющие символы"},
      {"-Dx=\\\r", "управляющие символы"},
      {"-Dx=\\\x1b[31m", "управляющие символы"},
      {"-Dx=\\\x7f", "управляющие символы"},
      {std::string("-Dx=\\\0", 6), "управляющие символы"},
      {"-D" + std::string(4095, 'a'), "не больше 4096 символов"},
  };
  for (const auto& c : cases) {
    auto got = SplitJavaArgs(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_NE(got.error().message().find(c.says), std::string::npos) << c.in << ": " << got.error().message();
  }
  // The limit counts the whole text: 2 + 4094 = 4096 passes here, while 2 + 4095 = 4097 is the
  // last refused row above.
  EXPECT_TRUE(SplitJavaArgs("-D" + std::string(4094, 'a'))) << "4096 characters are allowed";
}

// Whatever the text, an accepted argument holds no control character:
// every short text over a small alphabet of quotes, escapes, blanks and
// control characters.
TEST(PackJavaArgs, NoAcceptedArgumentHoldsAControlCharacter) {
  // The 12 counts the characters of the literal after its escapes are read. The zero byte is added
  // apart, which makes 13.
  const std::string alphabet = std::string("-x'\"\\ \t\n\r\x01\x1b\x7f", 12) + std::string(1, '\0');
  std::string text;
  size_t accepted = 0;
  // Each call tests the text as it stands before making it longer, so lengths 0 to 5 are all
  // covered: 1 + 13 + 169 + 2197 + 28561 + 371293 = 402234 texts. A std::function is used because
  // the lambda must call itself by name.
  std::function<void(size_t)> each = [&](size_t left) {
    if (auto got = SplitJavaArgs(text)) {
      ++accepted;
      for (const auto& a : *got)
        for (char c : a)
          ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
              << ::testing::PrintToString(text) << " gave " << ::testing::PrintToString(a);
    }
    if (left == 0) return;
    for (char c : alphabet) {
      text.push_back(c);
      each(left - 1);
      text.pop_back();
      // A failed ASSERT returns only from the call it stands in, so each level has to stop by
      // itself, or the sweep would run on.
      if (::testing::Test::HasFatalFailure()) return;
    }
  };
  each(5);
  EXPECT_GT(accepted, 1000u) << "the sweep reached texts that are accepted";
}

TEST(PackJavaRuntime, OnlyTheInstalledMajorsOrTheVersionsOwn) {
  struct Case {
    const char* in;
    int major;  // -1: refused
  };
  // Blanks at the ends are trimmed, then the text must be exactly 8, 17, 21 or 25, so 017 and
  // 21.0.1 are refused. Refusal is marked -1 because 0 is a valid result: no runtime chosen.
  const Case cases[] = {{"", 0}, {"  ", 0}, {"8", 8}, {" 17 ", 17}, {"21", 21}, {"25", 25},
                        {"11", -1}, {"16", -1}, {"017", -1}, {"/usr/bin/java", -1}, {"auto", -1}, {"21.0.1", -1}};
  for (const auto& c : cases) {
    auto got = PackJavaMajor(c.in);
    if (c.major < 0) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_NE(got.error().message().find("Неизвестная среда Java «" + std::string(c.in) + "»"), std::string::npos)
          << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.major) << c.in;
    }
  }
}

TEST(PackJavaSettingsFile, SavedInTheCacheFolderAndReadBackForTheLaunch) {
  TempDir tmp;
  const std::string pack = tmp / "pack";
  std::filesystem::create_directories(pack);

  // A pack that has no settings file is not an error: it reads as the defaults, and the launch
  // gets no arguments and major 0.
  auto none = ReadPackJavaSettings(pack);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, PackJavaSettings{});
  auto noneLaunch = PackJavaLaunchSettings(pack);
  ASSERT_TRUE(noneLaunch);
  EXPECT_TRUE(noneLaunch->args.empty());
  EXPECT_EQ(noneLaunch->major, 0);

  // Saving trims both texts at the ends but keeps the typed quotes. They come off when the launch
  // splits the text, which is how "-Dkx.note=a b" reaches it as one word.
  auto saved = WritePackJavaSettings(pack, {"  -Xmx3G \"-Dkx.note=a b\"\n", " 21 "});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, (PackJavaSettings{"-Xmx3G \"-Dkx.note=a b\"", "21"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(pack + "/_kxcache/java.json"));
  EXPECT_EQ(*ReadPackJavaSettings(pack), *saved);
  auto launch = PackJavaLaunchSettings(pack);
  ASSERT_TRUE(launch) << launch.error().message();
  EXPECT_EQ(launch->args, (Words{"-Xmx3G", "-Dkx.note=a b"}));
  EXPECT_EQ(launch->major, 21);

  // A refused save leaves the saved settings as they were.
  const std::string before = Slurp(pack + "/_kxcache/java.json");
  // The first call fails on the runtime though its arguments are valid, the second on the
  // arguments. Either is enough to refuse the pair, so no half of it reaches the file.
  EXPECT_FALSE(WritePackJavaSettings(pack, {"-Xmx1G", "12"}));
  EXPECT_FALSE(WritePackJavaSettings(pack, {"-jar x.jar", ""}));
  EXPECT_EQ(Slurp(pack + "/_kxcache/java.json"), before);

  // A file edited by hand is held to the same rules when the game starts.
  tmp.Write("pack/_kxcache/java.json", R"({"args":"-Dok=1 Main","runtime":""})");
  auto bad = PackJavaLaunchSettings(pack);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("«Main» не параметр JVM"), std::string::npos) << bad.error().message();
  tmp.Write("pack/_kxcache/java.json", R"({"args":"","runtime":"13"})");
  EXPECT_FALSE(PackJavaLaunchSettings(pack));
  tmp.Write("pack/_kxcache/java.json", "{not json");
  // Unlike a missing file, one that does not decode is an error and is not replaced by the
  // defaults.
  auto broken = PackJavaLaunchSettings(pack);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("java.json"), std::string::npos) << broken.error().message();
}

}  // namespace
}  // namespace kx::mine::modload
