#pragma once
// Small named texts kept across runs: what the page remembers of its own
// state, and a few values back-end areas keep for themselves (play
// statistics, a persisted public id, the proxy choice of the catalogs).
// One file, "uistate", in the settings folder; every entry in the bucket
// "uimemory"; keys are trimmed of surrounding blanks, values kept as given.
// Every call is safe from any thread.
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/kv/handle.h"

namespace kx::uimemory {

inline constexpr std::string_view kFileName = "uistate";
inline constexpr std::string_view kBucket = "uimemory";

// The stored text; "ui memory key not found: <key>" when there is none.
Result<std::string> Get(std::string_view key);
// Stores text under key, replacing what was there.
Status Set(std::string_view key, std::string_view value);
// Removing a key that is not there is no error.
Status Delete(std::string_view key);
// Opens the store, creating file and bucket as needed.
Status Create();

// Replaces the lookup of the folder (tests point it at their own); returns
// the previous one.
kv::DirFunc SetBaseDirFunc(kv::DirFunc fn);
// Closes the open handle; the next call opens the store again.
void Close();

}  // namespace kx::uimemory
