#pragma once
// Lexical path helpers with the semantics of Go's path/filepath on Linux
// (and of its path package, which cleans the same way): the settings,
// install and HTTP layers all build and compare paths with these.
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx {

// Shortest equivalent path: no "//", ".", or "a/.."; "" becomes ".".
std::string CleanPath(std::string_view p);
// Non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// All but the last element, cleaned.
std::string DirName(std::string_view p);
// target relative to base; fails ("Rel: can't make ... relative to ...")
// when one is rooted and the other is not, or base climbs out with "..".
Result<std::string> RelPath(std::string_view base, std::string_view target);
// Joined with the working folder when relative, then cleaned.
Result<std::string> AbsPath(std::string_view p);
// The running executable's own path (Go's os.Executable), "" when it cannot
// be found. A binary replaced on disk (" (deleted)") still names its path.
std::string ExecutablePath();
// An environment variable's value, "" when unset (Go's os.Getenv).
std::string Getenv(const char* name);

}  // namespace kx
