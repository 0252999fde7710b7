#pragma once
// What QA mode changes at process start, and the single-instance id that
// keeps each QA instance apart from the user's launcher and from the
// other instances.
#include <functional>
#include <string>
#include <string_view>

namespace kx::app::qaharness {

// In QA mode: a non-blank KESTROVA_QA_FAKE_VERSION replaces version (and is
// removed from the environment so processes started later do not inherit
// it); then the QA folders and apiBase() are logged. Outside QA mode
// nothing is read, logged or changed. Runs before any other thread exists.
void applyQAEnvironment(std::string& version, const std::function<std::string()>& apiBase);

// "com.kestrova.launcher", or in QA mode "com.kestrova.launcher.qa." and
// the cleaned KESTROVA_QA_INSTANCE ("qa" when blank).
std::string qaSingleInstanceID();

// One character per character of s (UTF-8; an invalid byte is one): ASCII
// letters, digits, "-" and "." stay, everything else becomes "_".
std::string sanitizeLockID(std::string_view s);

}  // namespace kx::app::qaharness
