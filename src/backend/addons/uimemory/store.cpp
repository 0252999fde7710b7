#include "backend/addons/uimemory/store.h"

#include "backend/addons/config/config.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::uimemory {

namespace {

kv::Handle& handle() {
  static kv::Handle h(kv::HandleSpec{.fileName = std::string(kFileName),
                                     .bucket = std::string(kBucket),
                                     .noun = "ui memory",
                                     .lookup = config::SettingsDir});
  return h;
}

}  // namespace

kv::DirFunc SetBaseDirFunc(kv::DirFunc fn) { return handle().SetDirFunc(std::move(fn)); }
void Close() { handle().Close(); }

Status Create() {
  KX_TRY(handle().Acquire());
  return Ok();
}

Result<std::string> Get(std::string_view key) {
  auto v = KX_TRY(handle().Get(key));
  if (!v) return Fail(Errorf("ui memory key not found: %s", strings::TrimSpace(key)));
  return std::move(*v);
}

Status Set(std::string_view key, std::string_view value) { return handle().Put(key, value); }
Status Delete(std::string_view key) { return handle().Delete(key); }

}  // namespace kx::uimemory
