#pragma once
// The loopback fake of the API's WebSocket (ws_fake_server.py), started
// for one test.
#include <string>
#include <vector>

#include "core/json.h"
#include "support/python_server.h"

namespace kx::velkapi::friends {

// The python server, started for one test; given a certificate and its
// key files, it serves TLS.
class PyWSServer : public kx::testing::PythonServer {
 public:
  explicit PyWSServer(const std::string& acceptedToken, const std::string& certFile = "",
                      const std::string& keyFile = "")
      : PythonServer("tests/backend/velkapi_core/ws_fake_server.py", args(acceptedToken, certFile, keyFile)) {}

 private:
  static std::vector<std::string> args(const std::string& token, const std::string& cert, const std::string& key) {
    std::vector<std::string> a{token};
    if (!cert.empty()) a.insert(a.end(), {cert, key});
    return a;
  }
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
