// The pending-update marker: its exact bytes, the readiness test with the
// checks of digest and signature, and applying it at start.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "internal/releasesig/releasesig.h"
#include "install_fixture.h"
#include "support/log_capture.h"
#include "test_keys.h"
#include "update_pending.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::EnvGuard;
using kx::testing::LogLines;
using kx::testing::Sha256Hex;
using kx::testing::Slurp;
using kx::testing::TempDir;

class Pending : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", key.PublicBase64());
    env.Unset("APPIMAGE");
    ASSERT_TRUE(MkdirAll(dir, 0700));
    pkg = dir + "/KestrovaLauncher-0.6.0-linux-amd64.AppImage";
    ASSERT_TRUE(WriteFile(pkg, kPackage, 0755));
    exe = tmp.Write("app/kestrova", "old launcher");
    uenv = installEnv(starts, exe, dir);
    marker = {.version = "0.6.0", .path = pkg, .sha256 = Sha256Hex(kPackage), .kind = "appimage"};
  }
  std::string sign(const pendingLauncherUpdate& p, std::int64_t size) {
    return Base64(key.Sign(releasesig::Message(p.version, "linux", p.kind, p.sha256, size)), false, true);
  }
  std::int64_t pkgSize() const { return static_cast<std::int64_t>(std::string_view(kPackage).size()); }
  // A marker as a download leaves it: signed over the file it names,
  // unless the case set a signature of its own.
  void signIfUnsigned(pendingLauncherUpdate& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p.path, ec);
    if (p.signature.empty()) p.signature = sign(p, ec ? pkgSize() : static_cast<std::int64_t>(size));
  }
  bool markerThere() const { return std::filesystem::exists(dir + "/pending.json"); }

  static constexpr const char* kPackage = "#!/bin/sh\necho 0.6.0\n";
  TestKey key;
  EnvGuard env;
  TempDir tmp;
  const std::string dir = tmp / "upd";
  std::string pkg, exe;
  Starts starts;
  UpdateEnv uenv;
  pendingLauncherUpdate marker;
};

TEST_F(Pending, MarkerBytesModeAndWrittenInPlace) {
  launcherArtifactRecord a;
  a.kind = " AppImage ";
  a.architecture = "x86_64";
  a.sha256 = " ABCD ";
  a.installerArgs = {"--quiet"};
  a.signature = " c2ln ";
  latestLauncherReleaseResponse latest;
  latest.version = "v0.6.0";
  latest.mandatory = true;
  const auto p = prepareDownloadedUpdate(Context::Background(), "/u/p.AppImage", a, latest);
  writePendingLauncherUpdate(uenv, p);
  const std::string path = dir + "/pending.json";
  EXPECT_EQ(Slurp(path),
            "{\n"
            "  \"version\": \"v0.6.0\",\n"
            "  \"path\": \"/u/p.AppImage\",\n"
            "  \"sha256\": \"ABCD\",\n"
            "  \"kind\": \"appimage\",\n"
            "  \"installerArgs\": [\n"
            "    \"--quiet\"\n"
            "  ],\n"
            "  \"mandatory\": true,\n"
            "  \"arch\": \"amd64\",\n"
            "  \"signature\": \"c2ln\"\n"
            "}");
  struct stat before{}, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0644u);
  writePendingLauncherUpdate(uenv, marker);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the marker is rewritten in place";
  EXPECT_EQ(Slurp(path), "{\n  \"version\": \"0.6.0\",\n  \"path\": \"" + pkg + "\",\n  \"sha256\": \"" +
                             marker.sha256 + "\",\n  \"kind\": \"appimage\"\n}");
  auto back = readPendingLauncherUpdate(uenv);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodePendingLauncherUpdate(*back), encodePendingLauncherUpdate(marker));
  clearPendingLauncherUpdate(uenv);
  EXPECT_FALSE(markerThere());
  clearPendingLauncherUpdate(uenv);  // nothing there: no complaint

  // A folder others may write to is not used.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  LogLines logs;
  writePendingLauncherUpdate(uenv, marker);
  EXPECT_FALSE(markerThere());
  EXPECT_EQ(logs.Matching("launcher update: prepare pending marker dir failed:").size(), 1u);
}

TEST_F(Pending, ReadinessEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(pendingLauncherUpdate&)> arrange;
    bool ready;
    bool kept;  // the marker is still there afterwards
    std::string log = "";
    std::string raw = "";  // written instead of the marker
    bool write = true;
  };
  const std::vector<Case> cases = {
      {"no marker", nullptr, false, false, "", "", false},
      {"incomplete marker", nullptr, false, true, "", R"({"version":"0.6.0","path":"  "})"},
      {"undecodable marker", nullptr, false, true, "", "{\"version\":"},
      {"folder others may write", [&](auto&) { ::chmod(dir.c_str(), 0770); }, false, true},
      {"running version", [](auto& p) { p.version = " V0.5.5 "; }, false, false},
      {"older version", [](auto& p) { p.version = "0.5.4"; }, false, false},
      {"older by a later part", [](auto& p) { p.version = "v0.5.4.9"; }, false, false},
      {"newer by a later part", [](auto& p) { p.version = "0.5.5.1"; }, true, true},
      {"package missing", [&](auto& p) { p.path = dir + "/gone.AppImage"; }, false, false},
      {"blank sha256", [](auto& p) { p.sha256 = " "; }, false, false,
       "launcher update: pending package has no sha256, discarding"},
      {"wrong digest", [](auto& p) { p.sha256 = Sha256Hex("other"); }, false, false,
       "launcher update: pending package failed sha256 check, discarding"},
      {"upper-case digest", [](auto& p) { p.sha256 = strings::ToUpper(p.sha256); }, true, true},
      {"signed", [&](auto& p) { p.signature = sign(p, pkgSize()); }, true, true},
      {"signed over another size", [&](auto& p) { p.signature = sign(p, pkgSize() - 1); }, false, false,
       "launcher update: pending package failed signature check, discarding"},
      {"signed for another kind",
       [&](auto& p) {
         p.signature = sign(p, pkgSize());
         p.kind = "deb";
       },
       false, false, "launcher update: pending package failed signature check, discarding"},
      {"unreadable signature", [](auto& p) { p.signature = "not a signature"; }, false, false,
       "launcher update: pending package failed signature check, discarding"},
      {"unsigned", [](auto& p) { p.signature = " "; }, false, false,
       "launcher update: pending package failed signature check, discarding"},
      {"architecture migration not yet attempted",
       [](auto& p) {
         p.version = "0.5.5";
         p.arch = "universal";
       },
       true, true},
      {"architecture migration attempted",
       [&](auto& p) {
         p.version = "0.5.5";
         p.arch = "universal";
         (void)WriteFile(dir + "/arch-migration.json", R"({"version":"v0.5.5","arch":"Universal"})");
       },
       false, false},
      {"same architecture is no migration",
       [](auto& p) {
         p.version = "0.5.5";
         p.arch = "x86_64";
       },
       false, false},
      {"payload without its setup program", [](auto& p) { p.kind = "payload"; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(dir.c_str(), 0700);
    ::unlink((dir + "/arch-migration.json").c_str());
    clearPendingLauncherUpdate(uenv);
    pendingLauncherUpdate p = marker;
    if (c.arrange) c.arrange(p);
    signIfUnsigned(p);
    if (!c.raw.empty()) {
      ASSERT_TRUE(WriteFile(dir + "/pending.json", c.raw, 0644));
    } else if (c.write) {
      ASSERT_TRUE(WriteFile(dir + "/pending.json", encodePendingLauncherUpdate(p), 0644));
    }
    LogLines logs;
    auto r = pendingLauncherUpdateReady(uenv);
    EXPECT_EQ(r.has_value(), c.ready);
    if (r) {
      EXPECT_EQ(encodePendingLauncherUpdate(*r), encodePendingLauncherUpdate(p));
    }
    EXPECT_EQ(markerThere(), c.kept);
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Matching(c.log).size(), 1u);
    }
    EXPECT_EQ(Slurp(pkg), kPackage) << "the package file is never deleted";
  }
}

TEST_F(Pending, AppliedAtStart) {
  Shims shims;
  shims.Add("rpm");
  const std::string rpm = tmp.Write("upd/KestrovaLauncher-0.6.0-linux-amd64.rpm", "rpm bytes");
  const std::string run = tmp.Write("upd/KestrovaLauncher-0.6.0-linux-amd64.run", "installer");
  struct Case {
    const char* name;
    std::function<void(pendingLauncherUpdate&, UpdateEnv&)> arrange;
    bool applied;
    bool kept;
    std::string started;  // path of the one start, "" none
    std::string log = "";
  };
  const std::vector<Case> cases = {
      {"development mode", [](auto&, UpdateEnv& e) { e.devMode = [] { return true; }; }, false, true, ""},
      {"auto_update false", [](auto&, UpdateEnv& e) { e.autoUpdate = [] { return std::optional<bool>(false); }; },
       false, true, ""},
      {"auto_update false but mandatory",
       [](auto& p, UpdateEnv& e) {
         p.mandatory = true;
         e.autoUpdate = [] { return std::optional<bool>(false); };
       },
       true, false, "exe"},
      {"auto_update unset", nullptr, true, false, "exe",
       "launcher update: applying previously downloaded update version=0.6.0 path="},
      {"auto_update true", [](auto&, UpdateEnv& e) { e.autoUpdate = [] { return std::optional<bool>(true); }; },
       true, false, "exe"},
      {"not ready", [](auto& p, auto&) { p.sha256 = Sha256Hex("x"); }, false, false, ""},
      {"a kind with no installer",
       [&](auto& p, auto&) {
         p.kind = "zip";
       },
       false, false, "", "launcher update: silent apply failed: manual install required for zip package"},
      {"rpm through the package tools",
       [&](auto& p, auto&) {
         p.kind = "rpm";
         p.path = rpm;
         p.sha256 = Sha256Hex("rpm bytes");
       },
       true, false, "exe"},
      {"rpm whose tools fail",
       [&](auto& p, auto&) {
         p.kind = "rpm";
         p.path = rpm;
         p.sha256 = Sha256Hex("rpm bytes");
         shims.Add("rpm", 1, "error: not an rpm package");
       },
       false, false, "",
       "launcher update: silent apply failed: Пакет скачан: " + rpm + ". Установите вручную: sudo dnf install \"" +
           rpm + "\": rpm: exit status 1: error: not an rpm package"},
      {"standalone installer",
       [&](auto& p, auto&) {
         p.kind = "standalone";
         p.path = run;
         p.sha256 = Sha256Hex("installer");
       },
       true, false, run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Starts seen;
    UpdateEnv e = installEnv(seen, exe, dir);
    std::vector<bool> markerAtStart;
    e.start = [&, record = seen.Fn()](const DetachedStart& s) {
      markerAtStart.push_back(markerThere());
      return record(s);
    };
    pendingLauncherUpdate p = marker;
    (void)WriteFile(exe, "old launcher");
    (void)WriteFile(pkg, kPackage, 0755);
    if (c.arrange) c.arrange(p, e);
    signIfUnsigned(p);
    writePendingLauncherUpdate(e, p);
    LogLines logs;
    EXPECT_EQ(applyPendingLauncherUpdateIfReady(Context::Background(), e), c.applied);
    EXPECT_EQ(markerThere(), c.kept);
    const auto starts = seen.Seen();
    if (c.started.empty()) {
      EXPECT_TRUE(starts.empty());
    } else {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].path, c.started == "exe" ? exe : c.started);
      EXPECT_EQ(starts[0].newSession, c.started == run);
      EXPECT_EQ(markerAtStart, std::vector<bool>{false}) << "the marker goes before anything starts";
    }
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Matching(c.log).size(), 1u) << c.log;
    }
  }
  // The AppImage case swapped the running file.
  EXPECT_TRUE(std::filesystem::exists(exe + ".old"));
}

TEST_F(Pending, RecordedPackageThatVanishedOrChanged) {
  pendingLauncherUpdate p = marker;
  p.path = dir + "/gone.deb";
  p.kind = "deb";
  auto st = runDownloadedLauncherInstaller(Context::Background(), uenv, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("downloaded package missing: ")) << st.error().message();

  // Ready when read, changed before its start: the swap does not happen.
  p = marker;
  p.signature = sign(p, pkgSize());
  writePendingLauncherUpdate(uenv, p);
  ASSERT_TRUE(pendingLauncherUpdateReady(uenv));
  ASSERT_TRUE(WriteFile(pkg, std::string(kPackage) + "# more\n", 0755));
  st = runDownloadedLauncherInstaller(Context::Background(), uenv, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(Slurp(exe), "old launcher");
  EXPECT_TRUE(starts.Seen().empty());
}

}  // namespace
}  // namespace kx::launcher::testing
