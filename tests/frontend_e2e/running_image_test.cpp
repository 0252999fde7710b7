// A launcher whose file is replaced while it runs (a rebuild, a package
// upgrade) still opens its small windows: they start from the image the
// launcher runs, not from whatever its path names now.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "frontend_e2e/support/page.h"

// Its own namespace: the page tests are compiled as one unit.
namespace kx::e2e::running_image {
namespace {

class RunningImage : public PageTest {};

std::string exeOf(std::int64_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST_F(RunningImage, AChatWindowOpensAfterTheLaunchersFileWasReplaced) {
  StartWorld();
  // A second name of the built file (a copy where the folders differ):
  // replacing it leaves the build tree alone.
  const std::string dir = tmp() / "installed";
  const std::string binary = dir + "/kestrova";
  std::filesystem::create_directories(dir);
  std::error_code ec;
  std::filesystem::create_hard_link(kx::testing::BinaryDir() + "/kestrova", binary, ec);
  if (ec) {
    ASSERT_TRUE(std::filesystem::copy_file(kx::testing::BinaryDir() + "/kestrova", binary));
  }
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1", .binary = binary});
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();

  // The upgrade: a new file takes the name, and it is not the launcher.
  ASSERT_TRUE(WriteFile(binary + ".new", "#!/bin/sh\nexit 3\n", 0755));
  std::filesystem::rename(binary + ".new", binary);
  ASSERT_EQ(exeOf(app.pid()), binary + " (deleted)");

  app.Click("[data-testid=nav-messenger]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"] [data-testid=messenger-message]"));
  app.Click("[data-testid=messenger-popout]");
  auto chat = app.ChildWindow("chat");
  ASSERT_TRUE(chat->ok()) << app.log().All();
  ASSERT_TRUE(chat->WaitShown("[data-testid=chat-window][data-conversation=\"1\"] [data-testid=messenger-message]"));
  EXPECT_EQ(exeOf(chat->QA("GET", "/health").value("pid", std::int64_t{0})), binary + " (deleted)")
      << "the window runs the launcher's own image";
  chat->Screenshot("chat-window-of-a-replaced-launcher");
  EXPECT_TRUE(chat->QA("POST", "/quit").value("ok", false));
  EXPECT_TRUE(chat->WaitClosed());
}

}  // namespace
}  // namespace kx::e2e::running_image
