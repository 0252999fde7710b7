#include "support/node_peer.h"

#include "core/goformat.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::testing {

Result<std::string> RunNodePeer(const std::string& script, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.path = "node";
  cmd.args = {SourceDir() + "/tests/node/" + script};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto done = proc::Run(Context::Background(), cmd);
  if (!done) {
    auto* exit = As<proc::ExitError>(done.error());
    return Fail(Sprintf("node %s: %v: %s", script, done.error(), exit ? exit->stderrData : ""));
  }
  return done->stdoutData;
}

}  // namespace kx::testing
