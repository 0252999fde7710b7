#include "platform/secret/secret.h"

#include <libsecret/secret.h>

#include "core/goformat.h"
#include "platform/gobject.h"

namespace kx::secret {

namespace {

struct StoreError : ErrorDetail {
  explicit StoreError(std::string t) : text(std::move(t)) {}
  std::string text;
};

Error unavailable(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return Error(ErrUnavailable().message() + ": " + text, std::make_shared<StoreError>(text), ErrUnavailable());
}

// Items carry exactly the two attributes and no schema name, so they are
// the items other clients of the same service write and read, and a store
// replaces such an item instead of adding a second one beside it.
struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view user)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("username"), g_strndup(user.data(), user.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

using ServiceRef = glib::Object<SecretService>;

Status connect(ServiceRef& ref) {
  GError* err = nullptr;
  ref.reset(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err));
  if (!ref) return Fail(unavailable(err));
  if (err) g_error_free(err);
  return Ok();
}

}  // namespace

const Error& ErrUnavailable() {
  static const Error& e = *new Error(Sentinel("защищённое хранилище ОС недоступно"));  // never destroyed: usable at exit
  return e;
}

const Error& ErrNotFound() {
  static const Error& e = *new Error(Sentinel("secret not found in keyring"));  // never destroyed: usable at exit
  return e;
}

std::string StoreErrorText(const Error& err) {
  const auto* d = As<StoreError>(err);
  return d ? d->text : "";
}

Result<std::string> Get(std::string_view service, std::string_view user) {
  ServiceRef svc;
  KX_CHECK(connect(svc));
  Attributes attrs(service, user);
  GError* err = nullptr;
  SecretValue* value = secret_service_lookup_sync(svc.get(), nullptr, attrs.table, nullptr, &err);
  if (err) {
    if (value) secret_value_unref(value);
    return Fail(unavailable(err));
  }
  if (!value) return Fail(ErrNotFound());
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string out(data ? data : "", data ? len : 0);
  secret_value_unref(value);
  return out;
}

Status Set(std::string_view service, std::string_view user, std::string_view secretText) {
  ServiceRef svc;
  KX_CHECK(connect(svc));
  Attributes attrs(service, user);
  std::string label = Sprintf("Password for '%s' on '%s'", std::string(user), std::string(service));
  SecretValue* value = secret_value_new(secretText.data(), static_cast<gssize>(secretText.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok = secret_service_store_sync(svc.get(), nullptr, attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value, nullptr, &err);
  secret_value_unref(value);
  if (err || !ok) return Fail(unavailable(err));
  return Ok();
}

Status Delete(std::string_view service, std::string_view user) {
  ServiceRef svc;
  KX_CHECK(connect(svc));
  Attributes attrs(service, user);
  GError* err = nullptr;
  gboolean removed = secret_service_clear_sync(svc.get(), nullptr, attrs.table, nullptr, &err);
  if (err) return Fail(unavailable(err));
  if (!removed) return Fail(ErrNotFound());
  return Ok();
}

}  // namespace kx::secret
