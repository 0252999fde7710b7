#include "backend/addons/deviceid/deviceid.h"

#include <uuid/uuid.h>

#include "backend/addons/config/dirs.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::deviceid {

namespace {
constexpr size_t kMinLen = 8;
constexpr size_t kMaxLen = 64;
}  // namespace

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

Cache::Cache(Options opts) : opts_(std::move(opts)) {
  if (!opts_.dataDir) opts_.dataDir = config::DefaultLauncherDataDir;
}

std::string Cache::Get() {
  std::lock_guard lk(mu_);
  if (!id_.empty()) return id_;

  auto dir = opts_.dataDir();
  if (!dir || strings::TrimSpace(*dir).empty()) {
    id_ = "ephemeral-" + NewUUID();
    return id_;
  }
  const std::string path = JoinPath({*dir, "device_id"});
  if (auto content = ReadFile(path)) {
    std::string id = strings::TrimSpace(*content);
    if (id.size() >= kMinLen && id.size() <= kMaxLen) {
      id_ = id;
      return id_;
    }
  }
  // Missing or damaged: a new id, kept even when it cannot be stored (the
  // next process then makes its own).
  std::string id = NewUUID();
  (void)MkdirAll(*dir, 0755);
  WriteOptions w;
  w.mode = 0600;
  (void)WriteFileAtomic(path, id + "\n", w);
  id_ = id;
  return id_;
}

std::string Get() {
  static Cache cache;
  return cache.Get();
}

}  // namespace kx::deviceid
