#include "backend/mine/modload/author.h"

#include <mutex>

namespace kx::mine::modload {

namespace {
std::mutex g_mu;
AuthorFiller g_filler;
}  // namespace

AuthorFiller SetAuthorFiller(AuthorFiller filler) {
  std::lock_guard lk(g_mu);
  std::swap(g_filler, filler);
  return filler;
}

bool EnsureCurrentAuthor(const Context& ctx, model::Modpack& pack) {
  AuthorFiller f;
  {
    std::lock_guard lk(g_mu);
    f = g_filler;
  }
  return f ? f(ctx, pack) : false;
}

}  // namespace kx::mine::modload
