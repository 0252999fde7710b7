#pragma once
// The Node.js fake of the hosting API, the node's file links and its
// console daemon (tests/node/hosting_fake.js), and a small client for its
// control routes.
#include <string>

#include "core/json.h"
#include "platform/http/client.h"
#include "support/python_server.h"

namespace kx::testing {

class HostingFake {
 public:
  HostingFake() : srv_("tests/node/hosting_fake.js", {}, "node") {}
  std::string url() const { return srv_.url(); }
  int port() const { return srv_.port(); }

  // Merges the settings into the fake's.
  void Control(const json::Value& settings) const { (void)post("/_control", settings.dump()); }
  // Sends frames to every open daemon socket (binary frames when asked);
  // close ends the sockets afterwards. The number of sockets.
  int Push(const std::vector<std::string>& frames, bool binary = false, bool close = false) const {
    json::Value body{{"frames", frames}, {"binary", binary}, {"close", close}};
    auto r = post("/_push", body.dump());
    return r.empty() ? 0 : json::Value::parse(r).value("sent", 0);
  }
  json::Value Log() const {
    http::Client c;
    auto r = c.Get(Context::Background(), url() + "/_log");
    return r ? json::Value::parse(r->body) : json::Value::array();
  }
  // The log's entries of one kind.
  std::vector<json::Value> Entries(const std::string& kind) const {
    std::vector<json::Value> out;
    for (auto& e : Log())
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }

 private:
  std::string post(const std::string& path, const std::string& body) const {
    http::Client c;
    auto r = c.PostJSON(Context::Background(), url() + path, body);
    return r ? r->body : "";
  }
  PythonServer srv_;
};

}  // namespace kx::testing
