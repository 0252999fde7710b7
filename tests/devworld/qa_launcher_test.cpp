// The built executable in QA mode against the development world, driven
// through its QA control interface as a page test drives it: signed in as
// a seeded user, its update check, a message sent and one received live,
// and its developer console signing in the same way. The network is a
// private namespace with loopback only: what the world does not serve is
// out of reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/proc/process.h"
#include "support/devworld.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "devworld-qa-token";

class DevWorldLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    world = std::make_unique<DevWorld>();
    ASSERT_NE(world->port(), 0);
    env.Set("HOME", tmp / "home");
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_INSTANCE", "devworld" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
    env.Set("KESTROVA_QA_FAKE_VERSION", "0.5.5");
    env.Set("VELKAPI_URL", world->url());
    env.Set("KESTROVA_MONITORING_URL", world->url());
    env.Set("KESTROVA_QA_ALLOW_HTTP", "1");
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", world->ready().value("release_pubkey", ""));
    env.Set("KESTROVA_QA_CONTROL_FILE", control);
    env.Set("KESTROVA_QA_CONTROL_TOKEN", kToken);
    for (const char* v : {"DEV", "KESTROVA_LOG_FILE", "KESTROVA_IPC", "KESTROVA_WINDOW_ID", "APPIMAGE"}) env.Unset(v);
  }
  void TearDown() override {
    if (launcher && !launcher->Exited()) {
      (void)launcher->Kill();
      launcher->Wait();
    }
  }

  void start() {
    proc::Command cmd;
    cmd.path = binary;
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    auto sink = [this](std::string_view line) {
      std::lock_guard lk(outMu);
      out += std::string(line) + "\n";
    };
    cmd.onStdoutLine = sink;
    cmd.onStderrLine = sink;
    auto p = proc::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    launcher = std::move(*p);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !launcher->Exited()) {
      auto v = json::Value::parse(Slurp(control), nullptr, false);
      if (v.is_object() && v.contains("port")) {
        port = v["port"].get<int>();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(outMu);
    FAIL() << "the launcher's QA control never came up:\n" << out;
  }

  // A control call; its envelope's "result" when "ok".
  json::Value qa(const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    http::Client c;
    http::Request req(Context::Background(), method, "http://127.0.0.1:" + std::to_string(port) + path);
    req.header.Set("X-QA-Token", kToken);
    if (!body.is_null()) {
      req.header.Set("Content-Type", "application/json");
      req.body = body.dump();
    }
    auto r = c.Do(req);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
    if (!r) return nullptr;
    auto v = json::Value::parse(r->body, nullptr, false);
    EXPECT_EQ(r->status_code, 200) << path << ": " << r->body;
    EXPECT_TRUE(v.is_object() && v.value("ok", false)) << path << ": " << r->body;
    return v.is_object() && v.contains("result") ? v["result"] : json::Value();
  }

  // Waits until the launcher has recorded an event whose text holds part.
  bool waitEvent(const std::string& name, const std::string& part) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      http::Client c;
      http::Request req(Context::Background(), "GET", "http://127.0.0.1:" + std::to_string(port) + "/events");
      req.header.Set("X-QA-Token", kToken);
      auto r = c.Do(req);
      if (r && strings::Contains(r->body, name) && strings::Contains(r->body, part)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The requests the world saw for a path, as its control route lists them.
  json::Value seen(const std::string& path) {
    return json::Value::parse(world->Control("GET", "/_world/requests?path=" + path), nullptr, false);
  }

  TempDir tmp;
  EnvGuard env;
  std::unique_ptr<DevWorld> world;
  const std::string binary = BinaryDir() + "/kestrova";
  const std::string control = tmp / "control.json";
  std::mutex outMu;
  std::string out;  // the launcher's output, for a failure's report
  std::unique_ptr<proc::Process> launcher;
  int port = 0;
};

TEST_F(DevWorldLauncher, SignsInChecksForTheReleaseAndSendsAndReceivesMessages) {
  start();
  ASSERT_NE(port, 0);
  auto login = qa("POST", "/auth/login", {{"email", world->Email(1)}, {"password", world->Password(1)}});
  ASSERT_TRUE(login.is_object()) << login.dump();
  EXPECT_TRUE(login.value("ok", false)) << login.dump();
  auto profile = qa("GET", "/profile");
  EXPECT_TRUE(strings::Contains(profile.dump(), "alina")) << profile.dump();

  auto update = qa("GET", "/update/check");
  ASSERT_TRUE(update.is_object()) << update.dump();
  EXPECT_TRUE(update.value("updateAvailable", false)) << update.dump();
  EXPECT_EQ(update.value("latestVersion", ""), "9.9.0");
  EXPECT_EQ(update.value("artifactKind", ""), "deb") << "a launcher outside an AppImage takes the deb";

  // The messenger's socket is up once the launcher says it is ready.
  ASSERT_TRUE(waitEvent("messenger:ready", "at")) << "the messenger never came up";
  auto sent = qa("POST", "/msg/send", {{"conversation_id", 1}, {"client_message_id", "qa-1"}, {"kind", 1},
                                       {"body", "из лаунчера"}});
  EXPECT_TRUE(strings::Contains(sent.dump(), "из лаунчера")) << sent.dump();
  auto posted = seen("/api/msg/conversations/1/messages");
  ASSERT_TRUE(posted.is_array());
  bool fromAlina = false;
  for (const auto& r : posted) fromAlina |= r.value("method", "") == "POST" && r.value("user", 0) == 1;
  EXPECT_TRUE(fromAlina) << posted.dump();

  auto answer = world->Act(2, "POST", "/api/msg/conversations/1/messages",
                           R"({"client_message_id":"b-qa","kind":1,"body":"ответ через мир"})");
  EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
  EXPECT_TRUE(waitEvent("messenger:event", "ответ через мир")) << "boris's message never reached the launcher";
}

TEST_F(DevWorldLauncher, TheConsoleSignsInAsASeededUser) {
  proc::Command cmd;
  cmd.path = binary;
  cmd.args = {"-console"};
  cmd.stdinMode = proc::Input::Bytes;
  cmd.stdinData = "auth-velkauth " + world->Email(2) + " " + world->Password(2) + "\nauth-whoami\nexit\n";
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  ScopedContext ctx(Context::Background(), 120s);
  auto r = proc::Run(ctx.ctx(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(strings::Contains(r->stdoutData, "> ok\n")) << r->stdoutData << r->stderrData;
  auto auth = seen("/user/auth");
  ASSERT_TRUE(auth.is_array());
  EXPECT_EQ(auth.size(), 1u) << auth.dump();
  // QA mode keeps the session in the game folder: the world's tokens name
  // the user they were issued to.
  EXPECT_TRUE(strings::Contains(Slurp(tmp / "games/cache/session_store.json"), "dw-launcher-2-"))
      << Slurp(tmp / "games/cache/session_store.json");
}

}  // namespace
}  // namespace kx::testing
