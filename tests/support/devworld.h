#pragma once
// The development world (tools/devworld) started for one test: the maker's
// services seeded on a loopback port of their own, steered through the
// world's control route "/_world/".
//
//   kx::testing::DevWorld world;
//   env.Set("VELKAPI_URL", world.url());
//   world.Act(2, "POST", "/api/msg/conversations/1/messages", R"({"body":"hi"})");
//   world.Fault(R"({"kind":"status","path":"/api/friends","status":503,"times":1})");
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace kx::testing {

// The environment entry that gives the world's relay the yamux peer of
// this build (the world otherwise looks in the checkout's build/).
std::string DevWorldEnv();

class DevWorld {
 public:
  // args go to the world's command line (e.g. "--public").
  explicit DevWorld(std::vector<std::string> args = {});
  ~DevWorld();
  DevWorld(const DevWorld&) = delete;
  DevWorld& operator=(const DevWorld&) = delete;

  // 0 when the world never printed its port (the test has failed then).
  int port() const;
  // "http://127.0.0.1:PORT", the base of every service the world serves.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The ready file's object: base URLs, the release key, the seeded users.
  const json::Value& ready() const { return ready_; }
  std::string Email(int user) const;
  std::string Password(int user) const;

  // A control call; the reply's body ("" and a test failure when it fails).
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "");
  // An API call made as the seeded user (the other side of a two-user
  // test): {"status": <http status>, "body": <reply>}.
  json::Value Act(int user, const std::string& method, const std::string& path, const std::string& body = "null");
  // Arms a fault ({"kind", "path", "method", "status", "delay_ms", "times", "user"}); its id.
  int Fault(const std::string& fault);
  void ClearFaults() { Control("DELETE", "/_world/faults"); }

 private:
  TempDir dir_;
  std::unique_ptr<PythonServer> server_;
  json::Value ready_;
};

}  // namespace kx::testing
