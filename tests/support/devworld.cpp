#include "support/devworld.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "platform/http/client.h"

namespace kx::testing {

DevWorld::DevWorld(std::vector<std::string> args) {
  const std::string readyFile = dir_ / "world.json";
  auto port = std::make_shared<std::promise<int>>();
  proc::Command cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {SourceDir() + "/tools/devworld/devworld.py", "--ready-file", readyFile, "--log", dir_ / "world.log"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdoutMode = proc::Output::Lines;
  cmd.stderrMode = proc::Output::Discard;
  cmd.onStdoutLine = [port, once = std::make_shared<std::once_flag>()](std::string_view line) {
    std::call_once(*once, [&] { port->set_value(std::stoi(std::string(line))); });
  };
  auto p = proc::Start(cmd);
  EXPECT_TRUE(p) << "devworld: " << (p ? "" : p.error().message());
  if (!p) return;
  proc_ = std::move(*p);
  auto f = port->get_future();
  if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) port_ = f.get();
  EXPECT_NE(port_, 0) << "the development world never printed its port";
  // The ready file is written before the port is printed.
  ready_ = json::Value::parse(Slurp(readyFile), nullptr, false);
  EXPECT_TRUE(ready_.is_object()) << "the development world wrote no ready file";
}

DevWorld::~DevWorld() {
  if (proc_ && !proc_->Exited()) {
    (void)proc_->Kill();
    proc_->Wait();
  }
}

namespace {
std::string userField(const json::Value& ready, int user, const char* key) {
  if (!ready.is_object() || !ready.contains("users")) return "";
  for (const auto& u : ready["users"])
    if (u.value("id", 0) == user) return u.value(key, "");
  return "";
}
}  // namespace

std::string DevWorld::Email(int user) const { return userField(ready_, user, "email"); }
std::string DevWorld::Password(int user) const { return userField(ready_, user, "password"); }

std::string DevWorld::Control(const std::string& method, const std::string& path, const std::string& body) {
  http::Client c;
  http::Request req(Context::Background(), method, url() + path);
  if (!body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.body = body;
  }
  auto r = c.Do(req);
  EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
  if (!r) return "";
  EXPECT_EQ(r->status_code, 200) << method << " " << path << ": " << r->body;
  return r->body;
}

json::Value DevWorld::Act(int user, const std::string& method, const std::string& path, const std::string& body) {
  json::Value spec = {{"as", user}, {"method", method}, {"path", path},
                      {"body", json::Value::parse(body, nullptr, false)}};
  return json::Value::parse(Control("POST", "/_world/act", spec.dump()), nullptr, false);
}

int DevWorld::Fault(const std::string& spec) {
  auto v = json::Value::parse(Control("POST", "/_world/faults", spec), nullptr, false);
  return v.is_object() ? v.value("id", 0) : 0;
}

}  // namespace kx::testing
