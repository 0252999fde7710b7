#pragma once
// Parts of the program that keep something per account (the messenger's
// store) learn here that the session now names another account, or none.
// The sign-in, sign-out and account-change operations call
// NotifyAccountChanged after the session is written and before they
// return, so whatever the user does next already meets the new account.
#include <functional>

namespace kx::velkapi::auth::microsoft {

// Adds an observer; the result removes it again (and waits for a call of it
// under way). Observers run on the notifying task, one after another.
std::function<void()> WatchAccountChanges(std::function<void()> fn);
void NotifyAccountChanged();

}  // namespace kx::velkapi::auth::microsoft
