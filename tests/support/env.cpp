/*
 * Saves a variable's value before changing it and puts all saved ones back on destruction.
 */
#include "support/env.h"

#include <cstdlib>

namespace kx::testing {

void EnvGuard::remember(const std::string& name) {
  // Only the first change saves; a second one would record the test's own value as the original.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvGuard::Set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::Unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  for (auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

}  // namespace kx::testing
