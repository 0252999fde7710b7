// The built executable's main window, in QA mode under the test display,
// with the maker's API at a loopback fake: a while after start-up it brings
// the authlib-injector jar into the game root and asks the API what agent
// it offers. Runs in a private network namespace holding only loopback.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <mutex>

#include "core/json.h"
#include "platform/proc/process.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using kx::testing::BinaryDir;
using kx::testing::HttpServer;
using kx::testing::Slurp;
using kx::testing::TempDir;

bool privateLoopbackOnly() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return up;
}

TEST(AuthlibWarmup, MainWindowFetchesTheAgentAfterStartUp) {
  ASSERT_TRUE(privateLoopbackOnly()) << std::strerror(errno);
  const std::string binary = BinaryDir() + "/kestrova";
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
  TempDir tmp;
  HttpServer api;
  api.Reply("GET", "/download/server/file/info", 200,
            R"({"name":"authlib-injector","version":"0.0.0","size":1,"sha256":"00","path":"authlib.jar"})");

  proc::Command cmd;
  cmd.path = binary;
  const std::string logFile = tmp / "launcher.log";
  cmd.env = {"HOME=" + tmp / "home",
             "KESTROVA_QA=1",
             "KESTROVA_QA_INSTANCE=warmup" + std::to_string(::getpid()),
             "KESTROVA_DATA_DIR=" + tmp / "data",
             "KESTROVA_INSTANCES_DIR=" + tmp / "games",
             "VELKAPI_URL=" + api.url(),
             "KESTROVA_MONITORING_URL=" + api.url(),
             "KESTROVA_LOG_FILE=" + logFile,
             "XDG_CONFIG_HOME=" + tmp / "config"};
  // The log reaches standard output (and the file) line by line.
  const std::string line = "authlib-injector: 0.0.0 (embedded), сверка с velkapi ";
  std::mutex mu;
  std::condition_variable cv;
  bool warmed = false;
  cmd.stdoutMode = proc::Output::Lines;
  cmd.onStdoutLine = [&](std::string_view l) {
    if (l.find(line) == std::string_view::npos) return;
    std::lock_guard lk(mu);
    warmed = true;
    cv.notify_all();
  };
  cmd.stderrMode = proc::Output::Discard;
  const auto started = SteadyClock::now();
  auto p = proc::Start(cmd);
  ASSERT_TRUE(p) << p.error().message();

  const std::string jar = tmp / "games/cache/authlib.jar";
  const std::string state = jar + ".state.json";
  // The warm-up waits 8 s; the bound is ten times that and more.
  bool done;
  {
    std::unique_lock lk(mu);
    done = cv.wait_for(lk, 120s, [&] { return warmed; });
  }
  const auto took = SteadyClock::now() - started;
  (void)(*p)->Kill();  // it may have ended on its own; Wait tells
  (*p)->Wait();
  ASSERT_TRUE(done) << Slurp(logFile);
  EXPECT_GE(took, 8s);
  EXPECT_TRUE(std::filesystem::exists(jar));
  EXPECT_GE(api.Hits("/download/server/file/info"), 1);
  auto st = json::Parse<json::Value>(Slurp(state));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["version"], "0.0.0");
  EXPECT_EQ((*st)["check_ok"], true);
  EXPECT_EQ((*st)["server_version"], "0.0.0");
}

}  // namespace
}  // namespace kx
