// A token refresh of the generic transport written to a real Secret
// Service (gnome-keyring on a private bus, started by the test wrapper),
// read back with secret-tool.
#include <gtest/gtest.h>

#include <cstdio>

#include "backend/velkapi/profile/transport_export.h"
#include "backend/velkapi_core/api_fixture.h"

namespace kx::velkapi::profile {
namespace {

std::string ToolLookup(const std::string& key) {
  std::string cmd = "secret-tool lookup service velkapi_launcher username '" + key + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Reply {
  std::string name;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &Reply::name));
  }
};

TEST(RefreshKeyring, NewLauncherTokenReachesTheSecretStore) {
  kx::testing::TempDir tmp;
  kx::testing::EnvGuard env;
  kx::testing::HttpServer srv;
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_DATA_DIR", tmp / "data");
  env.Set("VELKAPI_URL", srv.url());
  config::ApplyQAOverrides();
  env.Unset("KESTROVA_QA");  // from here on the desktop secret store holds the session
  auto prev = auth::SetKeyring(nullptr);

  auth::Session s;
  s.LauncherToken = "old";
  s.RefreshToken = "R1";
  ASSERT_TRUE(s.SaveSplit());
  ASSERT_TRUE(s.Save());
  ASSERT_EQ(ToolLookup("LauncherToken"), "old");

  srv.Reply("POST", "/user/refresh/launcher", 200, R"({"status":true,"LauncherToken":"new","RefreshToken":"R2"})");
  srv.Handle("GET", "/api/x", [](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    if (r.header.Get("Authorization") != "Bearer new") return w.WriteHeader(401);
    w.Write(R"({"name":"ok"})");
  });
  auto r = DoJSON<Reply>(Context::Background(), "GET", "/api/x");
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(ToolLookup("LauncherToken"), "new");
  EXPECT_EQ(ToolLookup("launcher_access_token"), "new");
  EXPECT_EQ(ToolLookup("RefreshToken"), "R2");
  EXPECT_EQ(srv.Hits("/user/refresh/launcher"), 1);
  auth::SetKeyring(prev);
}

}  // namespace
}  // namespace kx::velkapi::profile
