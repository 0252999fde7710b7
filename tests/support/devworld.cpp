/*
 * Starts the development world as a Python child process and talks to it over HTTP. The
 * constructor reads the ready file once into ready_, which the user lookups search; Act and Fault
 * wrap their input as JSON and go through Control, which records a test failure when a call goes
 * wrong.
 */
#include "support/devworld.h"

#include <gtest/gtest.h>


#include "platform/http/client.h"
#include "support/yamux_peer.h"

namespace kx::testing {

std::string DevWorldEnv() { return "DEVWORLD_YAMUX_PEER=" + YamuxPeerPath(); }

DevWorld::DevWorld(std::vector<std::string> args) {
  const std::string readyFile = dir_ / "world.json";
  std::vector<std::string> all = {"--ready-file", readyFile, "--log", dir_ / "world.log"};
  all.insert(all.end(), args.begin(), args.end());
  // server_ is declared after dir_ and so destroyed before it: the folder with the log and the
  // ready file outlives the server.
  server_ = std::make_unique<PythonServer>("tools/devworld/devworld.py", std::move(all), "/usr/bin/python3",
                                           std::vector<std::string>{DevWorldEnv()});
  // The ready file is written before the port is printed.
  ready_ = json::Value::parse(Slurp(readyFile), nullptr, false);
  EXPECT_TRUE(ready_.is_object()) << "the development world wrote no ready file";
}

DevWorld::~DevWorld() = default;

int DevWorld::port() const { return server_ ? server_->port() : 0; }

namespace {
// Gives "" alike for a missing ready file, an unknown user and a user without this key.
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
  // Only a call without any reply ends here; a reply other than 200 fails the test too, but its
  // body is still returned.
  if (!r) return "";
  EXPECT_EQ(r->status_code, 200) << method << " " << path << ": " << r->body;
  return r->body;
}

json::Value DevWorld::Act(int user, const std::string& method, const std::string& path, const std::string& body) {
  // The call travels as data inside a control request, and the default body "null" becomes a JSON
  // null.
  json::Value call = {{"as", user}, {"method", method}, {"path", path},
                      {"body", json::Value::parse(body, nullptr, false)}};
  return json::Value::parse(Control("POST", "/_world/act", call.dump()), nullptr, false);
}

int DevWorld::Fault(const std::string& fault) {
  auto v = json::Value::parse(Control("POST", "/_world/faults", fault), nullptr, false);
  // 0 stands for a reply that is no object or carries no id.
  return v.is_object() ? v.value("id", 0) : 0;
}

}  // namespace kx::testing
