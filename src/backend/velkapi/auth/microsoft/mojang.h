#pragma once
// Loading the account session and forgetting one half of it. Every caller
// loads the session afresh before it needs a token; nothing is cached.
#include <string>
#include <string_view>

#include "backend/velkapi/auth/session.h"
#include "core/error.h"

namespace kx::velkapi::auth::microsoft {

// The stored session: the per-field form, else (when none of its keys
// exists) the whole-record form. A store that cannot be read gives an empty
// record; the error is always empty.
Result<Session> LoadSession();

// Forgets the maker-service tokens and keeps the official account.
void ClearVelkAPITokens();
// Forgets the Microsoft and Minecraft part and keeps the maker-service
// tokens.
void ClearOfficialSession();

// "cache" in the game root, made 0755 when missing, for the other users of
// that folder (the authlib-injector jar).
Result<std::string> SessionDir(std::string_view gameRoot);

}  // namespace kx::velkapi::auth::microsoft
