/*
 * Tests the settings store against real files in temporary folders. A typical test puts a
 * launcher.json in place, runs Init on a Store, and compares both the loaded record and the bytes
 * left on disk. Table tests give each case a folder and Store of its own, so one case's file or
 * backup cannot affect the next. A shared fake clock makes the names of backups predictable. The
 * last parts cover the process-wide store's game root, concurrent updates, and the filling of
 * defaults without files.
 */
#include "backend/addons/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::config {
namespace {

namespace fs = std::filesystem;
using kx::testing::FakeClock;
using kx::testing::Slurp;
using kx::testing::TempDir;

// The ".bak-file-" name a file moved aside at t gets.
std::string bakName(const std::string& path, WallTime t) {
  // The name uses local time and whole seconds, so two files moved aside within one second get the
  // same name; TakenBackupNameGetsANumber covers that case.
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The format gives eight digits, a dash and six digits: 15 characters and the terminator, well
  // within 32.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return path + ".bak-file-" + buf;
}

// GoogleTest builds a new fixture for each test, so folders, clock and store are not shared
// between tests. The store is constructed but not initialised; a test calls Init itself, after
// preparing the files it should find.
class ConfigStore : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeClock clock;
  const std::string dataDir = tmp / "data";
  const std::string mcDir = tmp / "home/.kestrova";
  const std::string exeDir = tmp / "bin";
  const std::string file = dataDir + "/launcher.json";
  // Has to stay below tmp, clock and the paths: members are initialised in declaration order, and
  // options() reads them all while this one is being built.
  Store store{options()};

  // Stores built from these options share the fixture's clock by pointer, so bakName(…,
  // clock.Now()) in a test and the store's own naming work from the same time.
  StoreOptions options() const { return StoreOptions{dataDir, mcDir, exeDir, &clock}; }

  // The defaults file as a JSON object, for tests to edit.
  nlohmann::json defaultsJSON() const {
    // The result names the fixture's dataDir as launcher_directory. A case that runs in another
    // folder has to overwrite that key, or the store sees a mismatch and rewrites the file.
    return nlohmann::json::parse(EncodeConfig(DefaultLauncherConfig(mcDir, dataDir)));
  }
  // A failed ASSERT here returns from this helper alone; the failure is recorded, but the calling
  // test runs on.
  void writeFile(const std::string& content) const {
    fs::create_directories(dataDir);
    ASSERT_TRUE(WriteFile(file, content));
  }
  void writeJSON(const nlohmann::json& j) const { writeFile(j.dump()); }
};

// The file is compared byte for byte, so key order, two-space indentation, whole numbers without a
// fraction, explicit nulls and the absence of a final newline are all part of what is checked.
// Adding or moving a setting means changing this text too.
TEST_F(ConfigStore, FirstStartWritesEveryKeyInFieldOrder) {
  ASSERT_TRUE(store.Init());
  EXPECT_TRUE(store.WasCreated());
  EXPECT_EQ(store.Path().value(), file);
  EXPECT_EQ(store.BaseDir().value(), dataDir);

  // The two folder paths are spliced in unescaped, which holds as long as the temporary path has
  // no quote or backslash.
  const std::string want = R"({
  "auto_update": true,
  "minecraft_directory": ")" + mcDir + R"(",
  "download_threads": 15,
  "language": "ru_RU",
  "launcher_directory": ")" + dataDir + R"(",
  "launcher_version": "0.0.1",
  "modpack_get": "friends",
  "can_connect": "friends",
  "sandbox": "unverified",
  "sandbox_mode": "medium",
  "notifications": true,
  "notification_sound": true,
  "messenger_notifications": true,
  "messenger_sound": true,
  "call_sound": true,
  "chat_window_on_top": true,
  "calls_allow_host": true,
  "messenger_store_messages": true,
  "mute_while_in_game": false,
  "lock_mouse_in_game": true,
  "messenger_cache_total_mb": null,
  "messenger_cache_media_mb": null,
  "messenger_cache_ttl_days": null,
  "messenger_cache_max_chats": null,
  "minecraft_default_settings": {
    "memory": 2048,
    "language": "ru_ru",
    "mouse_sensitivity": 1,
    "fov": 0,
    "gui_scale": 3,
    "auto_jump": false,
    "max_fps": 120,
    "sound": {
      "master": 1,
      "music": 1,
      "record": 1,
      "weather": 1,
      "block": 1,
      "hostile": 1,
      "neutral": 1,
      "player": 1,
      "ambient": 1,
      "voice": 1
    }
  },
  "secure_runtime_ancestor_rx_fallback": false,
  "secure_runtime_ancestor_grant_volume_root": false
})";
  EXPECT_EQ(Slurp(file), want);

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also carries the file type; the mask keeps the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Config c = store.Get();
  EXPECT_EQ(c.MinecraftDirectory, mcDir);
  EXPECT_EQ(c.LauncherDirectory, dataDir);
  // The null written for this key corresponds to an empty optional in the record.
  EXPECT_FALSE(c.MessengerCacheTotalMB.has_value());

  // A second start reads what the first wrote and writes nothing.
  Store again(options());
  ASSERT_TRUE(again.Init());
  EXPECT_FALSE(again.WasCreated());
  EXPECT_EQ(Slurp(file), want);
}

TEST_F(ConfigStore, OlderFileBesideTheExecutableIsCopiedOnce) {
  nlohmann::json legacy = defaultsJSON();
  legacy["language"] = "en-US";
  const std::string legacyText = legacy.dump();
  fs::create_directories(exeDir);
  ASSERT_TRUE(WriteFile(exeDir + "/launcher.json", legacyText));

  ASSERT_TRUE(store.Init());
  // Copying the older file does not count as creating one: WasCreated is about a file made from
  // defaults.
  EXPECT_FALSE(store.WasCreated());
  EXPECT_EQ(store.Get().Language, "en-US");
  EXPECT_EQ(Slurp(exeDir + "/launcher.json"), legacyText) << "the older file stays as it was";

  // Once the data folder has its own file, the older one is not read again.
  legacy["language"] = "de-DE";
  // The older file now differs from the copy, so a store that read it again would report de-DE.
  // Getting en-US shows that the data folder's file wins.
  ASSERT_TRUE(WriteFile(exeDir + "/launcher.json", legacy.dump()));
  Store again(options());
  ASSERT_TRUE(again.Init());
  EXPECT_EQ(again.Get().Language, "en-US");
}

// Content that cannot be read as a JSON object is moved aside unchanged, and Init still succeeds
// with a new default file. Text that parses but has a value of the wrong type is treated
// differently; see UnconvertibleValueFailsTheLoadAndLeavesTheFile.
TEST_F(ConfigStore, BrokenFileIsMovedAsideAndReplacedByDefaults) {
  // An unfinished object, an empty file, valid JSON that is not an object, a cut-off literal and a
  // trailing comma. The third shows that parsing alone is not enough.
  const std::string broken[] = {"{", "", "[1, 2]", "nul", "{\"language\": \"en\",}"};
  for (const auto& content : broken) {
    // A folder per case matters because the clock gives them the same time: in a shared folder the
    // second backup would find its name taken and get a number.
    TempDir dir;
    StoreOptions o{dir / "data", mcDir, exeDir, &clock};
    const std::string path = o.dataDir + "/launcher.json";
    fs::create_directories(o.dataDir);
    ASSERT_TRUE(WriteFile(path, content));
    Store s(o);
    ASSERT_TRUE(s.Init()) << content;
    EXPECT_TRUE(s.WasCreated()) << content;
    EXPECT_EQ(Slurp(bakName(path, clock.Now())), content) << content;
    EXPECT_EQ(Slurp(path), EncodeConfig(DefaultLauncherConfig(mcDir, o.dataDir))) << content;
  }
}

// An existing backup is never overwritten here: the broken "{" goes to the same name with "-1"
// added, and the earlier backup keeps its text.
TEST_F(ConfigStore, TakenBackupNameGetsANumber) {
  writeFile("{");
  const std::string first = bakName(file, clock.Now());
  ASSERT_TRUE(WriteFile(first, "older backup"));
  ASSERT_TRUE(store.Init());
  EXPECT_EQ(Slurp(first), "older backup");
  EXPECT_EQ(Slurp(first + "-1"), "{");
  EXPECT_TRUE(store.WasCreated());
}

// A folder at the file's path makes Init fail, rather than being moved aside like broken content.
// The test looks at the failure twice: in a store that has never loaded anything and in one that
// has.
TEST_F(ConfigStore, FolderAtTheFilePathFailsAndKeepsTheLoadedRecord) {
  ASSERT_TRUE(store.Update([](Config&) { return Ok(); }).error().same(ErrNotInitialized()));
  ASSERT_TRUE(store.Init());
  ASSERT_TRUE(store.Update([](Config& c) {
    c.Language = "en-GB";
    return Ok();
  }));

  // Swapping the file for a folder of the same name makes the read itself fail, whatever user runs
  // the test; removing permissions would not stop root.
  fs::remove(file);
  fs::create_directories(file);
  // With nothing loaded before, the failure leaves this store uninitialised: Path and Save report
  // that, while Get still answers with a blank record.
  Store fresh(options());
  auto st = fresh.Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + file + ": is a directory");
  EXPECT_TRUE(Is(fresh.Path().error(), ErrNotInitialized()));
  EXPECT_EQ(fresh.Path().error().message(), "config not initialized (call config.Init first)");
  EXPECT_TRUE(Is(fresh.Save().error(), ErrNotInitialized()));
  EXPECT_TRUE(fresh.Get().Language.empty());

  // This store had loaded its file earlier, so the failed second Init changes neither its record
  // nor its path.
  ASSERT_FALSE(store.Init());
  EXPECT_EQ(store.Get().Language, "en-GB");
  EXPECT_EQ(store.Path().value(), file);
}

// The backup rule for files applies to the folder's path as well: the plain file becomes
// "data.bak-file-…" beside it, and the folder is then created in its place.
TEST_F(ConfigStore, RegularFileWhereTheDataFolderMustBeIsMovedAside) {
  fs::create_directories(tmp.path());
  ASSERT_TRUE(WriteFile(dataDir, "not a folder"));
  ASSERT_TRUE(store.Init());
  EXPECT_EQ(Slurp(bakName(dataDir, clock.Now())), "not a folder");
  EXPECT_TRUE(fs::is_directory(dataDir));
  EXPECT_TRUE(fs::is_regular_file(file));
}

// Each case changes a valid default file and checks the record after loading. Values that can be
// read but make no sense are corrected without failing Init, either to the nearest limit or to the
// default.
TEST_F(ConfigStore, LoadNormalisesValues) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    std::function<void(const Config&)> check;
  };
  // Both thread cases show the two kinds of correction: 0 counts as unset and becomes the default
  // 15, while 250 is cut to the upper limit of 100.
  const Case cases[] = {
      {"no threads", [](auto& j) { j["download_threads"] = 0; },
       [](const Config& c) { EXPECT_EQ(c.DownloadThreads, 15u); }},
      {"too many threads", [](auto& j) { j["download_threads"] = 250; },
       [](const Config& c) { EXPECT_EQ(c.DownloadThreads, 100u); }},
      {"language with blanks and no game language",
       [](auto& j) {
         // The blanks around the language are trimmed first; the empty game language is then
         // derived from the result, so "en-US" gives "en_us".
         j["language"] = "  en-US \t";
         j["minecraft_default_settings"]["language"] = "";
       },
       [](const Config& c) {
         EXPECT_EQ(c.Language, "en-US");
         EXPECT_EQ(c.MinecraftDefaultSettings.Language, "en_us");
       }},
      {"blank language", [](auto& j) { j["language"] = " "; },
       [](const Config& c) { EXPECT_EQ(c.Language, "ru_RU"); }},
      {"choices in capitals or unknown",
       [](auto& j) {
         // Choices are trimmed and lower-cased before they are compared, so " Invite " is accepted
         // as "invite". An unknown or empty one falls back to its default.
         j["modpack_get"] = "ALL";
         j["can_connect"] = " Invite ";
         j["sandbox"] = "sometimes";
         j["sandbox_mode"] = "";
       },
       [](const Config& c) {
         EXPECT_EQ(c.ModpackGet, "all");
         EXPECT_EQ(c.CanConnect, "invite");
         EXPECT_EQ(c.Sandbox, "unverified");
         EXPECT_EQ(c.SandboxMode, "medium");
       }},
      {"unknown modpack_get", [](auto& j) { j["modpack_get"] = "everyone"; },
       [](const Config& c) { EXPECT_EQ(c.ModpackGet, "friends"); }},
      {"host and store switches are always on",
       [](auto& j) {
         // The first two are forced back on whatever the file says. The third is an ordinary
         // switch and shows that the rule does not reach further.
         j["calls_allow_host"] = false;
         j["messenger_store_messages"] = false;
         j["notifications"] = false;
       },
       [](const Config& c) {
         EXPECT_EQ(c.CallsAllowHost, true);
         EXPECT_EQ(c.MessengerStoreMessages, true);
         EXPECT_EQ(c.Notifications, false) << "other switches keep the user's choice";
       }},
      {"game options out of range",
       [](auto& j) {
         // Zero or negative memory, scale, frame limit and sensitivity return to their defaults.
         // The fov is limited instead: 3 becomes 1, not the default 0. Volumes are held between 0
         // and 1, so 1.7 gives 1, -0.5 gives 0 and 0.25 stays, and the missing one is filled with
         // 1.
         auto& m = j["minecraft_default_settings"];
         m["memory"] = 0;
         m["fov"] = 3;
         m["gui_scale"] = -2;
         m["max_fps"] = 0;
         m["mouse_sensitivity"] = 0;
         m["sound"].erase("music");
         m["sound"]["master"] = 1.7;
         m["sound"]["voice"] = -0.5;
         m["sound"]["record"] = 0.25;
       },
       [](const Config& c) {
         const auto& m = c.MinecraftDefaultSettings;
         EXPECT_EQ(m.Memory, 2048);
         EXPECT_EQ(m.FOV, 1.0);
         EXPECT_EQ(m.GUIScale, 3);
         EXPECT_EQ(m.MaxFPS, 120);
         EXPECT_EQ(m.MouseSensitivity, 1.0);
         EXPECT_EQ(m.Sound.Music, 1.0);
         EXPECT_EQ(m.Sound.Master, 1.0);
         EXPECT_EQ(m.Sound.Voice, 0.0);
         EXPECT_EQ(m.Sound.Record, 0.25);
       }},
      {"no game options at all", [](auto& j) { j.erase("minecraft_default_settings"); },
       [](const Config& c) { EXPECT_EQ(c.MinecraftDefaultSettings, DefaultMinecraftSettings("ru_RU")); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    StoreOptions o{dir / "data", mcDir, exeDir, &clock};
    nlohmann::json j = defaultsJSON();
    j["launcher_directory"] = o.dataDir;
    c.edit(j);
    fs::create_directories(o.dataDir);
    ASSERT_TRUE(WriteFile(o.dataDir + "/launcher.json", j.dump()));
    Store s(o);
    ASSERT_TRUE(s.Init()) << c.what;
    // The checks run inside lambdas in the table, where a failure would show just the lambda's
    // line; the trace adds the name of the case.
    SCOPED_TRACE(c.what);
    c.check(s.Get());
  }
}

TEST_F(ConfigStore, ValuesOfNeighbouringTypesAreConverted) {
  nlohmann::json j = defaultsJSON();
  // The lower-case key is removed first, so the value 20 can come from nowhere but the capitalised
  // one. This proves that keys match without regard to case; the nested "FOV" below does the same
  // one level down.
  j.erase("download_threads");
  j["DOWNLOAD_THREADS"] = "20";
  j["auto_update"] = "false";
  j["mute_while_in_game"] = 1;
  // Scalars turn into text as well: 5 becomes "5", and true on the next line becomes "1", not
  // "true".
  j["language"] = 5;
  j["launcher_version"] = true;
  j["messenger_cache_total_mb"] = "64";
  // A fraction is cut off, not rounded: 7.9 gives 7.
  j["messenger_cache_ttl_days"] = 7.9;
  j["minecraft_default_settings"]["memory"] = "4096";
  j["minecraft_default_settings"].erase("fov");
  j["minecraft_default_settings"]["FOV"] = "0.5";
  j["minecraft_default_settings"]["auto_jump"] = "t";
  // An unknown key, even one holding an object, must not make the load fail.
  j["unknown_key"] = {{"nested", true}};
  writeJSON(j);

  ASSERT_TRUE(store.Init());
  Config c = store.Get();
  EXPECT_EQ(c.DownloadThreads, 20u);
  EXPECT_EQ(c.AutoUpdate, false);
  EXPECT_EQ(c.MuteWhileInGame, true);
  EXPECT_EQ(c.Language, "5");
  EXPECT_EQ(c.LauncherVersion, "1");
  EXPECT_EQ(c.MessengerCacheTotalMB, 64);
  EXPECT_EQ(c.MessengerCacheTTLDays, 7);
  EXPECT_EQ(c.MinecraftDefaultSettings.Memory, 4096);
  EXPECT_EQ(c.MinecraftDefaultSettings.FOV, 0.5);
  EXPECT_EQ(c.MinecraftDefaultSettings.AutoJump, true);
}

// Here the file is valid JSON, but one value cannot become its field's type. Init fails, names the
// key in the error and leaves the file alone, so a user's hand-edited settings are not replaced by
// defaults over one bad value.
TEST_F(ConfigStore, UnconvertibleValueFailsTheLoadAndLeavesTheFile) {
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* mentions;
  };
  // The -1 case is a number like the field, yet fails because the field is unsigned; it has its
  // own overflow message.
  const Case cases[] = {
      {"download_threads", "many", "'download_threads' as uint"},
      {"download_threads", -1, "'download_threads', -1 overflows uint"},
      {"auto_update", "maybe", "'auto_update' as bool"},
      {"language", nlohmann::json::object(), "'language' expected type 'string'"},
      {"minecraft_default_settings", "big", "'minecraft_default_settings' expected a map"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    StoreOptions o{dir / "data", mcDir, exeDir, &clock};
    nlohmann::json j = defaultsJSON();
    j[c.key] = c.value;
    const std::string text = j.dump();
    fs::create_directories(o.dataDir);
    ASSERT_TRUE(WriteFile(o.dataDir + "/launcher.json", text));
    Store s(o);
    auto st = s.Init();
    ASSERT_FALSE(st) << c.key;
    EXPECT_TRUE(st.error().message().starts_with("unmarshal config: ")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.mentions), std::string::npos) << st.error().message();
    EXPECT_EQ(Slurp(o.dataDir + "/launcher.json"), text) << "a file of the wrong type is not repaired";
    // One entry in the folder means that neither a backup nor a temporary file was left beside the
    // settings.
    EXPECT_EQ(std::distance(fs::directory_iterator(o.dataDir), fs::directory_iterator{}), 1);
    EXPECT_FALSE(s.Path());
  }
}

TEST_F(ConfigStore, MissingPersistedKeysRewriteTheFileOthersDoNot) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    bool rewritten;
  };
  // Only some gaps cause a rewrite: a missing or null lock_mouse_in_game, missing game settings,
  // or a launcher_directory other than the folder in use. The other missing keys are filled in
  // memory and the file keeps its bytes.
  const Case cases[] = {
      {"complete", [](auto&) {}, false},
      {"without lock_mouse_in_game", [](auto& j) { j.erase("lock_mouse_in_game"); }, true},
      {"lock_mouse_in_game null", [](auto& j) { j["lock_mouse_in_game"] = nullptr; }, true},
      {"without minecraft_default_settings", [](auto& j) { j.erase("minecraft_default_settings"); }, true},
      {"without notifications", [](auto& j) { j.erase("notifications"); }, false},
      {"without sound switches and cache keys",
       [](auto& j) {
         j.erase("notification_sound");
         j.erase("messenger_cache_total_mb");
         j.erase("messenger_cache_max_chats");
       },
       false},
      {"another launcher_directory", [](auto& j) { j["launcher_directory"] = "/somewhere/else"; }, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    StoreOptions o{dir / "data", mcDir, exeDir, &clock};
    nlohmann::json j = defaultsJSON();
    // Without this the folder named in the file would differ from the case's own, and the cases
    // expected to stay untouched would be rewritten.
    j["launcher_directory"] = o.dataDir;
    c.edit(j);
    const std::string text = j.dump();  // compact: any rewrite changes the bytes
    const std::string path = o.dataDir + "/launcher.json";
    fs::create_directories(o.dataDir);
    ASSERT_TRUE(WriteFile(path, text));
    Store s(o);
    ASSERT_TRUE(s.Init()) << c.what;
    EXPECT_FALSE(s.WasCreated()) << c.what;
    if (c.rewritten) {
      // After a rewrite the file equals the encoding of the loaded record, so "/somewhere/else"
      // has been replaced on disk as well as in memory.
      EXPECT_EQ(Slurp(path), EncodeConfig(s.Get())) << c.what;
      EXPECT_EQ(s.Get().LauncherDirectory, o.dataDir) << c.what;
    } else {
      EXPECT_EQ(Slurp(path), text) << c.what;
    }
    // Holds for the cases without a rewrite too: a missing notifications key still reads as
    // enabled.
    EXPECT_TRUE(s.NotificationsEnabled()) << c.what;
    EXPECT_EQ(s.Get().LockMouseInGame, true) << c.what;
  }
}

TEST_F(ConfigStore, UpdateAppliesNormalisesAndWrites) {
  EXPECT_EQ(store.Save().error().message(), "config not initialized (call config.Init first)");
  ASSERT_TRUE(store.Init());
  EXPECT_EQ(store.Update(nullptr).error().message(), "fn is nil");

  ASSERT_TRUE(store.Update([](Config& c) {
    c.DownloadThreads = 0;
    c.Language = " de-DE ";
    c.Sandbox = "NEVER";
    c.MessengerCacheMaxChats = 12;
    return Ok();
  }));
  // Decoding the file separately shows that the normalised values were written, not just kept in
  // memory: 0 threads arrives as 15 and "NEVER" as "never".
  Config onDisk;
  ASSERT_TRUE(json::Unmarshal(Slurp(file), onDisk));
  EXPECT_EQ(onDisk.DownloadThreads, 15u);
  EXPECT_EQ(onDisk.Language, "de-DE");
  EXPECT_EQ(onDisk.Sandbox, "never");
  EXPECT_EQ(onDisk.MessengerCacheMaxChats, 12);
  EXPECT_EQ(store.Get().Language, "de-DE");

  // A failing change comes back as it was given and writes nothing; the
  // record keeps what the change did.
  const std::string before = Slurp(file);
  const Error refused("refused by test");
  auto st = store.Update([&](Config& c) -> Status {
    c.Language = "fr-FR";
    return Fail(refused);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(refused));
  EXPECT_EQ(Slurp(file), before);
  EXPECT_EQ(store.Get().Language, "fr-FR");

  // There is no rollback after a refused change, so the "fr-FR" left in the record reaches the
  // file with the next successful write.
  ASSERT_TRUE(store.Save());
  ASSERT_TRUE(json::Unmarshal(Slurp(file), onDisk));
  EXPECT_EQ(onDisk.Language, "fr-FR");
}

// The store writes a ".tmp" file and renames it over the settings, so a failure at either step
// must leave the settings intact and no temporary behind. The two halves of the test block one
// step each.
TEST_F(ConfigStore, FailedWritesKeepTheFileAndLeaveNoTemporary) {
  ASSERT_TRUE(store.Init());
  const std::string before = Slurp(file);

  // The temporary file cannot be created.
  fs::create_directories(file + ".tmp");
  auto st = store.Update([](Config& c) {
    c.Language = "en-GB";
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write config: open " + file + ".tmp: is a directory");
  EXPECT_EQ(Slurp(file), before);
  EXPECT_EQ(store.Get().Language, "en-GB") << "the change stays in memory";
  // Cleared so that the next Save can create its temporary and get as far as the rename.
  fs::remove(file + ".tmp");

  // The rename over the file fails.
  fs::remove(file);
  // A regular file cannot be renamed over a directory, so the temporary is written and the last
  // step fails.
  fs::create_directories(file + "/occupied");
  st = store.Save();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write config: rename ")) << st.error().message();
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST(ConfigGameRoot, TrimmedSettingOrTheOneErrorText) {
  // Cfg and Global belong to the whole process, so the setting is put back at the end for tests
  // that run later in it.
  const std::string saved = Cfg().MinecraftDirectory;
  struct Case {
    std::string setting;
    std::string want;  // "" : the error
  };
  // Blanks around a path are trimmed. A setting made of blanks alone trims to nothing and gives
  // the same error as an empty one.
  const Case cases[] = {{" /games/root\t", "/games/root"}, {"/plain", "/plain"}, {" \t\n", ""}, {"", ""}};
  for (const auto& c : cases) {
    Global().Modify([&](Config& cfg) { cfg.MinecraftDirectory = c.setting; });
    auto root = GameRoot();
    if (c.want.empty()) {
      ASSERT_FALSE(root) << c.setting;
      EXPECT_EQ(root.error().message(), "config.Cfg.MinecraftDirectory is empty (call config.Init first)");
    } else {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(*root, c.want);
    }
  }
  Global().Modify([&](Config& cfg) { cfg.MinecraftDirectory = saved; });
}

// Update has to read, change and write as one step. If two threads could start from the same
// count, one increment would vanish and the total would end below 6 × 25 = 150.
TEST_F(ConfigStore, ConcurrentUpdatesAreNotLost) {
  ASSERT_TRUE(store.Init());
  ASSERT_TRUE(store.Update([](Config& c) {
    // The default for this setting is null, and the threads dereference the optional, so it needs
    // a value first.
    c.MessengerCacheMaxChats = 0;
    return Ok();
  }));
  constexpr int kThreads = 6, kEach = 25;
  {
    // The inner scope ends by destroying the jthreads, which joins them; the totals below are read
    // after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(store.Update([](Config& c) {
            c.MessengerCacheMaxChats = *c.MessengerCacheMaxChats + 1;
            return Ok();
          }));
          (void)store.Get();
        }
      });
    }
  }
  EXPECT_EQ(store.Get().MessengerCacheMaxChats, kThreads * kEach);
  // The file is checked apart from the record: were writes to finish in a different order from the
  // changes, an older count could be left on disk while memory held 150.
  Config onDisk;
  ASSERT_TRUE(json::Unmarshal(Slurp(file), onDisk));
  EXPECT_EQ(onDisk.MessengerCacheMaxChats, kThreads * kEach);
}

TEST(ConfigDefaults, ApplyDefaultsFillsWhatIsMissing) {
  // The folder is given with a trailing slash and comes back without it.
  const Config defaults = DefaultLauncherConfig("/home/u/.kestrova/", "/home/u/.local/share/kestrova-launcher");
  EXPECT_EQ(defaults.MinecraftDirectory, "/home/u/.kestrova");

  Config empty;
  // The returned value tells whether anything was changed. A default-constructed Config has zeros
  // and empty texts, which count as missing, so the call reports true.
  EXPECT_TRUE(empty.ApplyDefaults(defaults).value());
  EXPECT_EQ(empty.MinecraftDirectory, "/home/u/.kestrova");
  EXPECT_EQ(empty.DownloadThreads, 15u);
  EXPECT_EQ(empty.LauncherVersion, "0.0.1");
  EXPECT_EQ(empty.ModpackGet, "friends");
  EXPECT_EQ(empty.SandboxMode, "medium");
  EXPECT_EQ(empty.AutoUpdate, true);
  EXPECT_EQ(empty.MinecraftDefaultSettings.Memory, 2048);

  // Nothing left to fill: no change reported.
  EXPECT_FALSE(empty.ApplyDefaults(defaults).value());

  Config odd = empty;
  // A known choice in the wrong case is kept and lower-cased, not replaced by the default, and
  // that correction alone counts as a change.
  odd.ModpackGet = "Nothing";
  EXPECT_TRUE(odd.ApplyDefaults(defaults).value());
  EXPECT_EQ(odd.ModpackGet, "nothing");

  // Game language codes are lower case with an underscore, so "pt-BR" becomes "pt_br". When both
  // arguments are blank the result is "ru_ru"; otherwise a usable first argument wins over the
  // fallback, as in the last line.
  EXPECT_EQ(DefaultMinecraftSettings("pt-BR").Language, "pt_br");
  EXPECT_EQ(NormalizeMinecraftLanguage(" ", " "), "ru_ru");
  EXPECT_EQ(NormalizeMinecraftLanguage("EN-gb", "ru_RU"), "en_gb");
}

}  // namespace
}  // namespace kx::config
