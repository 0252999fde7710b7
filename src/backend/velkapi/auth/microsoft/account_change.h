#pragma once
// Parts of the program that keep something per account (the messenger's
// store) learn here that the session now names another account, or none.
// The sign-in, sign-out and account-change operations call
// NotifyAccountChanged after the session is written and before they
// return, so whatever the user does next already meets the new account.
#include <functional>
#include <string>

namespace kx::velkapi::auth::microsoft {

// Adds an observer; the result removes it again (and waits for a call of it
// under way). Observers run on the notifying task, one after another.
std::function<void()> WatchAccountChanges(std::function<void()> fn);
void NotifyAccountChanged();

// The same for a change another process of the launcher made and told this
// one of: source names where it was made (a window's id, or "hub" for the
// main window's process as its windows hear it).
void NotifyAccountChangedFrom(std::string source);
// Inside an observer: the source of the change being told, empty when it
// was made in this process. An observer that tells other processes passes
// a change on only to those it did not come from.
std::string AccountChangeSource();

}  // namespace kx::velkapi::auth::microsoft
