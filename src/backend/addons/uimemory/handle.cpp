#include "backend/addons/uimemory/handle.h"

#include "backend/addons/config/config.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::uimemory {

Result<std::string> SettingsDir() {
  auto dir = config::BaseDir();
  if (dir && !strings::TrimSpace(*dir).empty()) return dir;
  KX_CHECK(config::Init());
  return config::BaseDir();
}

StoreHandle::StoreHandle(std::string fileName, std::string bucket, HandleTexts texts, PrepareFunc prepare)
    : fileName_(std::move(fileName)),
      bucket_(std::move(bucket)),
      texts_(texts),
      prepare_(std::move(prepare)),
      lookup_(SettingsDir) {}

BaseDirFunc StoreHandle::SetBaseDirFunc(BaseDirFunc fn) {
  std::lock_guard lk(mu_);
  return std::exchange(lookup_, std::move(fn));
}

Result<std::shared_ptr<kv::Store>> StoreHandle::Acquire() {
  std::lock_guard lk(mu_);
  std::string folder = strings::TrimSpace(KX_TRY(lookup_ ? lookup_() : SettingsDir()));
  if (folder.empty()) return Fail(Error(std::string(texts_.emptyDir)));
  folder = CleanPath(folder);
  std::string path = CleanPath(JoinPath({folder, fileName_}));
  if (prepare_) prepare_(folder, path);
  if (store_ && path_ == path) return store_;

  if (store_) {
    (void)store_->Close();
    store_.reset();
    path_.clear();
  }
  if (auto st = MkdirAll(folder, 0755); !st) return Fail(Wrap(st.error(), texts_.createDir));
  // Other processes (chat, call and viewer windows) open the same file at
  // the same time; the store coordinates them, so nobody waits for a lock.
  auto opened = kv::Store::Open(path, kv::Options{.mode = 0600});
  if (!opened) return Fail(Wrap(opened.error(), texts_.openDb));
  std::shared_ptr<kv::Store> store = std::move(*opened);
  auto init = store->Update([&](kv::Tx& tx) -> Status {
    KX_TRY(tx.CreateBucketIfNotExists(bucket_));
    return Ok();
  });
  if (!init) {
    (void)store->Close();
    return Fail(Wrap(init.error(), texts_.initBucket));
  }
  store_ = std::move(store);
  path_ = std::move(path);
  return store_;
}

Result<std::string> StoreHandle::CleanKey(std::string_view key) const {
  std::string k = strings::TrimSpace(key);
  if (k.empty()) return Fail(Error(std::string(texts_.emptyKey)));
  return k;
}

Result<kv::Bucket> StoreHandle::Bucket(kv::Tx& tx) const {
  auto b = tx.GetBucket(bucket_);
  if (!b && Is(b.error(), kv::ErrBucketNotFound())) return Fail(Error(std::string(texts_.noBucket)));
  return b;
}

void StoreHandle::Close() {
  std::lock_guard lk(mu_);
  if (store_) (void)store_->Close();
  store_.reset();
  path_.clear();
}

}  // namespace kx::uimemory
