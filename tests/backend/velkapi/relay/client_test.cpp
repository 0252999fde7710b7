// The relay API client against a loopback fake of its two paths.
#include <gtest/gtest.h>

#include "backend/velkapi/relay/client.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::velkapi::relay {
namespace {

constexpr const char* kSecret = "s3cr3t-v4lue";

class RelayClientTest : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    env.Unset("KESTROVA_VELKAPI_DEBUG");
    log::SetCaptureSink(
        [](std::string_view line, void* self) {
          auto* t = static_cast<RelayClientTest*>(self);
          std::lock_guard lk(t->logMu);
          t->lines.emplace_back(line);
        },
        this);
  }
  void TearDown() override {
    log::SetCaptureSink(nullptr, nullptr);
    for (const auto& l : lines) EXPECT_FALSE(strings::Contains(l, kSecret)) << "secret in a log line: " << l;
    APIFixture::TearDown();
  }
  Result<JoinSessionResponse> join() {
    auto r = ConnectRelayWithContext(Context::Background(), "sid", "Steve", "uuid-1", "velkapi");
    if (!r) {
      EXPECT_FALSE(strings::Contains(r.error().message(), kSecret)) << r.error().message();
    }
    return r;
  }
  Result<CreateSessionResponse> create() {
    auto r = CreateRelayWithContext(Context::Background(), "World", "1.20.1", 25565, std::nullopt, "velkapi", "friends");
    if (!r) {
      EXPECT_FALSE(strings::Contains(r.error().message(), kSecret)) << r.error().message();
    }
    return r;
  }
  std::mutex logMu;
  std::vector<std::string> lines;
};

const std::string kCreateKeys =
    R"("relay_id":"r1","session_id":"s1","ip":"10.0.0.1","port":7000,"secret_message":"s3cr3t-v4lue","network_limit":12.5)";
const CreateSessionResponse kCreated{"r1", "s1", "10.0.0.1", 7000, kSecret, 12.5};

TEST_F(RelayClientTest, CreateRepliesAsOneTable) {
  StoreSession(SignedIn("T1"));
  const std::string big(5 << 20, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<CreateSessionResponse> want;  // else the error text
    std::string wantErr;
  } cases[] = {
      {"ok false with message", 200, R"({"ok":false,"message":" nope "})", std::nullopt, "velkapi error: nope"},
      {"status false only", 200, R"({"status":false})", std::nullopt, R"(velkapi error: {"status":false})"},
      {"ok decides over status", 200, R"({"ok":true,"status":false,)" + kCreateKeys + "}", kCreated, ""},
      {"data of an envelope", 200, R"({"status":true,"data":{)" + kCreateKeys + "}}", kCreated, ""},
      {"plain record", 200, "{" + kCreateKeys + "}", kCreated, ""},
      {"status true only", 200, R"({"status":true})", CreateSessionResponse{}, ""},
      {"bad data", 200, R"({"status":true,"data":{"port":"x"}})", std::nullopt,
       "decode velkapi data: json: cannot unmarshal string into Go struct field port of type int"},
      {"not JSON", 200, "<html>oops</html>", std::nullopt, "cannot decode response: <html>oops</html>"},
      {"over 4 MiB", 201, big, std::nullopt, "cannot decode response: " + big.substr(0, 4 << 20)},
      {"409", 409, R"({"error":"busy"})", std::nullopt, R"(http 409 POST: )" + srv.url() +
                                                              R"(/api/relay/create: {"error":"busy"})"},
  };
  for (const auto& c : cases) {
    Script("POST", "/api/relay/create", {{c.status, c.body}});
    auto r = create();
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.wantErr.size() > 200) {
        EXPECT_TRUE(r.error().message() == c.wantErr) << c.name;
      } else {
        EXPECT_EQ(r.error().message(), c.wantErr) << c.name;
      }
    }
  }
  auto reqs = RequestsTo("/api/relay/create");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].body,
            R"({"world_name":"World","version":"1.20.1","local_port":25565,"modpack_hash":null,"online_mod":"velkapi","can_connect":"friends"})");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer T1");
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
}

TEST_F(RelayClientTest, StatusErrorsAndTransportFailures) {
  StoreSession(SignedIn("T1"));
  Script("POST", "/api/relay/join", {{404, "gone"}});
  auto r = join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(HTTPStatus(r.error()), 404);
  EXPECT_EQ(r.error().message(), "http 404 POST: " + srv.url() + "/api/relay/join: gone");
  EXPECT_TRUE(IsNotFound(Wrap(r.error(), "join relay"))) << "found through wrapping";

  Script("POST", "/api/relay/join", {{409, ""}});
  r = join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsNotFound(r.error()));
  EXPECT_EQ(HTTPStatus(r.error()), 409);
  EXPECT_EQ(r.error().message(), "http 409 POST: " + srv.url() + "/api/relay/join");
  EXPECT_EQ(httpStatusError(500, "", "", "body").message(), "http 500 HTTP");

  SelectEndpoint(kx::testing::RefusedURL());
  r = join();
  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatus(r.error()), 0);
  EXPECT_TRUE(strings::Contains(r.error().message(), "connection refused")) << r.error().message();
  EXPECT_EQ(HTTPStatus(Status{}), 0);

  StoreSession(SignedIn(""));
  r = join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty launcher bearer token (do auth-microsoft or auth-velkauth)");
}

TEST_F(RelayClientTest, OneTokenRefresh) {
  struct Case {
    const char* name;
    std::string refreshToken;
    std::vector<std::pair<int, std::string>> replies;
    int wantStatus;
    std::string wantBody;
    size_t wantRequests;
    size_t wantRefreshes;
    std::string wantToken;
  } cases[] = {
      {"no refresh token", "", {{401, "first"}}, 401, "first", 1, 0, "T1"},
      {"403, refresh, 500", "R1", {{403, "first"}, {500, "second"}}, 403, "first", 2, 1, "T2"},
      {"401, refresh, 401", "R1", {{401, "first"}, {401, "second"}}, 401, "first", 2, 1, "T2"},
  };
  for (const auto& c : cases) {
    const size_t joins0 = RequestsTo("/api/relay/join").size();
    const size_t refreshes0 = RequestsTo("/user/refresh/launcher").size();
    GrantRefresh("T2");
    StoreSession(SignedIn("T1", c.refreshToken));
    Script("POST", "/api/relay/join", c.replies);
    auto r = join();
    ASSERT_FALSE(r) << c.name;
    auto* h = As<HTTPStatusError>(r.error());
    ASSERT_NE(h, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(h->Status, c.wantStatus) << c.name;
    EXPECT_EQ(h->Body, c.wantBody) << c.name;
    auto joins = RequestsTo("/api/relay/join");
    EXPECT_EQ(joins.size() - joins0, c.wantRequests) << c.name;
    EXPECT_EQ(RequestsTo("/user/refresh/launcher").size() - refreshes0, c.wantRefreshes) << c.name;
    EXPECT_EQ(StoredSession().LauncherToken, c.wantToken) << c.name;
    if (c.wantRequests == 2) {
      EXPECT_EQ(joins.back().header.Get("Authorization"), "Bearer T2") << c.name;
    }
  }
  // A retried 2xx reply reads the record first, then the envelope.
  GrantRefresh("T3");
  StoreSession(SignedIn("T1", "R1"));
  Script("POST", "/api/relay/join", {{401, ""}, {200, R"({"status":true})"}});
  auto r = join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, JoinSessionResponse{});
  GrantRefresh("T4");
  StoreSession(SignedIn("T1", "R1"));
  Script("POST", "/api/relay/join", {{401, ""}, {200, "[1]"}});
  r = join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot decode response: [1]");
}

TEST_F(RelayClientTest, TolerantJoinReader) {
  struct Case {
    const char* body;
    int localPort;
    const char* serverName;
    double limit;
  } cases[] = {
      {R"({"localPort":25566,"serverName":"  Big World "})", 25566, "Big World", 0},
      {R"({"local_port":0,"localPort":25566,"server_name":"","serverName":"x"})", 0, "", 0},
      {R"({"local_port":null,"localPort":3,"network_limit":null})", 3, "", 0},
      {R"({"network_limit":2.5})", 0, "", 2.5},
  };
  for (const auto& c : cases) {
    auto j = json::Parse<JoinSessionResponse>(c.body);
    ASSERT_TRUE(j) << c.body;
    EXPECT_EQ(j->LocalPort, c.localPort) << c.body;
    EXPECT_EQ(j->ServerName, c.serverName) << c.body;
    EXPECT_DOUBLE_EQ(j->NetworkLimit, c.limit) << c.body;
  }
  auto j = *json::Parse<JoinSessionResponse>(
      R"({"session_id":"s","local_port":1,"server_name":"n","modpack":{"name":"P"},"ip":"::1","port":9,"secret_message":"k","network_limit":1})");
  ASSERT_TRUE(j.Modpack);
  EXPECT_EQ(j.Modpack->name, "P");
  EXPECT_EQ(json::Marshal(j), R"({"session_id":"s","ip":"::1","port":9,"secret_message":"k","network_limit":1})");
  EXPECT_FALSE(json::Parse<JoinSessionResponse>(R"({"port":"9"})"));

  // Inside an envelope, through the client.
  StoreSession(SignedIn("T1"));
  Script("POST", "/api/relay/join", {{200, R"({"status":true,"data":{"localPort":25570,"ip":"h","port":1}})"}});
  auto r = join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->LocalPort, 25570);
  auto req = RequestsTo("/api/relay/join");
  EXPECT_EQ(req.back().body, R"({"session_id":"sid","username":"Steve","uuid":"uuid-1","online_mod":"velkapi"})");
}

TEST_F(RelayClientTest, DebugLogMasksAndCuts) {
  StoreSession(SignedIn("T1"));
  const std::string reply = R"({"status":true,"data":{"secret_message":"s3cr3t-v4lue","port":1},"secretMessage":"s3cr3t-v4lue"})";
  struct Case {
    const char* value;
    bool logs;
  } cases[] = {{"1", true}, {" yes ", true}, {"FALSE", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    env.Set("KESTROVA_VELKAPI_DEBUG", c.value);
    lines.clear();
    Script("POST", "/api/relay/join", {{200, reply}});
    ASSERT_TRUE(join());
    if (!c.logs) {
      EXPECT_TRUE(lines.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.value;
    EXPECT_TRUE(strings::HasSuffix(strings::TrimSpace(lines[0]),
                                   "[velkapi] resp url=" + srv.url() +
                                       R"(/api/relay/join json={"data":{"port":1,"secret_message":"***"},"secretMessage":"***","status":true})"))
        << lines[0];
  }
  env.Set("KESTROVA_VELKAPI_DEBUG", "1");
  lines.clear();
  const std::string longBody = "not json " + std::string(10000, 'y');
  Script("POST", "/api/relay/join", {{500, longBody}});
  ASSERT_FALSE(join());
  ASSERT_EQ(lines.size(), 1u);
  auto at = lines[0].find("json=");
  EXPECT_EQ(strings::TrimSpace(lines[0].substr(at + 5)), longBody.substr(0, 8192));
}

TEST_F(RelayClientTest, QuotedBodiesNeverCarryTheSecret) {
  StoreSession(SignedIn("T1"));
  env.Set("KESTROVA_VELKAPI_DEBUG", "1");
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      // A malformed 2xx join reply, cut in the middle.
      {200, R"({"secret_message":"s3cr3t-v4lue","port":)", R"(cannot decode response: {"secret_message":"***","port":)"},
      {200, R"({"secretMessage" : "s3cr3t-v4lue)", R"(cannot decode response: {"secretMessage" : "***")"},
      {200, R"({"ok":false,"secret_message":"s3cr3t-v4lue"})",
       R"(velkapi error: {"ok":false,"secret_message":"***"})"},
  };
  for (const auto& c : cases) {
    Script("POST", "/api/relay/join", {{c.status, c.body}});
    auto r = join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  Script("POST", "/api/relay/join", {{409, R"({"data":{"secret_message":"s3cr3t-v4lue"}})"}});
  auto r = join();
  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatus(r.error()), 409);
  EXPECT_TRUE(strings::HasSuffix(r.error().message(), R"({"data":{"secret_message":"***"}})")) << r.error().message();
  EXPECT_EQ(maskSecrets(R"(["secret_message", "secret_message":7, "secretMessage":"a\"b"])"),
            R"(["secret_message", "secret_message":"***", "secretMessage":"***"])");
}

}  // namespace
}  // namespace kx::velkapi::relay
