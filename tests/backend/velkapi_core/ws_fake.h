#pragma once
// The loopback fake of the API's WebSocket (ws_fake_server.py), started
// for one test.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::velkapi::friends {

// The python server, started for one test; given a certificate and its
// key files, it serves TLS.
class PyWSServer {
 public:
  explicit PyWSServer(const std::string& acceptedToken, const std::string& certFile = "",
                      const std::string& keyFile = "") {
    auto port = std::make_shared<std::promise<int>>();
    proc::Command cmd;
    cmd.path = "/usr/bin/python3";
    cmd.args = {kx::testing::SourceDir() + "/tests/backend/velkapi_core/ws_fake_server.py", acceptedToken};
    if (!certFile.empty()) cmd.args.insert(cmd.args.end(), {certFile, keyFile});
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Discard;
    cmd.onStdoutLine = [port, once = std::make_shared<std::once_flag>()](std::string_view line) {
      std::call_once(*once, [&] { port->set_value(std::stoi(std::string(line))); });
    };
    auto p = proc::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    proc_ = std::move(*p);
    auto f = port->get_future();
    if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) port_ = f.get();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::unique_ptr<proc::Process> proc_;
  int port_ = 0;
};

// Asks the fake to send each of frames as a frame of its own.
struct SayFrames {
  std::string type = "say";
  std::vector<std::string> frames;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &SayFrames::type), field("frames", &SayFrames::frames));
  }
};

}  // namespace kx::velkapi::friends
