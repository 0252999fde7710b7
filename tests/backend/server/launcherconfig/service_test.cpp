/*
 * Drives the settings service over a config store rooted in a temporary directory, playing the
 * page that reads the settings, edits them and sends the whole record back. Most tests take the
 * current record, change a few fields, pass it to UpdateSettings, then compare the answer with the
 * file on disk and with a second read. Between them they pin down which values are corrected,
 * which are refused and which never leave the server's control. The store must be initialised
 * before an update. The running version lives outside the service object, so the fixture resets it
 * around each test.
 */
#include "backend/server/launcherconfig/service.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/goformat.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::server::launcherconfig {
namespace {

using kx::testing::Slurp;
using kx::testing::TempDir;

class SettingsService : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetVersion is a free function whose effect outlasts a service object, so a version left by
    // another test in the same process would break the checks for "dev".
    ResetVersionForTest();
    ASSERT_TRUE(store.Init());
  }
  void TearDown() override { ResetVersionForTest(); }

  // What the page would send back after showing the current settings.
  SettingsDTO current() { return svc.GetSettings().value(); }
  // Parses the file afresh instead of asking the store, so a change held only in memory would show
  // up here. EXPECT is used because ASSERT cannot return from a function that yields a value.
  config::Config onDisk() {
    config::Config c;
    EXPECT_TRUE(json::Unmarshal(Slurp(store.Path().value()), c));
    return c;
  }

  // Declaration order matters: the store takes its paths from tmp and the service keeps a pointer
  // to the store, so destruction in reverse order lets go of the service first.
  TempDir tmp;
  config::Store store{config::StoreOptions{tmp / "data", tmp / "home/.kestrova", tmp / "bin", nullptr}};
  Service svc{&store};
};

TEST_F(SettingsService, PageRecordHasEveryKeyInOrder) {
  // Compares the complete text, so a renamed, added or reordered key fails, and so does a changed
  // default.
  EXPECT_EQ(json::Marshal(current()),
            R"({"autoUpdate":true,"downloadThreads":15,"maxDownloadThreads":100,"language":"ru_RU",)"
            R"("modpackGet":"friends","canConnect":"friends","sandbox":"unverified","sandboxMode":"medium",)"
            R"("notifications":true,"notificationSound":true,"messengerNotifications":true,"messengerSound":true,)"
            R"("callSound":true,"chatWindowOnTop":true,"callsAllowHost":true,"messengerStoreMessages":true,)"
            R"("muteWhileInGame":false,"lockMouseInGame":true,"maxMemoryMb":8192,"launcherVersion":"dev",)"
            R"("minecraftDefaultSettings":{"memory":2048,"language":"ru_ru","mouseSensitivity":1,"fov":0,)"
            R"("guiScale":3,"autoJump":false,"maxFps":120,"sound":{"master":1,"music":1,"record":1,"weather":1,)"
            R"("block":1,"hostile":1,"neutral":1,"player":1,"ambient":1,"voice":1}}})");
}

TEST_F(SettingsService, UpdateClampsAndNormalises) {
  struct Case {
    const char* what;
    std::function<void(SettingsDTO&)> edit;
    std::function<void(const SettingsDTO&, const config::Config&)> check;
  };
  // The cases share one store and run in order, each starting from the settings the previous one
  // left behind. A new case must not assume defaults in fields that it does not set itself.
  const Case cases[] = {
      {"no threads", [](auto& d) { d.DownloadThreads = 0; },
       [](const SettingsDTO& got, const config::Config& disk) {
         EXPECT_EQ(got.DownloadThreads, 15u);
         EXPECT_EQ(disk.DownloadThreads, 15u);
       }},
      {"most threads", [](auto& d) { d.DownloadThreads = 100; },
       [](const SettingsDTO& got, const config::Config& disk) {
         // The limit itself is accepted unchanged; 101 is an error rather than being lowered to
         // 100.
         EXPECT_EQ(got.DownloadThreads, 100u);
         EXPECT_EQ(disk.DownloadThreads, 100u);
       }},
      {"too much memory, too wide fov",
       [](auto& d) {
         d.MinecraftDefaultSettings.Memory = 16384;
         d.MinecraftDefaultSettings.FOV = -3;
       },
       [](const SettingsDTO& got, const config::Config& disk) {
         // 16384 comes down to 8192, the same figure the page is given as maxMemoryMb.
         EXPECT_EQ(got.MinecraftDefaultSettings.Memory, 8192);
         EXPECT_EQ(disk.MinecraftDefaultSettings.Memory, 8192);
         EXPECT_EQ(got.MinecraftDefaultSettings.FOV, -1.0);
       }},
      {"too little memory", [](auto& d) { d.MinecraftDefaultSettings.Memory = 256; },
       [](const SettingsDTO& got, const config::Config& disk) {
         EXPECT_EQ(got.MinecraftDefaultSettings.Memory, 512);
         EXPECT_EQ(disk.MinecraftDefaultSettings.Memory, 512);
       }},
      {"loud master", [](auto& d) { d.MinecraftDefaultSettings.Sound->Master = 1.7; },
       [](const SettingsDTO& got, const config::Config& disk) {
         // Sound can be absent in the page's record but is a plain member of the stored config,
         // hence the two ways of reaching it.
         EXPECT_EQ(got.MinecraftDefaultSettings.Sound->Master, 1.0);
         EXPECT_EQ(disk.MinecraftDefaultSettings.Sound.Master, 1.0);
       }},
      {"host and store switches off",
       [](auto& d) {
         d.CallsAllowHost = false;
         d.MessengerStoreMessages = false;
         d.MuteWhileInGame = true;
       },
       [](const SettingsDTO& got, const config::Config& disk) {
         // Both switches were sent as false yet read back true, while the mute switch sent along
         // with them is kept.
         EXPECT_TRUE(got.CallsAllowHost);
         EXPECT_TRUE(got.MessengerStoreMessages);
         EXPECT_TRUE(got.MuteWhileInGame);
         EXPECT_EQ(disk.MuteWhileInGame, true);
       }},
      {"choices", [](auto& d) {
         d.Sandbox = "ALWAYS";
         d.SandboxMode = "extreme";
         d.ModpackGet = "Nothing";
       },
       [](const SettingsDTO& got, const config::Config& disk) {
         // Choices match without regard to case and are stored in lower case; an unknown word such
         // as "extreme" gives the default.
         EXPECT_EQ(got.Sandbox, "always");
         EXPECT_EQ(got.SandboxMode, "medium");
         EXPECT_EQ(got.ModpackGet, "nothing");
         EXPECT_EQ(disk.Sandbox, "always");
       }},
      {"a word outside the sandbox list", [](auto& d) { d.Sandbox = "sometimes"; },
       [](const SettingsDTO& got, const config::Config&) { EXPECT_EQ(got.Sandbox, "unverified"); }},
      {"blank languages",
       [](auto& d) {
         d.Language = "  ";
         d.MinecraftDefaultSettings.Language = "";
       },
       [](const SettingsDTO& got, const config::Config&) {
         EXPECT_EQ(got.Language, "ru_RU");
         EXPECT_EQ(got.MinecraftDefaultSettings.Language, "ru_ru");
       }},
      {"blank game language follows the launcher's",
       [](auto& d) {
         d.Language = "en-US";
         d.MinecraftDefaultSettings.Language = " ";
       },
       [](const SettingsDTO& got, const config::Config&) {
         // The launcher's "en-US" becomes "en_us" for the game: lower case, with an underscore for
         // the hyphen.
         EXPECT_EQ(got.MinecraftDefaultSettings.Language, "en_us");
       }},
      {"page-only values are ignored",
       [](auto& d) {
         d.MaxDownloadThreads = 5;
         d.MaxMemoryMB = 1;
         d.LauncherVersion = "9.9.9";
       },
       [](const SettingsDTO& got, const config::Config&) {
         EXPECT_EQ(got.MaxDownloadThreads, 100u);
         EXPECT_EQ(got.MaxMemoryMB, 8192);
         EXPECT_EQ(got.LauncherVersion, "dev");
       }},
  };
  for (const auto& c : cases) {
    SettingsDTO in = current();
    c.edit(in);
    auto got = svc.UpdateSettings(in);
    // Stops the whole test on an error, since the lines below dereference the result.
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    SCOPED_TRACE(c.what);
    c.check(*got, onDisk());
    EXPECT_EQ(*got, current()) << "what comes back is what is stored";
  }
}

TEST_F(SettingsService, TooManyThreadsIsRefusedAndNothingStored) {
  const std::string before = Slurp(store.Path().value());
  SettingsDTO in = current();
  in.DownloadThreads = 101;
  // A valid edit beside the bad one: a refusal must drop the entire record, not just the offending
  // field.
  in.Language = "en-US";
  auto got = svc.UpdateSettings(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download_threads must be <= 100");
  EXPECT_EQ(Slurp(store.Path().value()), before);
  // The store's copy in memory must be as untouched as the file.
  EXPECT_EQ(store.Get().Language, "ru_RU");
}

TEST_F(SettingsService, AbsentSoundKeepsStoredLevels) {
  SettingsDTO in = current();
  // 0.25 differs from the default of 1, so a reset to defaults could not pass for a kept level.
  in.MinecraftDefaultSettings.Sound->Music = 0.25;
  ASSERT_TRUE(svc.UpdateSettings(in));

  SettingsDTO page;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(current()), page));
  page.MinecraftDefaultSettings.Sound.reset();
  page.MinecraftDefaultSettings.Memory = 4096;
  // Makes sure an absent sound block travels as an explicit null.
  ASSERT_TRUE(json::Marshal(page).find(R"("sound":null)") != std::string::npos);
  auto got = svc.UpdateSettings(page);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MinecraftDefaultSettings.Sound->Music, 0.25);
  // The new memory value shows that the rest of the record was applied while the sound levels were
  // kept.
  EXPECT_EQ(got->MinecraftDefaultSettings.Memory, 4096);
  EXPECT_EQ(onDisk().MinecraftDefaultSettings.Sound.Music, 0.25);
}

TEST_F(SettingsService, SettingsOutsideThePageAreNeverChanged) {
  // Written through the store because the page's record has no keys for these two values.
  ASSERT_TRUE(store.Update([](config::Config& c) {
    c.MessengerCacheTotalMB = 300;
    c.SecureRuntimeAncestorGrantVolumeRoot = true;
    return Ok();
  }));
  const config::Config before = store.Get();
  SettingsDTO in = current();
  in.AutoUpdate = false;
  ASSERT_TRUE(svc.UpdateSettings(in));
  const config::Config after = onDisk();
  EXPECT_EQ(after.AutoUpdate, false);
  EXPECT_EQ(after.MinecraftDirectory, before.MinecraftDirectory);
  EXPECT_EQ(after.LauncherDirectory, before.LauncherDirectory);
  EXPECT_EQ(after.LauncherVersion, before.LauncherVersion);
  EXPECT_EQ(after.MessengerCacheTotalMB, 300);
  EXPECT_TRUE(after.SecureRuntimeAncestorGrantVolumeRoot);
}

TEST_F(SettingsService, UpdateBeforeSettingsLoadedReportsIt) {
  // Init is deliberately not called on this store.
  config::Store unloaded(config::StoreOptions{tmp / "other", tmp / "home/.kestrova", tmp / "bin", nullptr});
  Service s(&unloaded);
  auto settings = s.GetSettings();
  ASSERT_TRUE(settings) << "reading never fails";
  EXPECT_EQ(settings->DownloadThreads, 15u);
  // Sends back exactly what was read, so no edited value can be the cause of the refusal.
  auto got = s.UpdateSettings(*settings);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "config not initialized (call config.Init first)");
}

TEST_F(SettingsService, RunningVersion) {
  struct Case {
    const char* set;
    const char* want;
  };
  // Order matters here too: the empty string expects "0.5.5" because the entry before it set that.
  // Surrounding blanks and a leading v of either case are dropped, while the space inside "2.0
  // beta" stays.
  const Case cases[] = {
      {" \tvV ", "dev"},  // nothing left: stays as it was
      {"v1.2.3 \t", "1.2.3"},
      {"V0.5.5", "0.5.5"},
      {"", "0.5.5"},
      {"2.0 beta ", "2.0 beta"},
  };
  EXPECT_EQ(current().LauncherVersion, "dev");
  for (const auto& c : cases) {
    SetVersion(c.set);
    EXPECT_EQ(current().LauncherVersion, c.want) << Quote(c.set);
  }
}

TEST_F(SettingsService, StartupKeepsTheWindowContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  svc.Startup(ctx);
  EXPECT_FALSE(svc.WindowContext().Done());
  // Cancelling after Startup must show through WindowContext, which an unrelated context would not
  // do.
  cancel();
  EXPECT_TRUE(svc.WindowContext().Done());
}

}  // namespace
}  // namespace kx::server::launcherconfig
