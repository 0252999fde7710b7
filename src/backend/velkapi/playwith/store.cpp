#include "backend/velkapi/playwith/store.h"

#include <mutex>

namespace kx::velkapi::playwith {

void Store::Reset() {
  std::unique_lock lk(mu_);
  role_.clear();
  hostUserID_ = 0;
  members_.clear();
}

void Store::SetMembers(const std::vector<Member>& members) {
  std::unique_lock lk(mu_);
  members_ = members;
}

std::vector<Member> Store::Snapshot() const {
  std::shared_lock lk(mu_);
  return members_;
}

Store& DefaultStore() {
  static Store& s = *new Store();  // never destroyed: usable at exit
  return s;
}

}  // namespace kx::velkapi::playwith
