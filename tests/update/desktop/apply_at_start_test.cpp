// The built executable in QA mode under a private display, started as an
// AppImage (APPIMAGE names a small script) with a signed package and its
// marker in the QA update folder: the package replaces the script before
// anything else starts, and the new program runs with the launcher's
// arguments. A marker whose signature fails is dropped and the launcher
// starts as usual. The network is a private namespace with loopback only.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/strings.h"
#include "internal/releasesig/releasesig.h"
#include "platform/proc/process.h"
#include "support/digest.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "update/test_keys.h"

namespace kx::launcher::testing {
namespace {

using namespace std::chrono_literals;
using kx::testing::BinaryDir;
using kx::testing::EnvGuard;
using kx::testing::Sha256Hex;
using kx::testing::Slurp;
using kx::testing::TempDir;

constexpr const char* kDeepLink = "kestrova://chat/open/5";

// What the launcher wrote, line by line, as it runs.
class Output {
 public:
  proc::LineFunc Fn() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Waits for a line containing part after the first containing after.
  bool WaitFor(std::string_view part, std::string_view after = "", std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      bool seenAfter = after.empty();
      for (const auto& l : lines_) {
        if (seenAfter && l.find(part) != std::string::npos) return true;
        if (!after.empty() && l.find(after) != std::string::npos) seenAfter = true;
      }
      return false;
    });
  }
  std::string All() {
    std::lock_guard lk(mu_);
    return strings::Join(lines_, "\n");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class ApplyAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    env.Set("HOME", tmp / "home");
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_INSTANCE", "upd" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
    env.Set("KESTROVA_QA_FAKE_VERSION", "0.5.5");
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", key.PublicBase64());
    env.Set("VELKAPI_URL", "http://127.0.0.1:9");
    env.Set("KESTROVA_MONITORING_URL", "http://127.0.0.1:9");
    env.Set("APPIMAGE", appImage);
    for (const char* v : {"DEV", "KESTROVA_LOG_FILE", "KESTROVA_IPC", "KESTROVA_WINDOW_ID"}) env.Unset(v);

    (void)tmp.Write("app/Kestrova.AppImage", kOld);
    ASSERT_EQ(::chmod(appImage.c_str(), 0755), 0);
    ASSERT_TRUE(MkdirAll(tmp / "data/temp", 0755));
    ASSERT_TRUE(MkdirAll(updates, 0700));
    newProgram = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tmp / "started.tmp" + "\n/bin/mv " + tmp / "started.tmp" +
                 " " + tmp / "started" + "\n";
    pkg = updates + "/KestrovaLauncher-0.6.0-linux-amd64.AppImage";
    ASSERT_TRUE(WriteFile(pkg, newProgram, 0755));
  }

  void plantMarker(const TestKey& signer) {
    const std::string sha = Sha256Hex(newProgram);
    const auto size = static_cast<std::int64_t>(newProgram.size());
    const std::string sig =
        Base64(signer.Sign(releasesig::Message("0.6.0", "linux", "appimage", sha, size)), false, true);
    ASSERT_TRUE(WriteFile(updates + "/pending.json",
                          R"({"version":"0.6.0","path":")" + pkg + R"(","sha256":")" + sha +
                              R"(","kind":"appimage","signature":")" + sig + R"("})",
                          0644));
  }

  Result<std::unique_ptr<proc::Process>> start(Output& out) {
    proc::Command cmd;
    cmd.path = binary;
    cmd.args = {kDeepLink};
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    cmd.onStdoutLine = out.Fn();
    cmd.onStderrLine = out.Fn();
    return proc::Start(cmd);
  }

  static constexpr const char* kOld = "#!/bin/sh\necho old launcher\n";
  TempDir tmp;
  EnvGuard env;
  TestKey key;
  const std::string binary = BinaryDir() + "/kestrova";
  const std::string appImage = tmp / "app/Kestrova.AppImage";
  const std::string updates = tmp / "data/temp/launcher-update";
  std::string newProgram, pkg;
};

TEST_F(ApplyAtStart, SignedPackageReplacesTheAppImageAndTheLauncherExits) {
  plantMarker(key);
  Output out;
  auto p = start(out);
  ASSERT_TRUE(p) << p.error().message();
  bool exited = false;
  std::thread waiter([&] {
    (*p)->Wait();
    exited = true;
  });
  const bool logged = out.WaitFor("launcher: pending update applied on startup, exiting to let installer run");
  if (!logged) (void)(*p)->Kill();
  waiter.join();
  ASSERT_TRUE(logged) << out.All();
  ASSERT_TRUE(exited);
  EXPECT_EQ((*p)->Wait().code, 0) << out.All();
  EXPECT_TRUE(out.WaitFor("launcher update: applying previously downloaded update version=0.6.0 path=" + pkg, "", 0ms));

  EXPECT_EQ(Slurp(appImage), newProgram);
  EXPECT_EQ(Slurp(appImage + ".old"), kOld);
  EXPECT_FALSE(std::filesystem::exists(updates + "/pending.json"));
  // The new program runs on its own after the launcher has gone.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(tmp / "started") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Slurp(tmp / "started"), std::string(kDeepLink) + "\n");
}

TEST_F(ApplyAtStart, ABadSignatureIsDiscardedAndTheLauncherRunsOn) {
  TestKey stranger;
  plantMarker(stranger);
  Output out;
  auto p = start(out);
  ASSERT_TRUE(p) << p.error().message();
  // The discard comes first; the deep link of the command line is handled
  // by the start-up steps after it.
  const bool ranOn = out.WaitFor("deeplink: received: kestrova://chat/open/5",
                                 "launcher update: pending package failed signature check, discarding");
  EXPECT_FALSE((*p)->Exited());
  (void)(*p)->Kill();
  (*p)->Wait();
  ASSERT_TRUE(ranOn) << out.All();
  EXPECT_EQ(out.All().find("pending update applied on startup"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(updates + "/pending.json"));
  EXPECT_EQ(Slurp(appImage), kOld);
  EXPECT_FALSE(std::filesystem::exists(appImage + ".old"));
  EXPECT_EQ(Slurp(pkg), newProgram) << "the package file stays";
}

}  // namespace
}  // namespace kx::launcher::testing
