/*
 * Prepares a Java process without starting it, and looks after the files around that start. The
 * command builder only fills in a structure and a summary line. Argument files are tracked by an
 * object that deletes them from a timer thread or on request, whichever comes first, with one
 * mutex guarding its paths and timer. The skin caches are emptied per root, with roots that are
 * the same folder visited once.
 */
#include "backend/mine/commandline.h"

#include <filesystem>
#include <unordered_set>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine {
namespace {
using strings::TrimSpace;
}  // namespace

// Only the first class path flag counts: "-cp", "a.jar:b.jar" gives 2. A flag that comes last or
// has a blank value gives 0, the same as no flag at all.
int countClasspathEntries(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = TrimSpace(args[i]);
    if (a != "-cp" && a != "-classpath" && a != "--class-path") continue;
    if (i + 1 >= args.size() || TrimSpace(args[i + 1]).empty()) return 0;
    return static_cast<int>(strings::Split(args[i + 1], ":").size());
  }
  return 0;
}

Result<BuiltJavaCommand> buildJavaLaunchCommand(const Context* ctx, const std::string& javaPath,
                                                const std::string& /*versionDir*/,
                                                const std::vector<std::string>& args, int /*javaMajor*/,
                                                const std::string& mainClass) {
  BuiltJavaCommand out;
  out.command.cmd.path = javaPath;
  out.command.cmd.args = args;
  out.command.ctx = ctx ? *ctx : Context::Background();
  // The arguments appear only as a count, so their values stay out of the description.
  out.description = Sprintf("%s (mainClass=%s, args=%d, cpEntries=%d)", javaPath, TrimSpace(mainClass), args.size(),
                            countClasspathEntries(args));
  return out;
}

// removeNow cancels the timer, which wakes its thread. The threads use this object, so all must be
// joined before it goes. They are joined outside the lock, because a thread whose time has just
// run out may be waiting for mu_ in removeNow.
argFileCleanup::~argFileCleanup() {
  removeNow();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(timerTasks_);
  }
  for (auto& t : tasks) t.join();
}

void argFileCleanup::track(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) {
    std::string t = TrimSpace(p);
    if (!t.empty()) paths_.push_back(t);
  }
}

// Arms at most one timer; further calls do nothing until removeNow has cleared it. With no paths
// tracked no thread is started. Paths tracked while the timer runs are removed with the others.
void argFileCleanup::removeLater() {
  std::lock_guard lock(mu_);
  if (timer_ || paths_.empty()) return;
  auto [tctx, cancel] = WithTimeout(Context::Background(), delay_);
  timer_.emplace(tctx, cancel);
  timerTasks_.emplace_back([this, tctx] {
    tctx.Wait();
    // A timer disarmed by removeNow ends by cancellation, not by its time.
    if (auto err = tctx.Err(); err && Is(*err, ErrDeadlineExceeded())) removeNow();
  });
}

// Runs on the caller's thread or on the timer's own. It must not join threads for that reason: the
// timer thread would wait for itself. Finished threads stay in the list until the destructor.
void argFileCleanup::removeNow() {
  std::lock_guard lock(mu_);
  if (timer_) {
    timer_->second();
    timer_.reset();
  }
  for (const auto& p : paths_) {
    std::error_code ec;
    if (!std::filesystem::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory)
      log::Printf("launch args cleanup: %v", PathError("remove", p, ec.value()));
  }
  // Cleared even when a removal failed: the failure is logged and not tried again.
  paths_.clear();
}

bool argFileCleanup::armed() const {
  std::lock_guard lock(mu_);
  return timer_.has_value();
}

std::vector<std::string> argFileCleanup::tracked() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void track(argFileCleanup* c, const std::vector<std::string>& paths) {
  if (c) c->track(paths);
}
void removeLater(argFileCleanup* c) {
  if (c) c->removeLater();
}
void removeNow(argFileCleanup* c) {
  if (c) c->removeNow();
}

// Swaps "bin/javaw.exe" for "bin/java.exe" when that file is there; if it is missing or can't be
// checked, the given path is kept.
std::string preferJavaExe(const std::string& javaPath) {
  std::filesystem::path p(javaPath);
  if (!strings::EqualFold(p.filename().string(), "javaw.exe")) return javaPath;
  std::string console = (p.parent_path() / "java.exe").string();
  auto exists = FileExists(console);
  return exists && *exists ? console : javaPath;
}

Status clearAssetsSkinsDir(const std::string& root) {
  std::string dir = JoinPath({root, "assets", "skins"});
  // Created first, so that a root without a skins folder reads as empty instead of failing. The
  // folder itself stays; only its contents go.
  KX_CHECK(MkdirAll(dir, 0755));
  auto entries = KX_TRY(ReadDir(dir));
  for (const auto& e : entries) {
    std::error_code ec;
    std::filesystem::remove_all(JoinPath({dir, e.name}), ec);
    if (ec) return Fail(PathError("unlinkat", JoinPath({dir, e.name}), ec.value()));
  }
  return Ok();
}

Status clearAssetsSkinsDirsForLaunch(const std::string& versionRoot, const model::Modpack* pack,
                                     const std::string& gameRootSetting) {
  std::vector<std::string> candidates{versionRoot};
  std::string setting = TrimSpace(gameRootSetting);
  if (pack && !setting.empty()) {
    candidates.push_back(setting);
    candidates.push_back(JoinPath({setting, "vanilla"}));
  }
  std::unordered_set<std::string> seen;
  for (const auto& c : candidates) {
    std::string root = TrimSpace(c);
    if (root.empty()) continue;
    std::error_code ec;
    auto clean = std::filesystem::path(root).lexically_normal();
    auto abs = std::filesystem::absolute(clean, ec);
    // The key makes spellings of one folder equal: "/g", "/g/" and "/g/x/.." all become "/g". It
    // works on the text alone, so a symbolic link and its target count as two roots. The length
    // check keeps "/" from becoming empty.
    std::string key = (ec ? clean : abs.lexically_normal()).string();
    while (key.size() > 1 && key.ends_with('/')) key.pop_back();
    if (!seen.insert(key).second) continue;
    KX_CHECK(clearAssetsSkinsDir(root));
  }
  return Ok();
}

}  // namespace kx::mine
