#pragma once
// The messenger's fake of the maker's API (messenger_fake.py, written with
// python3's websockets library): the realtime socket at "/api/ws" and a few
// REST replies on one loopback port, steered over plain HTTP.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "support/python_server.h"
#include "support/tempdir.h"

namespace kx::testing {

class MessengerFake {
 public:
  // token: the bearer the fake accepts; replies: REST replies by path;
  // port: where it listens, 0 for any free port.
  explicit MessengerFake(const std::string& token, const std::map<std::string, std::string>& replies = {},
                         int port = 0) {
    std::string file;
    if (!replies.empty()) {
      std::string obj = "{";
      for (const auto& [path, body] : replies) obj += (obj.size() > 1 ? "," : "") + json::Marshal(path) + ":" + body;
      file = dir_.Write("replies.json", obj + "}");
    }
    std::vector<std::string> args = {token, file};
    if (port != 0) args.push_back(std::to_string(port));
    py_ = std::make_unique<PythonServer>("tests/backend/server/messenger/messenger_fake.py", std::move(args));
  }

  std::string url() const { return py_->url(); }

  // The frame goes to every open connection, or to those of one client
  // kind; the answer comes once it is written. Returns how many got it.
  int Push(const std::string& frame, const std::string& kind = "") {
    std::string q = "/ctl/push?frame=" + http::QueryEscape(frame);
    if (!kind.empty()) q += "&kind=" + http::QueryEscape(kind);
    return count(get(q), "sent");
  }
  int Drop() { return count(get("/ctl/drop"), "dropped"); }
  void Refuse(bool on) { get(std::string("/ctl/refuse?on=") + (on ? "1" : "0")); }

  struct Conns {
    int accepted = 0;
    int open = 0;
    std::vector<std::string> kinds;
    std::vector<std::string> openKinds;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("accepted", &Conns::accepted), field("open", &Conns::open), field("kinds", &Conns::kinds),
                    field("open_kinds", &Conns::openKinds));
    }
    // Open connections of one client kind.
    int OpenOf(std::string_view kind) const { return static_cast<int>(std::ranges::count(openKinds, kind)); }
  };
  // Every frame the clients sent, in order.
  std::vector<std::string> Received() {
    return json::Parse<std::vector<std::string>>(get("/ctl/received")).value_or(std::vector<std::string>{});
  }
  Conns Connections() { return json::Parse<Conns>(get("/ctl/conns")).value_or(Conns{}); }
  // Every message sent to the fake, in order: its path and JSON body.
  std::vector<json::Value> Posted() {
    auto v = json::Value::parse(get("/ctl/posted"), nullptr, false);
    return v.is_array() ? std::vector<json::Value>(v.begin(), v.end()) : std::vector<json::Value>{};
  }

 private:
  std::string get(const std::string& path) {
    http::Client c;
    // The fake's control answers at once; the limit only keeps a broken
    // fake from hanging the test.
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

// Page events as a window would receive them, with the window context
// each went to.
class PageEvents {
 public:
  struct Event {
    const void* window;
    std::string name;
    std::string payload;
  };
  std::function<void(const Context&, const std::string&, std::string)> Emitter() {
    return [this](const Context& ctx, const std::string& name, std::string payload) {
      std::lock_guard lk(mu_);
      all_.push_back({ctx.node().get(), name, std::move(payload)});
      cv_.notify_all();
    };
  }
  std::vector<Event> All() {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::vector<Event> Named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : All())
      if (e.name == name) out.push_back(e);
    return out;
  }
  size_t Count(const std::string& name) { return Named(name).size(); }
  bool WaitCount(const std::string& name, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t c = 0;
      for (auto& e : all_) c += e.name == name;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_;
};

}  // namespace kx::testing
