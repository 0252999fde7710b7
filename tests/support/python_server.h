#pragma once
// A loopback server written in python3 (with Debian's libraries: websockets,
// ...) that a test starts: the script prints its port on its first line,
// then serves until the object goes.
#include <memory>
#include <string>
#include <vector>

#include "platform/proc/process.h"

namespace kx::testing {

class PythonServer {
 public:
  // script: a path under the project's source root; interpreter: the
  // program that runs it (a Node.js peer under tests/node takes node);
  // env: "KEY=value" entries laid over the test's environment.
  PythonServer(const std::string& script, std::vector<std::string> args,
               std::string interpreter = "/usr/bin/python3", std::vector<std::string> env = {});
  // 0 when the server never printed its port (the test has failed then).
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<proc::Process> proc_;
  int port_ = 0;
};

}  // namespace kx::testing
