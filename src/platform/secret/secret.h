#pragma once
// The desktop secret store (the freedesktop Secret Service, reached over
// the session D-Bus). Items are found by two attributes, "service" and
// "username"; the secret is text. Every call blocks until the store
// answers and may be made from any thread.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::secret {

// "защищённое хранилище ОС недоступно": the store cannot be reached or
// refused the operation. Every failure other than a missing item wraps it
// as "<this>: <the store's error>".
const Error& ErrUnavailable();
// No item with the given attributes: "secret not found in keyring".
const Error& ErrNotFound();

// The store's own error text carried by an ErrUnavailable() failure (for
// callers that classify it), or "" for other errors.
std::string StoreErrorText(const Error& err);

Result<std::string> Get(std::string_view service, std::string_view user);
// Creates the item, or replaces the secret of the existing one, in the
// default collection, labelled "Password for '<user>' on '<service>'".
Status Set(std::string_view service, std::string_view user, std::string_view secret);
// Every item of the service, its "username" attribute mapped to its
// secret, from one search of the store that unlocks locked items and
// brings the secrets along: one exchange where Get per item costs two.
// Items without a username are left out; of two with the same username
// the first found is kept. No item at all is an empty map.
Result<std::map<std::string, std::string>> GetAll(std::string_view service);
// Removes the item; a missing item is ErrNotFound().
Status Delete(std::string_view service, std::string_view user);

}  // namespace kx::secret
