#include "backend/velkapi/hosting/client.h"

#include "backend/velkapi/profile/transport_export.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/multipart.h"
#include "platform/http/url.h"

namespace kx::velkapi::hosting {

using namespace kx::strings;

namespace {

constexpr std::string_view kServers = "/api/hosting/servers/";

std::string seg(std::string_view s) { return http::PathEscape(s); }

// "/api/hosting/servers/{uuid}" followed by rest.
std::string serverPath(std::string_view uuid, std::string_view rest) {
  return std::string(kServers) + seg(uuid) + std::string(rest);
}

Reply get(const Context& ctx, const std::string& path) { return profile::DoJSON<Object>(ctx, "GET", path); }
// A request without a body and without a Content-Type.
Reply bare(const Context& ctx, std::string_view method, const std::string& path) {
  return profile::DoJSON<Object>(ctx, method, path);
}
template <class B>
Reply send(const Context& ctx, std::string_view method, const std::string& path, const B& body) {
  return profile::DoJSON<Object>(ctx, method, path, body);
}
Reply post(const Context& ctx, const std::string& path, const Object& body) { return send(ctx, "POST", path, body); }

Object one(std::string_view key, json::Value v) { return Object{{std::string(key), std::move(v)}}; }
json::Value text(std::string_view s) { return json::Value(std::string(s)); }

// The upload's refusal record.
struct uploadError {
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("error", &uploadError::error));
  }
};

}  // namespace

// ---------------------------------------------------------------- catalog, orders, access

Reply Catalog(const Context& ctx) { return get(ctx, "/api/hosting/catalog"); }
Reply Availability(const Context& ctx) { return get(ctx, "/api/hosting/availability"); }
Reply Price(const Context& ctx, const Body& body) { return send(ctx, "POST", "/api/hosting/price", body); }
Reply LoaderVersions(const Context& ctx, std::string_view core, std::string_view mcVersion) {
  return get(ctx, "/api/hosting/cores/" + seg(core) + "/loader-versions?mc=" + http::QueryEscape(mcVersion));
}
Reply CreateOrder(const Context& ctx, const Body& body) { return send(ctx, "POST", "/api/hosting/orders", body); }
Reply PayOrder(const Context& ctx, std::string_view orderID) {
  return bare(ctx, "POST", "/api/hosting/orders/" + seg(orderID) + "/pay");
}
Reply Order(const Context& ctx, std::string_view orderID) { return get(ctx, "/api/hosting/orders/" + seg(orderID)); }
Reply CancelOrder(const Context& ctx, std::string_view orderID) {
  return bare(ctx, "POST", "/api/hosting/orders/" + seg(orderID) + "/cancel");
}
Reply Orders(const Context& ctx) { return get(ctx, "/api/hosting/orders"); }
Reply RenewSubscription(const Context& ctx, std::uint64_t subscriptionID, std::int64_t months,
                        std::string_view promoCode) {
  Object body = one("months", months);
  if (std::string code = TrimSpace(promoCode); !code.empty()) body["promo_code"] = code;
  return post(ctx, "/api/hosting/subscriptions/" + std::to_string(subscriptionID) + "/renew", body);
}
Reply AccessOffer(const Context& ctx, std::string_view accessID) {
  return get(ctx, "/api/hosting/access/" + seg(accessID));
}
Reply AccessBuy(const Context& ctx, std::string_view accessID, std::string_view nick) {
  return post(ctx, "/api/hosting/access/" + seg(accessID) + "/buy", one("nick", text(nick)));
}

// ---------------------------------------------------------------- one server

Reply Servers(const Context& ctx) { return get(ctx, "/api/hosting/servers"); }
Reply Server(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "")); }
Reply Resources(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/resources")); }
Reply Status(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/status")); }
Reply Metrics(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/metrics")); }
Reply Power(const Context& ctx, std::string_view uuid, std::string_view action) {
  return post(ctx, serverPath(uuid, "/power"), one("action", text(action)));
}
Reply Command(const Context& ctx, std::string_view uuid, std::string_view command) {
  return post(ctx, serverPath(uuid, "/command"), one("command", text(command)));
}
Reply Console(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/console")); }
Reply Reinstall(const Context& ctx, std::string_view uuid, const Body& body) {
  return post(ctx, serverPath(uuid, "/reinstall"), body.value_or(Object{}));
}
Reply Settings(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/settings")); }
Reply UpdateSettings(const Context& ctx, std::string_view uuid, const Body& values) {
  json::Value v = values ? json::Value(*values) : json::Value(nullptr);
  return send(ctx, "PUT", serverPath(uuid, "/settings"), one("values", std::move(v)));
}
Reply Backups(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/backups")); }
Reply CreateBackup(const Context& ctx, std::string_view uuid, std::string_view name) {
  return post(ctx, serverPath(uuid, "/backups"), one("name", TrimSpace(name)));
}
Reply BackupLink(const Context& ctx, std::string_view uuid, std::string_view backupID) {
  return bare(ctx, "POST", serverPath(uuid, "/backups/" + seg(backupID) + "/download"));
}
Reply ServerIcon(const Context& ctx, std::string_view uuid, std::string_view iconBase64) {
  return post(ctx, serverPath(uuid, "/icon"), one("icon_base64", text(iconBase64)));
}
Reply ServerIconGet(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/icon")); }

// ---------------------------------------------------------------- files

Reply FilesList(const Context& ctx, std::string_view uuid, std::string_view directory) {
  return get(ctx, serverPath(uuid, "/files?directory=" + http::QueryEscape(directory)));
}
Reply FileContents(const Context& ctx, std::string_view uuid, std::string_view file) {
  return get(ctx, serverPath(uuid, "/files-contents?file=" + http::QueryEscape(file)));
}
Reply FileWrite(const Context& ctx, std::string_view uuid, std::string_view file, std::string_view content) {
  return post(ctx, serverPath(uuid, "/files-write"), Object{{"file", text(file)}, {"content", text(content)}});
}
Reply FileOps(const Context& ctx, std::string_view uuid, const Body& body) {
  return send(ctx, "POST", serverPath(uuid, "/files-ops"), body);
}
Reply FileLink(const Context& ctx, std::string_view uuid, std::string_view mode, std::string_view file) {
  http::Values q;
  if (!file.empty()) q.Set("file", std::string(file));
  if (!mode.empty()) q.Set("mode", std::string(mode));
  return get(ctx, serverPath(uuid, "/files-link?" + q.Encode()));
}
Reply FilePull(const Context& ctx, std::string_view uuid, const Body& body) {
  return send(ctx, "POST", serverPath(uuid, "/files-pull"), body);
}
Reply FileSearch(const Context& ctx, std::string_view uuid, std::string_view directory, std::string_view query) {
  http::Values q{{"directory", std::string(directory)}, {"query", std::string(query)}};
  return get(ctx, serverPath(uuid, "/files-search?" + q.Encode()));
}

// ---------------------------------------------------------------- domains, whitelist, pack, listing

Reply DomainCheck(const Context& ctx, std::string_view name) {
  return get(ctx, "/api/hosting/domain-check?name=" + http::QueryEscape(name));
}
Reply DomainSet(const Context& ctx, std::string_view uuid, std::string_view name) {
  return post(ctx, serverPath(uuid, "/domain"), one("name", text(name)));
}
Reply DomainRelease(const Context& ctx, std::string_view uuid) {
  return bare(ctx, "DELETE", serverPath(uuid, "/domain"));
}
Reply CustomDomainCheck(const Context& ctx, std::string_view uuid, std::string_view host) {
  return get(ctx, serverPath(uuid, "/custom-domain?host=" + http::QueryEscape(host)));
}
Reply CustomDomainSet(const Context& ctx, std::string_view uuid, std::string_view host) {
  return post(ctx, serverPath(uuid, "/custom-domain"), one("host", text(host)));
}
Reply CustomDomainDelete(const Context& ctx, std::string_view uuid) {
  return bare(ctx, "DELETE", serverPath(uuid, "/custom-domain"));
}
Reply Whitelist(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/whitelist")); }
Reply WhitelistAdd(const Context& ctx, std::string_view uuid, std::string_view name) {
  return post(ctx, serverPath(uuid, "/whitelist"), one("name", text(name)));
}
Reply WhitelistRemove(const Context& ctx, std::string_view uuid, std::string_view name) {
  return bare(ctx, "DELETE", serverPath(uuid, "/whitelist?name=" + http::QueryEscape(name)));
}
Reply ModpackTargets(const Context& ctx, std::string_view modpackUUID) {
  return get(ctx, "/api/hosting/modpack-targets/" + seg(modpackUUID));
}
Reply PinModpack(const Context& ctx, std::string_view uuid, std::string_view modpackUUID) {
  return post(ctx, serverPath(uuid, "/modpack"), one("modpack_uuid", text(modpackUUID)));
}
Reply UnpinModpack(const Context& ctx, std::string_view uuid) {
  return bare(ctx, "DELETE", serverPath(uuid, "/modpack"));
}
Reply ModpackSync(const Context& ctx, std::string_view uuid, bool restart) {
  return post(ctx, serverPath(uuid, "/modpack-sync"), one("restart", restart));
}
Reply Listing(const Context& ctx, std::string_view uuid) { return get(ctx, serverPath(uuid, "/listing")); }
Reply ListingPublish(const Context& ctx, std::string_view uuid, const Body& body) {
  return send(ctx, "POST", serverPath(uuid, "/listing"), body);
}
Reply ListingDelete(const Context& ctx, std::string_view uuid) {
  return bare(ctx, "DELETE", serverPath(uuid, "/listing"));
}
Reply ListingImage(const Context& ctx, std::string_view uuid, std::string_view imageType,
                   std::string_view imageBase64) {
  return post(ctx, serverPath(uuid, "/listing-image"),
              Object{{"type", text(imageType)}, {"image_base64", text(imageBase64)}});
}

// ---------------------------------------------------------------- public content catalog

Reply ContentCatalog(const Context& ctx, const std::map<std::string, std::string>& filters) {
  http::Values q;
  for (const auto& [k, v] : filters)
    if (!v.empty()) q.Set(k, v);
  return profile::DoPublicGET<Object>(ctx, "/content/catalog?" + q.Encode());
}
Reply ContentDetail(const Context& ctx, std::string_view contentType, std::string_view contentID) {
  return profile::DoPublicGET<Object>(ctx, "/content/item/" + seg(contentType) + "/" + seg(contentID));
}

// ---------------------------------------------------------------- streaming upload

kx::Status UploadFile(const Context& ctx, std::string_view uuid, std::string_view directory, std::string_view fileName,
                  Source content) {
  std::string base = KX_TRY(profile::BaseURL());
  std::string token = KX_TRY(profile::Bearer());
  while (base.ends_with('/')) base.pop_back();

  http::Request req(ctx, "POST",
                    base + serverPath(uuid, "/files-upload") + "?directory=" + http::QueryEscape(directory));
  KX_CHECK(http::ParseURL(req.url));
  // The form is framed as it is sent: the part's bytes are pulled from the
  // caller's stream while the request goes out, with no declared length.
  http::MultipartBody form;
  form.AddFile("file", fileName, std::move(content), -1);
  form.Attach(req);
  req.header.Set("Authorization", "Bearer " + token);
  // Only the start of a refusal is read.
  req.max_body = 4096;
  req.truncate_body = true;

  http::Client client;
  auto resp = client.Do(req);
  if (!resp) return Fail(Errorf("загрузка не удалась: %w", resp.error()));
  if (resp->status_code < 400) return Ok();
  uploadError rec;
  // A body that is no such record (an HTML page) leaves the text empty.
  (void)json::Unmarshal(resp->body, rec);
  if (!rec.error.empty()) return Fail(rec.error);
  return Fail(Sprintf("загрузка не удалась (HTTP %d)", resp->status_code));
}

}  // namespace kx::velkapi::hosting
