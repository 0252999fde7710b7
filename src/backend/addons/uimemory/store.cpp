#include "backend/addons/uimemory/store.h"

#include "core/goformat.h"

namespace kx::uimemory {

namespace {

StoreHandle& handle() {
  static StoreHandle h(std::string(kFileName), std::string(kBucket),
                       HandleTexts{.emptyDir = "ui memory base dir is empty",
                                   .createDir = "create ui memory dir",
                                   .openDb = "open ui memory db",
                                   .initBucket = "init ui memory bucket",
                                   .emptyKey = "ui memory key is empty",
                                   .noBucket = "ui memory bucket is missing"});
  return h;
}

}  // namespace

BaseDirFunc SetBaseDirFunc(BaseDirFunc fn) { return handle().SetBaseDirFunc(std::move(fn)); }
void Close() { handle().Close(); }

Status Create() {
  KX_TRY(handle().Acquire());
  return Ok();
}

Result<std::string> Get(std::string_view key) {
  std::string k = KX_TRY(handle().CleanKey(key));
  auto store = KX_TRY(handle().Acquire());
  std::string out;
  KX_CHECK(store->View([&](kv::Tx& tx) -> Status {
    auto b = KX_TRY(handle().Bucket(tx));
    auto v = KX_TRY(b.Get(k));
    if (!v) return Fail(Errorf("ui memory key not found: %s", k));
    out = std::move(*v);
    return Ok();
  }));
  return out;
}

Status Set(std::string_view key, std::string_view value) {
  std::string k = KX_TRY(handle().CleanKey(key));
  auto store = KX_TRY(handle().Acquire());
  return store->Update([&](kv::Tx& tx) -> Status { return KX_TRY(handle().Bucket(tx)).Put(k, value); });
}

Status Delete(std::string_view key) {
  std::string k = KX_TRY(handle().CleanKey(key));
  auto store = KX_TRY(handle().Acquire());
  return store->Update([&](kv::Tx& tx) -> Status { return KX_TRY(handle().Bucket(tx)).Delete(k); });
}

}  // namespace kx::uimemory
