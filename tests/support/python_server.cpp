#include "support/python_server.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/tempdir.h"

namespace kx::testing {

PythonServer::PythonServer(const std::string& script, std::vector<std::string> args, std::string interpreter,
                           std::vector<std::string> env) {
  auto port = std::make_shared<std::promise<int>>();
  proc::Command cmd;
  cmd.path = std::move(interpreter);
  cmd.args = {SourceDir() + "/" + script};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.stdoutMode = proc::Output::Lines;
  cmd.stderrMode = proc::Output::Discard;
  cmd.onStdoutLine = [port, once = std::make_shared<std::once_flag>()](std::string_view line) {
    std::call_once(*once, [&] { port->set_value(std::stoi(std::string(line))); });
  };
  auto p = proc::Start(cmd);
  EXPECT_TRUE(p) << script << ": " << (p ? "" : p.error().message());
  if (!p) return;
  proc_ = std::move(*p);
  auto f = port->get_future();
  if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) port_ = f.get();
  EXPECT_NE(port_, 0) << script << " never printed its port";
}

}  // namespace kx::testing
