// Page services of the later subsystems as far as the shell relies on
// them: the messenger's media route, the server-catalog client's base
// fallback and token, the pack store's load and the official refresh that
// runs once at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "backend/addons/connectivity/monitor.h"
#include "backend/rtcbridge/service.h"
#include "backend/server/auth/service.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/friends/ws.h"
#include "requests/server/api_client.h"
#include "support/http_server.h"
#include "support/shared_ws_exit.h"
#include "support/tempdir.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using kx::testing::TempDir;

TEST(MessengerMedia, ServesAttachmentsByIdOnly) {
  TempDir tmp;
  // Sockets of the test's own: the process's would outlive the test.
  velkapi::friends::sharedWSManager ws;
  connectivity::Monitor monitor;
  // The service is given pointers to ws and monitor, so both are declared before it and outlive
  // it.
  server::messenger::Service svc(server::messenger::ServiceOptions{
      .mediaDir = [&]() -> Result<std::string> { return tmp / "msgmedia"; }, .ws = &ws, .monitor = &monitor});
  svc.Startup(Context::Background());
  ASSERT_TRUE(std::filesystem::is_directory(tmp / "msgmedia")) << "the first start makes the folder";
  // An attachment is two files named by its id: the bytes in .bin and the content type in .mime,
  // whose trailing newline does not reach the header.
  tmp.Write("msgmedia/5.bin", "\x89PNG\r\n\x1a\nrest");
  tmp.Write("msgmedia/5.mime", "image/png\n");
  tmp.Write("secret.txt", "outside");

  auto handler = svc.MediaHandler();
  auto get = [&](std::string path) {
    webview::AssetRequest r;
    r.path = std::move(path);
    return handler(r);
  };
  auto ok = get("/msgmedia/5");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\x89PNG\r\n\x1a\nrest");
  EXPECT_EQ(ok.Header("Content-Type"), "image/png");
  // The file secret.txt does exist one level up, so its 404 shows that the path is not followed
  // out of the folder. An unknown name, an empty id and "u1" get the same answer.
  for (const char* bad : {"/msgmedia/../secret.txt", "/msgmedia/missing.png", "/msgmedia/", "/msgmedia/u1"})
    EXPECT_EQ(get(bad).status, 404) << bad;
}

TEST(CatalogClient, TriesTheNextBaseAfterATransportFailureAndSendsTheToken) {
  kx::testing::HttpServer up;
  up.Reply("GET", "/servers", 200, "[]");
  kx::testing::HttpServer gone;
  std::string goneURL = gone.url();
  // Started and closed again to get an address where nothing listens any more, so a request to it
  // fails in transport.
  gone.Close();

  requests::server::APIClient c;
  c.BaseURL = goneURL + "/";
  // Both bases end in a slash, and "servers" must still come out as "/servers". The dead one is
  // first, so the answer can only come from moving on to the second.
  c.Bases = [&] { return std::vector<std::string>{goneURL + "/", up.url() + "/"}; };
  c.SetToken("  Bearer abc \n");
  auto r = c.doRequest(Context::Background(), "GET", "servers");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "[]");
  ASSERT_EQ(up.Requests().size(), 1u);
  // The token was given with blanks around it and with the scheme already in front; it is trimmed
  // and the scheme is not doubled.
  EXPECT_EQ(up.Requests()[0].header.Get("Authorization"), "Bearer abc");
  EXPECT_EQ(up.Requests()[0].header.Get("Content-Type"), "application/json");

  // An answer of any status ends the search.
  up.Reply("GET", "/missing", 404, "no");
  // The live base is first now. Its 404 comes back as a result with that status and not as an
  // error, and the dead base after it is not needed.
  c.Bases = [&] { return std::vector<std::string>{up.url(), goneURL}; };
  auto miss = c.doRequest(Context::Background(), "GET", "missing");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status_code, 404);

  c.Bases = [&] { return std::vector<std::string>{goneURL}; };
  // With no base left to try, the transport failure becomes the call's error.
  EXPECT_FALSE(c.doRequest(Context::Background(), "GET", "servers"));
}

TEST(OfficialRefresh, RunsOnceAtATimeWithinItsLimit) {
  // The refresher blocks on this, which keeps the first run going for as long as the test wants.
  // The future is shared because the second run waits on it as well and passes at once.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> hadDeadline{false};
  auto prev = server::auth::setOfficialRefresher([&](const Context& ctx) -> Result<bool> {
    ++runs;
    hadDeadline = ctx.Deadline().has_value();
    released.wait();
    return false;
  });
  {
    server::auth::Service svc;
    svc.Startup(Context::Background());
    // Startup has already begun a refresh, which is held at the promise, so this trigger is
    // refused.
    EXPECT_FALSE(svc.triggerOfficialRefreshAsync()) << "one is running";
    release.set_value();
    // The first run needs a moment to end after the release, so the trigger is repeated until it
    // is accepted, for at most 4000 tries of 5 ms, about 20 s.
    for (int i = 0; i < 4000 && !svc.triggerOfficialRefreshAsync(); ++i) std::this_thread::sleep_for(5ms);
  }
  // Two runs: the one from Startup and the one accepted in the loop. Refused triggers add none.
  // The count is read after the block has destroyed the service.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(hadDeadline.load());
  // The refresher refers to locals of this test, so the previous one is put back before they go.
  server::auth::setOfficialRefresher(prev);
}

TEST(MediaBridge, StopForExitClosesEveryPeer) {
  auto svc = rtcbridge::New();
  for (const char* id : {"a", "b"}) ASSERT_TRUE(svc->CreatePeer(id, ""));
  ASSERT_TRUE(svc->Info());
  for (const char* id : {"c", "d"}) ASSERT_TRUE(svc->CreatePeer(id, ""));
  rtcbridge::StopForExit(svc.get(), 3s);
  EXPECT_EQ(svc->PeerCount(), 0u);
  // "c" was created before the stop, so the error shows that its peer is really gone from the
  // service and not only closed.
  auto gone = svc->CreateOffer("c", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "InvalidStateError: нет соединения \"c\"");
  // A null service is accepted, so an exit path need not check whether one was made.
  rtcbridge::StopForExit(nullptr, 3s);
}

}  // namespace
}  // namespace kx
