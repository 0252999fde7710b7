#pragma once
// The loopback fake of the API's WebSocket (ws_fake_server.py), started
// for one test.
#include <functional>
#include <string>
#include <vector>

#include "backend/velkapi/friends/ws.h"
#include "core/goformat.h"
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

// Until a mark sent through the process's shared socket comes back, that
// socket may still be one being replaced (a test's ReconnectShared, or the
// process coming online), which takes what is sent to it along. Each try
// asks the fake to say a new {"type":"mark","n":n}; cameBack(n) waits a
// while for that one. False when none came back.
inline bool WaitSharedSocketLive(const std::function<bool(int n)>& cameBack) {
  for (int n = -1; n >= -30; --n) {
    if (!SendShared(Context::Background(), SayFrames{"say", {Sprintf(R"({"type":"mark","n":%d})", n)}})) return false;
    if (cameBack(n)) return true;
  }
  return false;
}

}  // namespace kx::velkapi::friends
