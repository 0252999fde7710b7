// The built executable in QA mode under a private display, driven the way
// a bench drives it: the port from the control file, every request made
// with curl. The network is a private namespace with loopback only, so the
// maker's API (at a port nobody serves) refuses every connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace kx::launcher::testing {
namespace {

using namespace std::chrono_literals;
using kx::testing::BinaryDir;
using kx::testing::EnvGuard;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Given to the launcher through its environment and used as the default token in curl(). The token
// test also appends one character to it, so a server that compared only a prefix would be caught.
constexpr const char* kToken = "bench-token-0123";

// Collects the child's output lines for the test to search. The callbacks may run on another
// thread than the test, so every access to the list takes the mutex.
class Lines {
 public:
  // The returned callback holds a plain pointer to this object, so the object has to outlive the
  // process that calls it.
  proc::LineFunc Fn() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Searches all lines kept so far, not only new ones, so a line that arrived before the call
  // still counts. The text must lie within a single line; false means the limit ran out.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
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

struct Curl {
  // Stays 0 when curl could not be run or no status line came back, which is how a refused
  // connection shows.
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // Parses without exceptions: a body that is not JSON gives a discarded value instead of a throw.
  json::Value json() const { return json::Value::parse(body, nullptr, false); }
};

class QABench : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entered before the launcher is started, so the child and every curl inherit the same
    // namespace and can reach each other over its loopback.
    auto net = kx::testing::EnterPrivateNetwork();
    ASSERT_TRUE(net) << net.error().message();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    env.Set("HOME", tmp / "home");
    env.Set("KESTROVA_QA", "1");
    // The process id keeps the instance names of test processes running side by side apart.
    env.Set("KESTROVA_QA_INSTANCE", "bench" + std::to_string(::getpid()));
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
    env.Set("KESTROVA_QA_FAKE_VERSION", "0.0.1");
    env.Set("VELKAPI_URL", "http://127.0.0.1:9");
    env.Set("KESTROVA_MONITORING_URL", "http://127.0.0.1:9");
    env.Set("KESTROVA_QA_CONTROL_FILE", control);
    env.Set("KESTROVA_QA_CONTROL_TOKEN", kToken);
    // The child inherits the test runner's environment, so values set there by chance are removed.
    for (const char* v : {"DEV", "KESTROVA_LOG_FILE", "KESTROVA_IPC", "KESTROVA_WINDOW_ID", "APPIMAGE"}) env.Unset(v);
  }
  void TearDown() override {
    // The pointer is null when set-up failed before start(), and the process has already ended
    // after a successful quit.
    if (launcher && !launcher->Exited()) {
      (void)launcher->Kill();
      // Waits for the end of the killed process, so it is gone before the temporary folder and the
      // line collector are destroyed.
      launcher->Wait();
    }
  }

  void start() {
    proc::Command cmd;
    cmd.path = binary;
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Lines;
    // Both streams feed one collector, so a test need not know which of them carries a message.
    cmd.onStdoutLine = out.Fn();
    cmd.onStderrLine = out.Fn();
    auto p = proc::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    launcher = std::move(*p);
  }
  // The port, once the control file is there (it is written before the
  // window opens).
  int waitPort() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      // Text that is not yet a complete JSON object is passed over and read again in the next
      // round.
      auto v = json::Value::parse(Slurp(control), nullptr, false);
      if (v.is_object() && v.contains("port")) return v["port"].get<int>();
      // Checked after the file, so a launcher that dies at start fails the test at once instead of
      // after 60 seconds.
      if (launcher->Exited()) break;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  // curl with the token header spelt headerName (none when empty).
  Curl curl(const std::string& method, const std::string& path, const std::string& bodyFile = "",
            const std::string& headerName = "X-QA-Token", const std::string& token = kToken) {
    // "-D -" sends the headers to standard output, which is captured, while "-o" puts the body in
    // a file; the two never have to be split apart.
    std::vector<std::string> args = {"-sS", "--max-time", "60", "-D", "-", "-o", tmp / "body"};
    // HEAD needs -I: with "-X HEAD" curl would still expect the body announced by Content-Length
    // and wait for it.
    if (method == "HEAD") args.push_back("-I");
    else args.insert(args.end(), {"-X", method});
    if (!headerName.empty()) args.insert(args.end(), {"-H", headerName + ": " + token});
    // --data-binary sends the file's bytes unchanged, where plain -d would drop line breaks.
    if (!bodyFile.empty()) args.insert(args.end(), {"--data-binary", "@" + bodyFile});
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    proc::Command cmd;
    cmd.path = "curl";
    cmd.args = args;
    cmd.stdoutMode = proc::Output::Capture;
    (void)std::filesystem::remove(tmp / "body");
    auto r = proc::Run(Context::Background(), cmd);
    Curl c;
    if (!r) return c;
    c.head = r->stdoutData;
    c.body = Slurp(tmp / "body");
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 Not Found" gives "404" at offset 9. The
    // length check keeps stoi from throwing on an empty head.
    if (c.head.size() > 12) c.status = std::stoi(c.head.substr(9, 3));
    return c;
  }
  // Gives the trimmed value of the first header with this name in any case, or an empty string
  // when there is none.
  static std::string header(const Curl& c, const std::string& name) {
    for (const auto& line : strings::Split(c.head, "\r\n")) {
      auto [k, v, found] = strings::Cut(line, ":");
      if (found && strings::EqualFold(k, name)) return strings::TrimSpace(v);
    }
    return "";
  }

  // Members are destroyed in reverse order: the process object goes before the collector its
  // callbacks point to, and the folder goes last. The control path is built from this folder, so
  // it must be declared after it.
  TempDir tmp;
  EnvGuard env;
  const std::string binary = BinaryDir() + "/kestrova";
  // The fixture does not create the "bench" folder; the launcher has to make it.
  const std::string control = tmp / "bench/control.json";
  Lines out;
  std::unique_ptr<proc::Process> launcher;
  int port = 0;
};

TEST_F(QABench, ABenchDrivesTheLauncherOverTheControlServer) {
  start();
  // curl() builds its address from this field, so it must be set before the first request.
  port = waitPort();
  ASSERT_NE(port, 0) << out.All();
  auto info = json::Value::parse(Slurp(control));
  EXPECT_EQ(info["version"], "0.0.1") << "the QA version";
  EXPECT_EQ(info["pid"], launcher->Pid());

  // The token: none, wrong, one byte longer; the header name in any case.
  for (const auto& [name, token] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"X-QA-Token", "wrong"}, {"X-QA-Token", std::string(kToken) + "5"}, {"x-qa-token", "BENCH"}}) {
    // The unknown path must give 401 rather than 404, so the token is checked before routing. The
    // refused quit must not end the launcher, which the later requests rely on.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/health"}, {"GET", "/nope"}, {"POST", "/quit"}}) {
      SCOPED_TRACE(name + "=" + token + " " + method + " " + path);
      auto r = curl(method, path, "", name, token);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "{\"error\":\"bad qa token\",\"ok\":false}\n");
    }
  }
  EXPECT_EQ(curl("GET", "/health", "", "x-qa-token").status, 200);
  EXPECT_EQ(curl("GET", "/health", "", "X-QA-TOKEN").status, 200);

  // The router's own answers.
  EXPECT_EQ(curl("GET", "/nope").status, 404);
  auto notAllowed = curl("DELETE", "/health");
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(header(notAllowed, "Allow"), "GET, HEAD");
  auto head = curl("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  // curl -I writes the head where the body would go; no body follows it.
  EXPECT_TRUE(head.body.ends_with("\r\n\r\n")) << head.body;
  EXPECT_EQ(head.body.find('{'), std::string::npos) << head.body;
  EXPECT_NE(header(head, "Content-Length"), "");

  // Health: the server's keys and the six of the launcher, in byte order.
  auto health = curl("GET", "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(header(health, "Content-Type"), "application/json; charset=utf-8");
  auto h = health.json();
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  std::vector<size_t> at;
  // The parsed object yields its keys sorted, so their offsets in the raw body rise only if the
  // server wrote them in that order. Quotes and colon in the search keep a value with the same
  // text from matching.
  for (const auto& k : keys) at.push_back(health.body.find("\"" + k + "\":"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << health.body;
  EXPECT_EQ(h["config_path"], tmp / "data/launcher.json");
  EXPECT_EQ(h["data_dir"], tmp / "data");
  EXPECT_EQ(h["instances_dir"], tmp / "games");
  EXPECT_EQ(h["api_endpoint"], "http://127.0.0.1:9");
  EXPECT_EQ(h["monitoring"], "http://127.0.0.1:9");
  EXPECT_EQ(h["dev_mode"], false);
  EXPECT_EQ(h["version"], "0.0.1");
  EXPECT_TRUE(health.body.ends_with("}\n"));
  auto metrics = curl("GET", "/metrics").json();
  EXPECT_GT(metrics["rss_bytes"].get<std::int64_t>(), 0);
  EXPECT_GT(metrics["goroutines"].get<std::int64_t>(), 1);

  // Operation routes.
  auto escaped = curl("POST", "/msg/%3Cx%3E");
  EXPECT_EQ(escaped.status, 500);
  EXPECT_NE(escaped.body.find("\\u003cx\\u003e"), std::string::npos) << escaped.body;
  // An empty name and a name with a further slash match no route, so these are 404 and not a
  // failed operation's 500.
  EXPECT_EQ(curl("POST", "/msg/").status, 404);
  EXPECT_EQ(curl("POST", "/msg/a/b").status, 404);

  const std::string settingsBefore = curl("GET", "/settings").json()["result"].dump();
  auto empty = curl("PUT", "/settings");
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(empty.json()["result"].is_null());
  EXPECT_NE(empty.json()["error"].get<std::string>(), "");
  // A body past 1 MiB never reaches the operation, cut or whole.
  (void)tmp.Write("big.json", R"({"language":"en_US","pad":")" + std::string(1 << 20, 'x') + "\"}");
  auto big = curl("PUT", "/settings", tmp / "big.json");
  // The padding alone is 1048576 bytes and the JSON around it adds 29, so the body is 1048605
  // bytes. It is valid JSON, so only its size can be the reason for the refusal.
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_EQ(big.json()["error"], "request body over 1048576 bytes") << big.body;
  EXPECT_EQ(curl("GET", "/settings").json()["result"].dump(), settingsBefore) << "settings unchanged";
  (void)tmp.Write("small.json", R"({"language":"en_US","downloadThreads":3})");
  auto small = curl("PUT", "/settings", tmp / "small.json");
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(small.json()["result"]["language"], "en_US");

  // The self-update's steps against the refused API, in the event log.
  auto check = curl("GET", "/update/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.json()["result"]["updateAvailable"], false);
  const auto end = std::chrono::steady_clock::now() + 60s;
  json::Value events;
  size_t domReady = 0, updateSteps = 0;
  while (std::chrono::steady_clock::now() < end) {
    events = curl("GET", "/events?since=0").json()["events"];
    // Each round reads the whole log again from 0, so the counts restart; otherwise the same event
    // would be counted once per round.
    domReady = updateSteps = 0;
    for (const auto& e : events) {
      domReady += e["kind"] == "dom_ready";
      updateSteps += e["kind"] == "launcher:update";
    }
    // The page and the update check report independently, so the loop waits for both kinds in
    // either order.
    if (domReady && updateSteps) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(domReady, 1u) << events.dump();
  ASSERT_GE(updateSteps, 1u) << events.dump();
  for (const auto& e : events)
    if (e["kind"] == "launcher:update") {
      // Every update event has to be the failed check, since no connection to the API can succeed.
      EXPECT_EQ(e["data"]["step"], "check_failed");
      EXPECT_EQ(e["data"]["status"]["currentVersion"], "0.0.1");
    }
  EXPECT_EQ(curl("GET", "/health").json()["dom_ready"], true);

  // Quit: answered first, then the launcher ends; the control file stays.
  auto quit = curl("POST", "/quit");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  EXPECT_EQ(launcher->Wait().code, 0) << out.All();
  EXPECT_TRUE(std::filesystem::exists(control));
  // With the connection refused curl prints no headers, so the status keeps its initial 0.
  EXPECT_EQ(curl("GET", "/health").status, 0) << "nothing listens any more";
}

// A plain file takes the name of the control file's parent folder, so the folder cannot be created
// and the launcher has to carry on without a server.
TEST_F(QABench, AControlFolderThatCannotBeMadeLeavesTheLauncherRunningWithoutTheServer) {
  (void)tmp.Write("bench", "a file where the folder should be");
  start();
  ASSERT_TRUE(out.WaitFor("qa: харнесс не запущен: qaharness: control dir: ")) << out.All();
  // The window's start-up runs on: its background update pass reports.
  EXPECT_TRUE(out.WaitFor("launcher background update: current version=0.0.1")) << out.All();
  EXPECT_FALSE(launcher->Exited());
}

}  // namespace
}  // namespace kx::launcher::testing
