// The session store's binding to the desktop secret store.
#include <algorithm>
#include <cctype>

#include "backend/velkapi/auth/session.h"
#include "core/strings.h"
#include "platform/secret/secret.h"

namespace kx::velkapi::auth {

namespace {

// The session store routes by the text of a failure. The secret layer
// reports a missing item as "secret not found in keyring" and everything
// else as unavailable with the store's own text; of those, only a store
// that cannot be reached at all should hand over to the file, while a
// refusal (a locked collection, a dismissed prompt) stays a failure. GLib
// words a missing or unreachable bus in ways the routing lists do not name
// ("Cannot autolaunch D-Bus without X11 $DISPLAY", "Could not connect: ..."),
// so those are named here.
Error mapFailure(const Error& err) {
  if (Is(err, secret::ErrNotFound())) return Error(err.message(), err);
  std::string text = secret::StoreErrorText(err);
  if (text.empty()) text = err.message();
  if (isKeyringNotFound(Error(text)) || shouldUseFileSessionStore(Error(text))) return Error(text, err);
  const std::string lower = strings::ToLower(text);
  for (std::string_view bus : {"d-bus", "autolaunch", "could not connect", "connection refused",
                               "connection closed", "disconnected", "no such file or directory"}) {
    if (lower.find(bus) != std::string::npos) return Error("secret service unavailable: " + text, err);
  }
  return Error(text, err);
}

class DesktopKeyring final : public Keyring {
 public:
  Status Set(std::string_view service, std::string_view key, std::string_view value) override {
    auto st = secret::Set(service, key, value);
    if (!st) return Fail(mapFailure(st.error()));
    return st;
  }
  Result<std::string> Get(std::string_view service, std::string_view key) override {
    auto v = secret::Get(service, key);
    if (!v) return Fail(mapFailure(v.error()));
    return v;
  }
  Status Delete(std::string_view service, std::string_view key) override {
    auto st = secret::Delete(service, key);
    if (!st) return Fail(mapFailure(st.error()));
    return st;
  }
  Result<std::map<std::string, std::string>> GetAll(std::string_view service) override {
    auto all = secret::GetAll(service);
    if (!all) return Fail(mapFailure(all.error()));
    return all;
  }
};

}  // namespace

Result<std::map<std::string, std::string>> Keyring::GetAll(std::string_view) {
  return Fail(Error("keyring: no bulk read"));
}

std::shared_ptr<Keyring> desktopKeyring() {
  static const std::shared_ptr<Keyring> k = std::make_shared<DesktopKeyring>();
  return k;
}

}  // namespace kx::velkapi::auth
