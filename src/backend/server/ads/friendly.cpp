#include "backend/server/ads/friendly.h"

#include <re2/re2.h>

namespace kx::server::ads {

namespace {

// Compiled once when the program starts; only read afterwards.
const re2::RE2 kMessagePattern(R"re("message"\s*:\s*"((?:[^"\\]|\\.)*)")re");

}  // namespace

std::optional<std::string> serverMessage(std::string_view text) {
  std::string captured;
  if (!re2::RE2::PartialMatch(text, kMessagePattern, &captured) || captured.empty()) return std::nullopt;
  std::string out;
  out.reserve(captured.size());
  for (size_t i = 0; i < captured.size(); ++i) {
    if (captured[i] == '\\' && i + 1 < captured.size() && captured[i + 1] == '"') continue;
    out.push_back(captured[i]);
  }
  return out;
}

Error friendlyErr(const Error& err) {
  if (auto msg = serverMessage(err.message())) return Error(*msg);
  return err;
}

}  // namespace kx::server::ads
