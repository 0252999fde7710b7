#include "backend/mine/launch_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "core/files.h"
#include "core/strings.h"
#include "backend/velkapi/authlib/jar_fixture.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::mine {
namespace {

using namespace std::chrono_literals;
using kx::testing::EnvGuard;
using kx::testing::HttpServer;
using kx::testing::TempDir;

// Standard output and error of a JDK tool.
using velkapi::authlib::testing::runTool;

TEST(OfflineUUID, MatchesTheJDK) {
  TempDir tmp;
  tmp.Write("src/Offline.java", R"(
public class Offline {
  public static void main(String[] a) {
    for (String n : a)
      System.out.println(java.util.UUID.nameUUIDFromBytes(
          ("OfflinePlayer:" + n).getBytes(java.nio.charset.StandardCharsets.UTF_8)).toString().replace("-", ""));
  }
})");
  ASSERT_EQ(runTool("javac", {"-d", tmp / "cls", tmp / "src/Offline.java"}), "");
  const std::vector<std::string> names = {"abc", "Игрок", "Steve_2010", "x", "名前"};
  std::vector<std::string> args = {"-Dfile.encoding=UTF-8", "-Dsun.jnu.encoding=UTF-8", "-cp", tmp / "cls",
                                   "Offline"};
  args.insert(args.end(), names.begin(), names.end());
  std::string jdk = runTool("java", args);
  std::string ours;
  for (const auto& n : names) ours += offlineUUIDHex(n) + "\n";
  EXPECT_EQ(ours, jdk);
  EXPECT_EQ(offlineUUIDHex("abc"), "3d5cec06bd1531fa982f5dac8c06f1c7");
  EXPECT_EQ(offlineUUIDHex(" \tabc  "), "3d5cec06bd1531fa982f5dac8c06f1c7");
}

TEST(ResolveEmptyAndOfficial, Table) {
  Session full;
  full.McAccessToken = " mc ";
  full.Username = " Steve ";
  full.UUID = " 0123 ";
  Session noUUID = full;
  noUUID.UUID = " ";
  Session noToken = full;
  noToken.McAccessToken = "";
  struct Case {
    const char* mode;
    std::string nickname;
    std::optional<Session> session;
    std::optional<LaunchIdentity> want;
    std::string err;
  };
  const std::string noSession = "official запуск: нет Minecraft сессии (сделай auth-microsoft)";
  const Case cases[] = {
      {"empty", " abc ", std::nullopt, LaunchIdentity{"abc", "3d5cec06bd1531fa982f5dac8c06f1c7", "0", "legacy", {}},
       ""},
      {"empty", "   ", std::nullopt, std::nullopt, "empty profile: nickname is required"},
      {"official", "ignored", full, LaunchIdentity{"Steve", "0123", "mc", "msa", {}}, ""},
      {"", "", full, LaunchIdentity{"Steve", "0123", "mc", "msa", {}}, ""},
      {"official", "", noUUID, std::nullopt, noSession},
      {"official", "", noToken, std::nullopt, noSession},
      {"official", "", std::nullopt, std::nullopt, noSession},
      {"unofficial", "", full, std::nullopt, "unofficial запуск сейчас отключён (use velkapi or empty)"},
      {"Official", "", full, std::nullopt, "unknown launch mode: \"Official\" (use official|velkapi|empty)"},
  };
  for (const auto& c : cases) {
    std::optional<Session> s = c.session;
    auto got = resolveLaunchIdentity(Context::Background(), c.mode, c.nickname, s ? &*s : nullptr);
    if (c.want) {
      ASSERT_TRUE(got) << c.mode << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.mode;
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().message(), c.err) << c.mode;
    }
  }
}

// The stored session, the maker's API and its authentication root, all in
// a test folder and on loopback.
class VelkAPIIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    prevRoot = velkapi::auth::SetSessionStoreRoot(tmp.path());
    velkapi::ClearProfileCache();
    prevTimings = SetIdentityTimings({.validateTimeout = 200ms});
    roots = {.GameRoot = tmp.path(), .APIBase = srv.url() + "/"};
  }
  void TearDown() override {
    SetIdentityTimings(prevTimings);
    velkapi::auth::SetSessionStoreRoot(prevRoot);
    velkapi::ClearProfileCache();
  }
  Session stored() { return velkapi::auth::microsoft::LoadSession().value_or(Session{}); }

  EnvGuard env;
  TempDir tmp;
  HttpServer srv;
  std::string prevRoot;
  IdentityTimings prevTimings;
  IdentityRoots roots;
};

const char* kProfile = R"({"user":{"unofficial":{"id":7,"uuid":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","username":" Velk "}}})";
const char* kProfileUUID = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

TEST_F(VelkAPIIdentityTest, TokensChecksAndRefreshes) {
  struct Case {
    const char* what;
    Session session;
    int profileStatus;  // 200: kProfile; 401: rejected token; 500: outage
    int validateStatus;  // 0: never answers
    std::string refreshAccess;  // body of /user/refresh/access ("": 404)
    std::string refreshLauncher;
    std::string wantBearer;  // Authorization of the first profile request
    std::string wantToken;   // "": the call fails with wantErr
    std::string wantErr;
    std::string wantName = "Velk";
    std::string wantUUID = kProfileUUID;
  };
  auto session = [](std::string access, std::string launcher, std::string refresh = "", std::string ygName = "",
                    std::string ygID = "") {
    Session s;
    s.AccessToken = access;
    s.LauncherToken = launcher;
    s.RefreshToken = refresh;
    s.YgClientToken = "client-1";
    s.YgSelectedProfileName = ygName;
    s.YgSelectedProfileID = ygID;
    return s;
  };
  const Case cases[] = {
      {"access token only serves both", session(" acc ", ""), 200, 204, "", "", "Bearer acc", "acc", ""},
      {"launcher token only serves both", session("", " lt "), 200, 204, "", "", "Bearer lt", "lt", ""},
      {"launcher token is the bearer, access token the game's", session("acc", "lt"), 200, 204, "", "", "Bearer lt",
       "acc", ""},
      {"403 without refresh token fails", session("acc", "lt"), 200, 403, "", "", "Bearer lt", "",
       "velkapi запуск: access token invalid and refresh token is empty"},
      {"403 renews the access token", session("acc", "lt", "rt"), 200, 403,
       R"({"status":true,"AccessToken":" acc2 ","RefreshToken":"rt2"})", "", "Bearer lt", "acc2", ""},
      {"403 and a refused renewal fails", session("acc", "lt", "rt"), 200, 403, R"({"status":false,"AccessToken":""})", "",
       "Bearer lt", "", "velkapi запуск: refresh access token failed"},
      {"403 and an unreachable renewal keeps the token", session("acc", "lt", "rt"), 200, 403, "", "", "Bearer lt",
       "acc", ""},
      {"503 keeps the token", session("acc", "lt"), 200, 503, "", "", "Bearer lt", "acc", ""},
      {"silence keeps the token", session("acc", "lt"), 200, 0, "", "", "Bearer lt", "acc", ""},
      {"profile outage uses the stored identity", session("acc", "lt", "", " Old ", "AB-CD"), 500, 403, "", "",
       "Bearer lt", "acc", "", "Old", "abcd"},
      {"profile outage without a stored identity fails", session("acc", "lt"), 500, 204, "", "", "Bearer lt", "",
       "velkapi запуск: cannot fetch /api/profile: GET /api/profile http 500: down"},
      {"rejected token and failed refresh fail even with a stored identity",
       session("acc", "lt", "rt", "Old", "abcd"), 401, 204, "", R"({"status":false,"LauncherToken":""})", "Bearer lt", "",
       "velkapi запуск: cannot fetch /api/profile: velkapi: invalid token"},
      {"no tokens", session(" ", " "), 200, 204, "", "", "", "",
       "velkapi запуск: нет launcher access token (сделай auth-microsoft или auth-velkauth)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velkapi::ClearProfileCache();
    HttpServer api;
    api.Handle("GET", "/api/profile", [&](const auto&, auto& w) {
      if (c.profileStatus == 200) return w.Write(kProfile);
      w.WriteHeader(c.profileStatus);
      w.Write(c.profileStatus == 401 ? R"({"status":false,"message":"invalid token"})" : "down");
    });
    api.Handle("POST", "/mine/authserver/validate", [&](const auto&, auto& w) {
      if (c.validateStatus == 0) return w.Hang();
      w.WriteHeader(c.validateStatus);
    });
    if (!c.refreshAccess.empty()) api.Reply("POST", "/user/refresh/access", 200, c.refreshAccess);
    if (!c.refreshLauncher.empty()) api.Reply("POST", "/user/refresh/launcher", 200, c.refreshLauncher);
    Session s = c.session;
    ASSERT_TRUE(s.Save());
    roots.APIBase = api.url();
    // Only the silent case waits out the validation's time-out, so only it
    // gets a short one: an answer that is merely slow on a loaded machine
    // must not read as silence.
    SetIdentityTimings({.validateTimeout = c.validateStatus == 0 ? std::chrono::nanoseconds(200ms) : std::chrono::nanoseconds(30s)});
    auto got = resolveLaunchIdentity(Context::Background(), "velkapi", "ignored", &s, roots);
    std::string jar = tmp / "cache/authlib.jar";
    if (c.wantToken.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, (LaunchIdentity{c.wantName, c.wantUUID, c.wantToken, "legacy",
                                      {"-javaagent:" + jar + "=" + api.url() + "/mine"}}));
      EXPECT_TRUE(std::filesystem::exists(jar));
    }
    auto reqs = api.Requests();
    if (!c.wantBearer.empty()) {
      ASSERT_FALSE(reqs.empty());
      auto first = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.path == "/api/profile"; });
      ASSERT_NE(first, reqs.end());
      EXPECT_EQ(first->header.Get("Authorization"), c.wantBearer);
    }
    for (const auto& r : reqs) {
      if (r.path != "/mine/authserver/validate") continue;
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      std::string sent = strings::TrimSpace(c.session.AccessToken);
      if (sent.empty()) sent = strings::TrimSpace(c.session.LauncherToken);
      EXPECT_EQ(r.body, R"({"accessToken":")" + sent + R"(","clientToken":"client-1"})");
    }
    if (c.profileStatus == 500 && !c.wantToken.empty()) {
      EXPECT_EQ(api.Hits("/mine/authserver/validate"), 0);
    }
    if (c.wantToken == "acc2") {
      EXPECT_EQ(stored().AccessToken, "acc2");
      EXPECT_EQ(stored().RefreshToken, "rt2");
    }
    if (c.profileStatus == 200 && !c.wantToken.empty()) {
      EXPECT_EQ(stored().YgSelectedProfileID, kProfileUUID);
      EXPECT_EQ(stored().YgSelectedProfileName, "Velk");
    }
  }
}

TEST_F(VelkAPIIdentityTest, ValidateReadsTheStatus) {
  struct Case {
    int status;
    std::optional<bool> valid;
    std::string err;
  };
  const Case cases[] = {{204, true, ""}, {200, true, ""}, {401, false, ""}, {403, false, ""},
                        {502, std::nullopt, "yggdrasil validate http 502: bad gateway body"}};
  for (const auto& c : cases) {
    srv.Reply("POST", "/mine/authserver/validate", c.status, c.status >= 500 ? "bad gateway body" : "");
    auto got = validateYggdrasilAccessToken(Context::Background(), srv.url() + "/mine/", " tok ", "");
    if (c.valid) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.valid);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(srv.Requests().back().body, R"({"accessToken":"tok"})");
  EXPECT_EQ(validateYggdrasilAccessToken(Context::Background(), " / ", "t", "").error().message(),
            "yggdrasil validate: empty base url");
  EXPECT_EQ(validateYggdrasilAccessToken(Context::Background(), "http://x", " ", "").error().message(),
            "yggdrasil validate: empty access token");
}

TEST_F(VelkAPIIdentityTest, OfficialRenewalReloadsTheSession) {
  Session renewed;
  renewed.McAccessToken = "new";
  renewed.Username = "Steve";
  renewed.UUID = "u";
  ASSERT_TRUE(renewed.Save());
  int calls = 0;
  auto prev = SetOfficialSessionRefresher([&](const Context&) -> Result<bool> {
    ++calls;
    return true;
  });
  Session old = renewed;
  old.McAccessToken = "old";
  auto got = resolveLaunchIdentity(Context::Background(), "official", "", &old);
  SetOfficialSessionRefresher(prev);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got->AccessToken, "new");
}

TEST(Helpers, AgentArgumentAndUUIDs) {
  EXPECT_EQ(authlibAgentArg("/g/cache/authlib.jar", " https://api.example/mine/ "),
            "-javaagent:/g/cache/authlib.jar=https://api.example/mine");
  EXPECT_EQ(normalizeUUID(" 0A1B-2C "), "0a1b2c");
  EXPECT_EQ(ioReadAllLimited(std::string(40000, 'x')).size(), 32768u);
  EXPECT_EQ(ioReadAllLimited("short"), "short");
}

}  // namespace
}  // namespace kx::mine
