#pragma once
// The player's own Java settings for one pack: extra JVM arguments and the
// Java runtime the game runs on. They belong to this machine, not to the
// pack's content, so they live in the pack's cache folder: never in its
// record, its fingerprint or anything published or shared with friends.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace kx::mine::modload {

struct PackJavaSettings {
  // The arguments as the player typed them (quotes and all), so the page
  // shows them back unchanged; split again on every launch.
  std::string Args;
  // "" for the version's own runtime, else a Java major the launcher
  // installs ("8", "17", "21", "25").
  std::string Runtime;

  bool operator==(const PackJavaSettings&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using S = PackJavaSettings;
    return fields(field("args", &S::Args), field("runtime", &S::Runtime));
  }
};

// The runtimes a pack may ask for, in the order the page offers them.
const std::vector<std::string>& PackJavaRuntimes();

// Splits arguments as a shell would split words, without expanding
// anything: blanks separate, '...' is literal, "..." keeps blanks and
// takes \" and \\, a backslash outside quotes takes the next character.
// Every argument must be a JVM option (starting with "-") that leaves the
// launch's own class path and main class alone; control characters and
// texts over 4096 characters are refused. Errors are Russian texts for the
// player.
Result<std::vector<std::string>> SplitJavaArgs(std::string_view text);

// The Java major a runtime text names: 0 for "" (the version's own), or a
// Russian refusal for a runtime the launcher does not install.
Result<int> PackJavaMajor(std::string_view runtime);

// The settings of the pack folder; the defaults when none were saved.
Result<PackJavaSettings> ReadPackJavaSettings(std::string_view packDir);
// Checks both fields, then writes the file crash-safely; answers what was
// stored (trimmed).
Result<PackJavaSettings> WritePackJavaSettings(std::string_view packDir, const PackJavaSettings& s);

// What a launch of the pack takes from its settings.
struct PackJavaLaunch {
  std::vector<std::string> args;
  int major = 0;
};
Result<PackJavaLaunch> PackJavaLaunchSettings(std::string_view packDir);

}  // namespace kx::mine::modload
