// Watch-together search through the main window's page, under Xvfb in a
// private network holding only loopback. YouTube's web host and Rutube's
// API host are reached by their real names: the process's HTTPS proxy (a
// loopback CONNECT front) hands every connection to a TLS front under a
// test CA, which routes each host name to its plain fake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "backend/watchsearch/fixtures.h"
#include "backend/watchsearch/watchsearch.h"
#include "main_window.h"
#include "platform/http/curl_transport.h"
#include "platform/http/transport.h"
#include "splice_front.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/tls_front.h"
#include "webview/harness.h"

namespace kx::launcher {
namespace {

using json::Value;
using webview::testing::Eval;
namespace fx = watchsearch::fixtures;

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  *port = ntohs(addr.sin_port);
  return fd;
}

// The page's answer: the method returns the reply's JSON text.
Value pageCall(webview::Window& win, const std::string& call) {
  auto r = Eval(win, "return await window.go.calls.Service." + call + ";");
  EXPECT_TRUE(r) << call << ": " << (r ? "" : r.error().message());
  if (!r) return Value();
  auto text = json::Parse<std::string>(*r);
  EXPECT_TRUE(text) << *r;
  return text ? Value::parse(*text, nullptr, false) : Value();
}

TEST(WatchSearchPage, SearchAndRelatedReachTheProvidersByName) {
  ASSERT_TRUE(kx::testing::EnterPrivateNetwork());
  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  const std::string rtSelf = fx::rtID('9');
  std::optional<kx::testing::HttpServer> youtube(std::in_place), rutube(std::in_place), api(std::in_place);
  youtube->Reply("POST", "/youtubei/v1/search", 200, fx::ytSearchReply());
  rutube->Reply("GET", "/api/video/recommendation/" + rtSelf + "/", 200,
                "[" + fx::rtVideo(rtSelf) + "," + fx::rtVideo(fx::rtID('1')) + "]");

  kx::testing::TestCA ca({"www.youtube.com", "rutube.ru"});
  ASSERT_TRUE(ca.WriteBundle(tmp / "ca.pem"));
  int tlsPort = 0;
  const int fd = listenLoopback(&tlsPort);
  ASSERT_GE(fd, 0);
  kx::testing::TlsFront tls(fd, ca);
  tls.Route("www.youtube.com", youtube->port());
  tls.Route("rutube.ru", rutube->port());
  kx::testing::SpliceFront proxy(kx::testing::SpliceFront::Connect(tlsPort));

  env.Set("https_proxy", proxy.url());
  env.Unset("HTTPS_PROXY");
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  calltest::SetQAEnvironment(env, tmp, api->url(), "watch");
  // The process's transport trusts the test CA alone; the shell wraps it
  // for connectivity reporting as it wraps the system's.
  auto savedTransport = http::SetDefaultTransport(
      std::make_shared<http::CurlTransport>(http::CurlOptions{.ca_file = tmp / "ca.pem"}));
  watchsearch::ResetCache();

  calltest::RunMainWindow([&](webview::Window& win) {
    auto found = pageCall(win, "WatchSearch(' YouTube ', 'кошки', '')");
    EXPECT_EQ(found["status"], true) << found.dump();
    ASSERT_TRUE(found["items"].is_array()) << found.dump();
    EXPECT_EQ(found["items"].size(), 5u);
    EXPECT_EQ(found["items"][0]["provider"], "youtube");
    EXPECT_EQ(found["items"][0]["content_id"], "AAAAAAAAAAA");
    EXPECT_EQ(found["next"], "TOKEN%3D1");
    EXPECT_EQ(youtube->Hits("/youtubei/v1/search"), 1);
    EXPECT_EQ(tls.Connections("www.youtube.com"), 1);
    // Again: from the cache, no fake reached.
    EXPECT_EQ(pageCall(win, "WatchSearch(' YouTube ', 'кошки', '')"), found);
    EXPECT_EQ(youtube->Hits("/youtubei/v1/search"), 1);
    EXPECT_EQ(tls.Connections("www.youtube.com"), 1);

    auto related = pageCall(win, "WatchRelated('rutube', '" + rtSelf + "')");
    EXPECT_EQ(related["status"], true) << related.dump();
    ASSERT_EQ(related["items"].size(), 1u) << related.dump();
    EXPECT_EQ(related["items"][0]["content_id"], fx::rtID('1'));
    EXPECT_EQ(related["next"], "");
    EXPECT_EQ(tls.Connections("rutube.ru"), 1);

    // With the fakes down.
    youtube.reset();
    rutube.reset();
    for (const std::string& call : std::vector<std::string>{"WatchSearch('youtube', 'собаки', '')",
                                                            "WatchRelated('rutube', '" + fx::rtID('2') + "')"}) {
      auto down = pageCall(win, call);
      EXPECT_EQ(down["status"], false) << call;
      EXPECT_EQ(down["code"], "unavailable") << down.dump();
    }
  });
  tls.Close();
  http::SetDefaultTransport(savedTransport);
  watchsearch::ResetCache();
}

}  // namespace
}  // namespace kx::launcher
