#pragma once
// The friends area's fake of the maker's API (friends_fake.py): the
// realtime socket at "/api/ws" and the friends REST calls on one loopback
// port, steered over plain HTTP.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace kx::testing {

class FriendsFake {
 public:
  struct Route {
    int status = 200;
    json::Value body;
  };
  // token: the bearer the fake accepts; routes by "METHOD /path".
  FriendsFake(const std::string& token, const std::map<std::string, Route>& routes) {
    json::Value obj = json::Value::object();
    for (const auto& [key, r] : routes) obj[key] = {{"status", r.status}, {"body", r.body}};
    py_ = std::make_unique<PythonServer>("tests/backend/server/friends/friends_fake.py",
                                         std::vector<std::string>{token, dir_.Write("routes.json", obj.dump())});
  }

  int port() const { return py_->port(); }
  std::string url() const { return py_->url(); }

  // The frame goes to every open connection; returns how many got it.
  int Push(const std::string& frame) { return count(get("/ctl/push?frame=" + http::QueryEscape(frame)), "sent"); }
  int Drop() { return count(get("/ctl/drop"), "dropped"); }
  int Open() { return count(get("/ctl/conns"), "open"); }

  struct Request {
    std::string method, path, auth, body;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("method", &Request::method), field("path", &Request::path), field("auth", &Request::auth),
                    field("body", &Request::body));
    }
  };
  // The REST calls received, in order.
  std::vector<Request> Requests() { return json::Parse<std::vector<Request>>(get("/ctl/requests")).value_or(std::vector<Request>{}); }

 private:
  std::string get(const std::string& path) {
    http::Client c;
    auto r = c.Get(Context::Background(), url() + path);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
    if (!r) return "";
    EXPECT_EQ(r->status_code, 200) << path;
    return r->body;
  }
  static int count(const std::string& body, const std::string& key) {
    auto m = json::Parse<std::map<std::string, int>>(body);
    return m ? (*m)[key] : -1;
  }

  TempDir dir_;
  std::unique_ptr<PythonServer> py_;
};

}  // namespace kx::testing
