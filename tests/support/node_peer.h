#pragma once
// Runs one of the Node.js peers in tests/node (independent readers and
// writers of our formats, installed by scripts/deps.sh).
#include <string>
#include <vector>

#include "core/error.h"

namespace kx::testing {

// node tests/node/<script> args...: its standard output, or an error that
// carries its standard error.
Result<std::string> RunNodePeer(const std::string& script, const std::vector<std::string>& args);

}  // namespace kx::testing
