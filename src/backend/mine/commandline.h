#pragma once
// The last steps before the game process starts: the process command and
// its one-line description, the clean-up of argument files a launch may
// leave behind, the console Java executable and the emptying of the game's
// skin caches.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/proc/process.h"

namespace kx::mine {

// The command and the context it is bound to: the launch kills the
// process when ctx ends.
struct JavaLaunchCommand {
  proc::Command cmd;
  Context ctx;
};
struct BuiltJavaCommand {
  JavaLaunchCommand command;
  std::string description;
  std::string argFile;  // always empty: the arguments go to the process directly
};
// ctx may be null: the background context is used.
Result<BuiltJavaCommand> buildJavaLaunchCommand(const Context* ctx, const std::string& javaPath,
                                                const std::string& versionDir, const std::vector<std::string>& args,
                                                int javaMajor, const std::string& mainClass);
int countClasspathEntries(const std::vector<std::string>& args);

// Argument files of one launch: removed 60 s after the start, or at once
// on the way out, whichever comes first.
class argFileCleanup {
 public:
  explicit argFileCleanup(std::chrono::nanoseconds delay = std::chrono::seconds(60)) : delay_(delay) {}
  ~argFileCleanup();
  argFileCleanup(const argFileCleanup&) = delete;
  argFileCleanup& operator=(const argFileCleanup&) = delete;

  void track(const std::vector<std::string>& paths);
  void removeLater();
  void removeNow();
  bool armed() const;
  std::vector<std::string> tracked() const;

 private:
  std::chrono::nanoseconds delay_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::optional<std::pair<Context, CancelFunc>> timer_;
  std::vector<std::thread> timerTasks_;
};
// Each does nothing on a missing object.
void track(argFileCleanup* c, const std::vector<std::string>& paths);
void removeLater(argFileCleanup* c);
void removeNow(argFileCleanup* c);

std::string preferJavaExe(const std::string& javaPath);

Status clearAssetsSkinsDirsForLaunch(const std::string& versionRoot, const model::Modpack* pack,
                                     const std::string& gameRootSetting);
Status clearAssetsSkinsDir(const std::string& root);

}  // namespace kx::mine
