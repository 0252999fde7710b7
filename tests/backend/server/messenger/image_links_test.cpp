// Images fetched from links, for real: in a private network namespace whose
// loopback also carries 10.0.0.5 and 203.0.113.7, with a hosts file that
// names both for one host and other hosts for addresses the guard refuses.
// The fetching runs in a copy of this test program started inside the
// namespace, so names resolve through the namespace's hosts file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backend/server/messenger/service.h"
#include "core/goformat.h"
#include "platform/proc/process.h"
#include "support/netns.h"
#include "support/python_server.h"

namespace kx::server::messenger {
namespace {

// Calls downloadImage against a real server on two addresses and checks which links give a picture
// and which an error. The outer test builds the namespace and its hosts, then starts this same
// binary with a filter for the inner test and this variable set. The inner one adds the addresses,
// starts the server and runs the table. Its verdict comes back only as the printed summary, which
// the outer test searches.
constexpr const char* kInsideEnv = "KX_IMAGE_LINKS_INSIDE";
// From a private range, so the guard refuses it even though the server listens there.
constexpr const char* kPrivate = "10.0.0.5";
// The guard lets this one through, so a picture can only come from here.
constexpr const char* kPublic = "203.0.113.7";

// Runs inside the namespace, started by the test below.
TEST(ImageLinksInside, DISABLED_Fetch) {
  // The DISABLED_ name keeps this out of plain runs, and the variable stops a run of all disabled
  // tests from adding addresses to the machine's own loopback.
  if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside the namespace only";
  for (const char* addr : {kPrivate, kPublic}) {
    proc::Command ip;
    ip.path = "ip";
    // The addresses must be on the loopback before the server starts, as it binds to both.
    ip.args = {"addr", "add", std::string(addr) + "/32", "dev", "lo"};
    ip.stderrMode = proc::Output::Capture;
    auto r = proc::Run(Context::Background(), ip);
    ASSERT_TRUE(r) << addr << ": " << r.error().message();
  }
  kx::testing::PythonServer hosts("tests/backend/server/messenger/image_hosts.py", {kPrivate, kPublic});
  ASSERT_NE(hosts.port(), 0);
  auto link = [&](std::string_view host, std::string_view path) {
    return Sprintf("http://%s:%d%s", host, hosts.port(), path);
  };

  struct Case {
    std::string link;
    std::string error;  // "" when the image comes back
    std::string body;
    // From 0 up only the length is compared, which spares a 30 MiB body in the table; -1 compares
    // the bytes.
    std::int64_t size = -1;
  };
  const std::string refused = "адрес недоступен";
  // pics.test has both addresses, and the body names the one that served it, so the first case
  // shows the private one was passed over. A redirect is an error and isn't followed. 31457280 is
  // 30 * 1024 * 1024, the largest size taken; one byte more is refused.
  const std::vector<Case> cases = {
      {link("pics.test", "/cat.png"), "", std::string("\x89PNG served by ") + kPublic},
      {link(kPublic, "/cat.png"), "", std::string("\x89PNG served by ") + kPublic},
      {link(kPrivate, "/cat.png"), refused},
      {link("loop.test", "/cat.png"), refused},
      {link("mapped.test", "/cat.png"), refused},
      {link("shared.test", "/cat.png"), refused},
      {link("pics.test", "/moved"), "сервер ответил 302"},
      {link("pics.test", "/page"), "по ссылке не картинка"},
      {link("pics.test", "/size/31457280"), "", "", 31'457'280},
      {link("pics.test", "/size/31457281"), "изображение слишком большое"},
      {"ftp://pics.test/cat.png", "поддерживаются только http(s)-ссылки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = downloadImage(Context::Background(), c.link);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // The message may wrap the expected text, so it is searched, not compared.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second, ".png");
    if (c.size >= 0) {
      EXPECT_EQ(static_cast<std::int64_t>(got->first.size()), c.size);
    } else {
      EXPECT_EQ(got->first, c.body);
    }
  }
}

TEST(ImageLinks, OnlyAddressesTheGuardLetsThroughAreFetched) {
  ASSERT_TRUE(kx::testing::NetNamespace::Available()) << "the link runs need root for a network namespace";
  auto ns = kx::testing::NetNamespace::Create({.addressed = {{kPrivate, "pics.test"},
                                                         {kPublic, "pics.test"},
                                                         {"127.0.0.1", "loop.test"},
                                                         {"::ffff:192.168.1.1", "mapped.test"},
                                                         {"100.64.0.1", "shared.test"}}});
  ASSERT_TRUE(ns) << ns.error().message();
  proc::Command cmd;
  // Resolved here, because /proc/self means whichever process opens it, and that could be the
  // wrapper.
  cmd.path = std::filesystem::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=ImageLinksInside.DISABLED_Fetch", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kInsideEnv) + "=1"};
  // The copy names its server script by a relative path, so it needs the same working directory.
  cmd.dir = std::filesystem::current_path();
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto run = proc::Run(Context::Background(), (*ns)->Wrap(cmd));
  ASSERT_TRUE(run) << run.error().message();
  // A skipped test, or a filter that matches nothing, would print 0 tests here, so the count of 1
  // proves the inner test ran and passed.
  EXPECT_NE(run->stdoutData.find("[  PASSED  ] 1 test."), std::string::npos) << run->stdoutData << run->stderrData;
}

}  // namespace
}  // namespace kx::server::messenger
