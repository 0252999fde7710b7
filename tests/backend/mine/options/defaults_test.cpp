/*
 * Checks how a game folder's options.txt is seeded and later corrected. EnsureDefaultOptions
 * writes the full set of 17 managed lines, but only where no file exists yet, while
 * EnsureRawMouseInputEnabled edits a file that is there or creates one with its single line. Each
 * test works in its own temporary folder and reads the file back; files are given an old
 * modification time first, so that an unwanted rewrite shows. The last tests make the write or the
 * rename fail and expect the old content to stand, with no .tmp file left behind.
 */
#include "backend/mine/options/defaults.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "core/strings.h"
#include "support/fs_faults.h"
#include "support/tempdir.h"

namespace kx::mine::options {
namespace {

using config::MinecraftDefaultSettings;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Drops the empty piece after the final line end, so the size is the number of lines: "a\nb\n"
// splits into three pieces and gives two. Only one piece goes, so an extra blank line at the end
// would still be counted.
std::vector<std::string> lines(const std::string& text) {
  auto v = strings::Split(text, "\n");
  if (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The text is read
// before the temporary folder goes away with this scope.
std::string seeded(const MinecraftDefaultSettings& s, std::string_view launcherLanguage) {
  TempDir dir;
  auto st = EnsureDefaultOptions(dir.path(), s, launcherLanguage);
  EXPECT_TRUE(st) << st.error().message();
  return Slurp(dir / "options.txt");
}

// When stat fails the check is recorded and the zeroed time is returned.
struct timespec mtimeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Sets a file's modification time far back, so a rewrite shows.
void ageFile(const std::string& path) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value. A failed ASSERT here ends only this helper, not the test that called it.
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The whole text is compared, so the order of the lines and the final line end are fixed too. No
// game language is set, so the launcher's ru_RU is used, in lower case.
TEST(EnsureDefaultOptions, WritesTheManagedKeysForEmptySettings) {
  EXPECT_EQ(seeded({}, "ru_RU"),
            "autoJump:false\n"
            "mouseSensitivity:0.5\n"
            "fov:0\n"
            "guiScale:3\n"
            "maxFps:120\n"
            "lang:ru_ru\n"
            "rawMouseInput:true\n"
            "soundCategory_master:1\n"
            "soundCategory_music:1\n"
            "soundCategory_record:1\n"
            "soundCategory_weather:1\n"
            "soundCategory_block:1\n"
            "soundCategory_hostile:1\n"
            "soundCategory_neutral:1\n"
            "soundCategory_player:1\n"
            "soundCategory_ambient:1\n"
            "soundCategory_voice:1\n");
}

// Sensitivity is halved when written: 0.7 gives 0.35, and 1.5, 0 and -1 are all taken as 1 and
// give 0.5. The field of view is held to -1..1 and sounds to 0..1, with an absent sound written as
// 1. A GUI scale of 0 falls back to 3 and a negative frame rate to 120. The language is trimmed,
// lower-cased and gets "_" for "-"; the game's own wins over the launcher's, and ru_ru stands in
// when both are blank.
TEST(EnsureDefaultOptions, NormalisesAndFormatsEachValue) {
  struct Case {
    const char* what;
    // Changes one field of default settings, so that each case shows the effect of a single value.
    std::function<void(MinecraftDefaultSettings&)> set;
    std::string launcherLanguage;
    std::string wantLine;
  };
  // Numbers come out in a short form, not with fixed decimals: 1e-4 halved is 5e-05, and nine
  // digits stay nine digits.
  const Case cases[] = {
      {"sensitivity 0.7", [](auto& s) { s.MouseSensitivity = 0.7; }, "ru_RU", "mouseSensitivity:0.35"},
      {"sensitivity 1.5", [](auto& s) { s.MouseSensitivity = 1.5; }, "ru_RU", "mouseSensitivity:0.5"},
      {"sensitivity 0", [](auto& s) { s.MouseSensitivity = 0; }, "ru_RU", "mouseSensitivity:0.5"},
      {"sensitivity -1", [](auto& s) { s.MouseSensitivity = -1; }, "ru_RU", "mouseSensitivity:0.5"},
      {"sensitivity 1e-4", [](auto& s) { s.MouseSensitivity = 1e-4; }, "ru_RU", "mouseSensitivity:5e-05"},
      {"fov 2", [](auto& s) { s.FOV = 2; }, "ru_RU", "fov:1"},
      {"fov -3", [](auto& s) { s.FOV = -3; }, "ru_RU", "fov:-1"},
      {"fov -0.25", [](auto& s) { s.FOV = -0.25; }, "ru_RU", "fov:-0.25"},
      {"sound 1.2", [](auto& s) { s.Sound.Master = 1.2; }, "ru_RU", "soundCategory_master:1"},
      {"sound -0.1", [](auto& s) { s.Sound.Music = -0.1; }, "ru_RU", "soundCategory_music:0"},
      {"sound absent", [](auto& s) { s.Sound.Voice.reset(); }, "ru_RU", "soundCategory_voice:1"},
      {"sound nine digits", [](auto& s) { s.Sound.Block = 0.123456789; }, "ru_RU", "soundCategory_block:0.123456789"},
      {"sound 5e-05", [](auto& s) { s.Sound.Ambient = 5e-05; }, "ru_RU", "soundCategory_ambient:5e-05"},
      {"gui scale 0", [](auto& s) { s.GUIScale = 0; }, "ru_RU", "guiScale:3"},
      {"gui scale 2", [](auto& s) { s.GUIScale = 2; }, "ru_RU", "guiScale:2"},
      {"frame rate -5", [](auto& s) { s.MaxFPS = -5; }, "ru_RU", "maxFps:120"},
      {"frame rate 260", [](auto& s) { s.MaxFPS = 260; }, "ru_RU", "maxFps:260"},
      {"auto jump", [](auto& s) { s.AutoJump = true; }, "ru_RU", "autoJump:true"},
      {"launcher language en-US", [](auto&) {}, "en-US", "lang:en_us"},
      {"both languages blank", [](auto& s) { s.Language = "  "; }, " ", "lang:ru_ru"},
      {"game language wins", [](auto& s) { s.Language = " de "; }, "en-US", "lang:de"},
      {"game language with hyphen", [](auto& s) { s.Language = "pt-BR"; }, "ru_RU", "lang:pt_br"},
  };
  for (const auto& c : cases) {
    MinecraftDefaultSettings s;
    c.set(s);
    auto got = lines(seeded(s, c.launcherLanguage));
    // Whatever the value, the file has the same 17 lines. A value that is out of range or absent
    // is replaced, and its line is not left out.
    EXPECT_EQ(got.size(), 17u) << c.what;
    auto key = std::string(strings::Cut(c.wantLine, ":").before);
    // The colon is part of the search, so a key cannot match a longer key that begins with the
    // same letters.
    auto line = std::find_if(got.begin(), got.end(), [&](const std::string& l) { return l.starts_with(key + ":"); });
    ASSERT_NE(line, got.end()) << c.what;
    EXPECT_EQ(*line, c.wantLine) << c.what;
  }
}

// Existence alone decides: an empty file and one with no valid line are both left as they are,
// byte for byte and with their old time.
TEST(EnsureDefaultOptions, LeavesAnExistingFileAlone) {
  for (std::string existing : {"", "fov:0.9\n", "garbage without a line end"}) {
    TempDir dir;
    auto path = dir.Write("options.txt", existing);
    ageFile(path);
    auto before = mtimeOf(path);
    ASSERT_TRUE(EnsureDefaultOptions(dir.path(), {}, "ru_RU"));
    EXPECT_EQ(Slurp(path), existing);
    EXPECT_EQ(mtimeOf(path).tv_sec, before.tv_sec);
  }
  // The raw-input step still turns an empty file into its one line.
  TempDir dir;
  dir.Write("options.txt", "");
  ASSERT_TRUE(EnsureRawMouseInputEnabled(dir.path()));
  EXPECT_EQ(Slurp(dir / "options.txt"), "rawMouseInput:true\n");
}

// A blank folder name is an error for seeding, but the raw-input step reports success for it.
TEST(EnsureDefaultOptions, BlankDirectoryAndMissingFolders) {
  auto blank = EnsureDefaultOptions(" \t", {}, "ru_RU");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty instanceRoot");
  EXPECT_TRUE(EnsureRawMouseInputEnabled("  "));

  TempDir dir;
  // Spaces around the path are trimmed and the missing parent folders are created.
  ASSERT_TRUE(EnsureDefaultOptions(" " + dir.path() + "/a/b ", {}, "ru_RU"));
  EXPECT_EQ(lines(Slurp(dir / "a/b/options.txt")).size(), 17u);
  ASSERT_TRUE(EnsureRawMouseInputEnabled(dir.path() + "/c/d"));
  EXPECT_EQ(Slurp(dir / "c/d/options.txt"), "rawMouseInput:true\n");
  // The modes are compared exactly: only the owner may write to the new folder or the new file.
  auto dirMode = std::filesystem::status(dir.path() + "/c/d").permissions();
  EXPECT_EQ(dirMode, std::filesystem::perms(0755));
  auto fileMode = std::filesystem::status(dir.path() + "/c/d/options.txt").permissions();
  EXPECT_EQ(fileMode, std::filesystem::perms(0644));
}

// A rewrite normalises line ends to "\n", drops empty lines and corrects each line whose trimmed
// key is rawMouseInput, repeated ones included. Other lines keep their inner and outer spaces. A
// line without a colon does not count as the setting, so a new line is appended after it. A file
// that already has the right text is not written at all, but a missing final line end is reason
// enough to write.
TEST(EnsureRawMouseInputEnabled, RewritesOnlyWhatNeedsIt) {
  struct Case {
    std::string before;
    std::string after;  // empty: the file must not be written
  };
  const Case cases[] = {
      {"a:1\r\nrawMouseInput:false\r\n\r\nb:2\r\n", "a:1\nrawMouseInput:true\nb:2\n"},
      {"  rawMouseInput :  false  ", "rawMouseInput:true\n"},
      {"rawMouseInput:true\n", ""},
      {"rawMouseInput:true", "rawMouseInput:true\n"},
      {"rawMouseInput:true\n\n", "rawMouseInput:true\n"},
      {"rawMouseInput:false\nx:1\nrawMouseInput:false\n", "rawMouseInput:true\nx:1\nrawMouseInput:true\n"},
      {"rawMouseInput\nx: 1 \n", "rawMouseInput\nx: 1 \nrawMouseInput:true\n"},
      {"  keep:  spaces \nlast", "  keep:  spaces \nlast\nrawMouseInput:true\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.Write("options.txt", c.before);
    ageFile(path);
    ASSERT_TRUE(EnsureRawMouseInputEnabled(dir.path())) << c.before;
    if (c.after.empty()) {
      EXPECT_EQ(Slurp(path), c.before);
      // The time set by ageFile has to be still there. Equal content alone would not show that the
      // file was left unwritten.
      EXPECT_EQ(mtimeOf(path).tv_sec, 1'000'000'000) << "rewritten: " << c.before;
    } else {
      EXPECT_EQ(Slurp(path), c.after) << c.before;
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

// On files as the game writes them, the one allowed change is a line added at the end when the
// setting is missing. Every other byte must survive.
TEST(EnsureRawMouseInputEnabled, KeepsRealGameFilesWhole) {
  for (auto name : {"options-1.12.2.txt", "options-1.21.txt"}) {
    std::string real = Slurp(kx::testing::FixturesDir() + "/real/options/" + name);
    ASSERT_FALSE(real.empty()) << name;
    TempDir dir;
    dir.Write("options.txt", real);
    ASSERT_TRUE(EnsureRawMouseInputEnabled(dir.path()));
    std::string want = real;
    // The line ends on both sides make this match a whole line, not a part of a longer one.
    if (!strings::Contains(real, "\nrawMouseInput:true\n")) want += "rawMouseInput:true\n";
    EXPECT_EQ(Slurp(dir / "options.txt"), want) << name;
  }
}

// Both carriers of lang are replaced, the one with spaces around its key as well. Keys the text
// lacks follow at the end in the order a seeded file has, autoJump before fov.
TEST(MergeOptions, ReplacesEveryCarrierAndAppendsInManagedOrder) {
  std::map<std::string, std::string> values = {{"lang", "en_us"}, {"fov", "0.5"}, {"autoJump", "false"}};
  EXPECT_EQ(detail::mergeOptions("lang:ru_ru\nother:1\n lang :x\n", values),
            "lang:en_us\nother:1\nlang:en_us\nautoJump:false\nfov:0.5\n");
  // With no text and no values the result is still one line end, not an empty string.
  EXPECT_EQ(detail::mergeOptions("", {}), "\n");
  EXPECT_EQ(detail::formatSound(std::nullopt), "1");
  EXPECT_EQ(detail::formatSound(0.25), "0.25");
}

// A failure part way through a write must never leave a short file: the
// old one stays whole, or none is there and the next launch seeds it.
TEST(OptionsFile, AFailedWriteLeavesNoShortFile) {
  // Lowers the process's file size limit for one scope. The limit counts for every file this
  // process writes, so the scope should hold only the call under test.
  struct FileSizeLimit {
    rlimit old{};
    void (*oldHandler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
      // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
      // an ordinary error, so it has to be set before the limit is lowered.
      oldHandler = std::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &old);
      // Only the soft limit changes. The hard limit stays, because a process without privileges
      // could not raise it again afterwards.
      rlimit lim{bytes, old.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, oldHandler);
    }
  };

  TempDir fresh;
  {
    // The first two seeded lines take 36 bytes and the third would bring them to 42, so a limit of
    // 40 stops the write inside the third line.
    FileSizeLimit limit(40);
    auto st = EnsureDefaultOptions(fresh.path(), {}, "ru_RU");
    ASSERT_FALSE(st);
    EXPECT_TRUE(strings::Contains(st.error().message(), "file too large")) << st.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(fresh / "options.txt"));
  EXPECT_FALSE(std::filesystem::exists(fresh / "options.txt.tmp"));
  // With the limit lifted the same call seeds the full file, which shows that the failed attempt
  // left nothing to be taken for an existing one.
  ASSERT_TRUE(EnsureDefaultOptions(fresh.path(), {}, "ru_RU"));
  EXPECT_EQ(lines(Slurp(fresh / "options.txt")).size(), 17u);

  TempDir old;
  // The long first line makes the corrected text far larger than 40 bytes. The file itself is
  // written before the limit is set.
  std::string before(200, 'x');
  before = "a:" + before + "\nrawMouseInput:false\n";
  old.Write("options.txt", before);
  {
    FileSizeLimit limit(40);
    ASSERT_FALSE(EnsureRawMouseInputEnabled(old.path()));
  }
  EXPECT_EQ(Slurp(old / "options.txt"), before);
  EXPECT_FALSE(std::filesystem::exists(old / "options.txt.tmp"));
}

// Here the new text can be written but cannot take the old file's place. The error has to name the
// rename, the old content has to stand and the temporary file has to be gone.
TEST(OptionsFile, AFailedRenameLeavesTheOldFileWhole) {
  TempDir dir;
  std::string before = "a:1\nrawMouseInput:false\nb:2\n";
  auto path = dir.Write("options.txt", before);
  if (!kx::testing::StageRenameRefusal(dir.path(), path)) GTEST_SKIP() << "needs root to stage a refused rename";
  // A failed ASSERT inside the lambda leaves only the lambda, and the checks below it still run.
  kx::testing::WithoutFileCapabilities([&] {
    auto st = EnsureRawMouseInputEnabled(dir.path());
    ASSERT_FALSE(st);
    EXPECT_TRUE(strings::Contains(st.error().message(), "rename")) << st.error().message();
  });
  EXPECT_EQ(Slurp(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace kx::mine::options
