#pragma once
// Filling in the author of the user's own packs. Loading and rescanning a
// pack give an empty author the current user's public id; the look-up of
// that id lives with the edit rights, which install their filler here at
// start-up. Until one is installed nothing is filled.
#include <functional>

#include "backend/model/modpack.h"
#include "core/context.h"

namespace kx::mine::modload {

// Fills pack's author in place; answers whether it changed the record.
using AuthorFiller = std::function<bool(const Context& ctx, model::Modpack& pack)>;

// Installs the filler and returns the previous one (tests restore it).
AuthorFiller SetAuthorFiller(AuthorFiller filler);
// The installed filler's answer; false without one.
bool EnsureCurrentAuthor(const Context& ctx, model::Modpack& pack);

}  // namespace kx::mine::modload
