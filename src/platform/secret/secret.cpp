#include "platform/secret/secret.h"

// The item-path calls, which read a whole service in a few exchanges, are
// in the part of the API marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <utility>
#include <vector>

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
  // Every item of the service.
  explicit Attributes(std::string_view service)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
  }
  Attributes(std::string_view service, std::string_view user) : Attributes(service) {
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

namespace {

// The "username" attribute and the secret of each item path. Every
// request is on the wire before the first answer is awaited, so the
// store's replies cost about one round trip together instead of one each.
struct ItemReads {
  std::vector<std::string> names;
  GHashTable* secrets = nullptr;  // path -> SecretValue
  // The first failure; a name that could not be read makes the whole read
  // fail rather than drop that item.
  GError* err = nullptr;
  size_t left = 0;

  ~ItemReads() {
    if (secrets) g_hash_table_unref(secrets);
    if (err) g_error_free(err);
  }
};

void readItems(SecretService* svc, const std::vector<const gchar*>& paths, ItemReads& reads) {
  struct Slot {
    ItemReads* reads;
    size_t i;
  };
  reads.names.resize(paths.size());
  reads.left = paths.size() + 1;
  std::vector<Slot> slots(paths.size());
  std::vector<const gchar*> terminated = paths;
  terminated.push_back(nullptr);

  GDBusProxy* proxy = G_DBUS_PROXY(svc);
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  for (size_t i = 0; i < paths.size(); ++i) {
    slots[i] = {&reads, i};
    g_dbus_connection_call(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), paths[i], "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* slot = static_cast<Slot*>(data);
          GError* e = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
          if (e && !slot->reads->err) slot->reads->err = e;
          else if (e) g_error_free(e);
          if (reply) {
            GVariant* attrs = nullptr;
            g_variant_get(reply, "(v)", &attrs);
            const gchar* user = nullptr;
            if (attrs && g_variant_is_of_type(attrs, G_VARIANT_TYPE("a{ss}")) &&
                g_variant_lookup(attrs, "username", "&s", &user))
              slot->reads->names[slot->i] = user;
            if (attrs) g_variant_unref(attrs);
            g_variant_unref(reply);
          }
          --slot->reads->left;
        },
        &slots[i]);
  }
  secret_service_get_secrets_for_dbus_paths(
      svc, terminated.data(), nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<ItemReads*>(data);
        GError* e = nullptr;
        r->secrets = secret_service_get_secrets_for_dbus_paths_finish(SECRET_SERVICE(source), res, &e);
        if (e && !r->err) r->err = e;
        else if (e) g_error_free(e);
        --r->left;
      },
      &reads);
  while (reads.left > 0) g_main_context_iteration(ctx, TRUE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace

Result<std::map<std::string, std::string>> GetAll(std::string_view service) {
  ServiceRef svc;
  KX_CHECK(connect(svc));
  Attributes attrs(service);
  struct Paths {
    gchar** v = nullptr;
    ~Paths() { g_strfreev(v); }
  } unlocked, locked, opened;
  GError* err = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(svc.get(), nullptr, attrs.table, nullptr, &unlocked.v, &locked.v,
                                                 &err))
    return Fail(unavailable(err));
  if (locked.v && locked.v[0]) {
    // As a lookup does: locked items are unlocked on the way.
    secret_service_unlock_dbus_paths_sync(svc.get(), const_cast<const gchar**>(locked.v), nullptr, &opened.v, &err);
    if (err) return Fail(unavailable(err));
  }
  std::vector<const gchar*> paths;
  for (gchar** list : {unlocked.v, opened.v})
    for (gchar** p = list; p && *p; ++p) paths.push_back(*p);
  std::map<std::string, std::string> out;
  if (paths.empty()) return out;
  ItemReads reads;
  readItems(svc.get(), paths, reads);
  if (!reads.secrets || reads.err) return Fail(unavailable(std::exchange(reads.err, nullptr)));
  for (size_t i = 0; i < paths.size(); ++i) {
    auto* value = static_cast<SecretValue*>(g_hash_table_lookup(reads.secrets, paths[i]));
    if (reads.names[i].empty() || !value) continue;
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    out.try_emplace(reads.names[i], data ? data : "", data ? len : 0);
  }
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
