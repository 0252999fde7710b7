#pragma once
// Fixtures that cost seconds of CPU to make (a JDK tool, a compiler) and
// are the same for every test that asks. Each test runs in its own
// process, so a static would make them once per test: they are kept
// under the test binary's folder instead.
#include <functional>
#include <string>

namespace kx::testing {

// The folder that holds what `make` wrote for `key`, made by the first
// process to ask while the others wait on a lock. `make` fills the empty
// folder it is given; the folder is renamed into place only after it
// returns, so a folder at its final path is whole. Keys are digests of
// everything that goes into the fixture.
std::string BuiltOnce(const std::string& key, const std::function<void(const std::string& work)>& make);

}  // namespace kx::testing
