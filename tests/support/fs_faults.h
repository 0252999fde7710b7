#pragma once
// File-system faults a test can stage even as root: a thread that drops the
// capabilities that override file modes and ownership sees them bind again.
#include <functional>
#include <string>

namespace kx::testing {

// Runs fn on a thread of its own without CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER; capabilities are per thread, so the
// rest of the test keeps its own.
void WithoutFileCapabilities(const std::function<void()>& fn);

// Makes dir a sticky, world-writable folder owned by another user, and
// file in it that user's: a rename onto file then fails with "operation not
// permitted" inside WithoutFileCapabilities, while file stays readable and
// new files can still be made beside it. Needs root; false otherwise.
bool StageRenameRefusal(const std::string& dir, const std::string& file);

}  // namespace kx::testing
