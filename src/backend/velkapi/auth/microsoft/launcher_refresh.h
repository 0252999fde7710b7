#pragma once
// The one place the launcher renews its tokens with the refresh token.
//
// Where the server rotates refresh tokens, a refresh token works once: two
// parts of the program refreshing with the same one would see the second
// refused (or a whole token family revoked), and a part that saves its own
// older copy of the session afterwards would bring a spent refresh token
// back. So every caller that meets a rejected launcher token comes here.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kx::velkapi::auth::microsoft {

// "session holds no refresh token": nothing to renew with (signed out, or
// signed in without one).
const Error& ErrNoRefreshToken();
// "refresh launcher token failed": the server answered without a token.
const Error& ErrLauncherRefreshRefused();

// The launcher token to use instead of rejected (the bearer the server
// refused). One renewal at a time among all the launcher's processes
// (callers of one process take turns at a gate, processes at a lock on the
// session store): a caller that waited for another one re-reads the
// session and, when its launcher token is no longer the rejected one,
// takes it without asking the server again. An empty rejected renews
// whatever the session holds. A
// renewal writes back only the token fields (launcher token, launcher
// access token, refresh token), onto the session as it is in the store at
// that moment, and never into a session that was replaced or cleared while
// the request ran. base is the API's address; a wait for another renewal
// ends with ctx.
Result<std::string> RenewLauncherToken(const Context& ctx, std::string_view base, std::string_view rejected);

// "refresh access token failed": the server answered without a token.
const Error& ErrAccessRefreshRefused();

// The same for the access token (the game's token at the authentication
// service): the access token to use instead of rejected, taking turns with
// every launcher-token renewal, since both spend the one refresh token. It
// writes back only the access token and the refresh token.
Result<std::string> RenewAccessToken(const Context& ctx, std::string_view base, std::string_view rejected);

}  // namespace kx::velkapi::auth::microsoft
