#pragma once
// The hosting area of the maker's API server: plans, orders, rented
// servers (power, console access, files, backups, domains, whitelist,
// pinned pack, catalog listing) and the public content catalog. Every
// operation is one stateless call that hands back the server's reply as a
// generic object, untouched; the caller's context carries its time limit.
//
//   auto r = hosting::Resources(ctx, uuid);
//   if (r) state = (*r)["resources"]["state"];
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::velkapi::hosting {

// A reply or a body object of the page, keys as the server wrote them.
using Object = std::map<std::string, json::Value>;
// An object the caller passes through; absent is sent as null.
using Body = std::optional<Object>;
using Reply = Result<Object>;

// Catalog, prices, orders and access.
Reply Catalog(const Context& ctx);
Reply Availability(const Context& ctx);
Reply Price(const Context& ctx, const Body& body);
Reply LoaderVersions(const Context& ctx, std::string_view core, std::string_view mcVersion);
Reply CreateOrder(const Context& ctx, const Body& body);
Reply PayOrder(const Context& ctx, std::string_view orderID);
Reply Order(const Context& ctx, std::string_view orderID);
Reply CancelOrder(const Context& ctx, std::string_view orderID);
Reply Orders(const Context& ctx);
Reply RenewSubscription(const Context& ctx, std::uint64_t subscriptionID, std::int64_t months,
                        std::string_view promoCode);
Reply AccessOffer(const Context& ctx, std::string_view accessID);
Reply AccessBuy(const Context& ctx, std::string_view accessID, std::string_view nick);

// One rented server.
Reply Servers(const Context& ctx);
Reply Server(const Context& ctx, std::string_view uuid);
Reply Resources(const Context& ctx, std::string_view uuid);
Reply Status(const Context& ctx, std::string_view uuid);
Reply Metrics(const Context& ctx, std::string_view uuid);
Reply Power(const Context& ctx, std::string_view uuid, std::string_view action);
Reply Command(const Context& ctx, std::string_view uuid, std::string_view command);
// Carries "socket" and "token" of the node's console.
Reply Console(const Context& ctx, std::string_view uuid);
// An absent object is sent as {}.
Reply Reinstall(const Context& ctx, std::string_view uuid, const Body& body);
Reply Settings(const Context& ctx, std::string_view uuid);
Reply UpdateSettings(const Context& ctx, std::string_view uuid, const Body& values);
Reply Backups(const Context& ctx, std::string_view uuid);
Reply CreateBackup(const Context& ctx, std::string_view uuid, std::string_view name);
Reply BackupLink(const Context& ctx, std::string_view uuid, std::string_view backupID);
Reply ServerIcon(const Context& ctx, std::string_view uuid, std::string_view iconBase64);
Reply ServerIconGet(const Context& ctx, std::string_view uuid);

// Files of a server.
Reply FilesList(const Context& ctx, std::string_view uuid, std::string_view directory);
Reply FileContents(const Context& ctx, std::string_view uuid, std::string_view file);
Reply FileWrite(const Context& ctx, std::string_view uuid, std::string_view file, std::string_view content);
Reply FileOps(const Context& ctx, std::string_view uuid, const Body& body);
// Carries "url", a short-lived link to the node. mode and file are asked
// only when not empty.
Reply FileLink(const Context& ctx, std::string_view uuid, std::string_view mode, std::string_view file);
Reply FilePull(const Context& ctx, std::string_view uuid, const Body& body);
Reply FileSearch(const Context& ctx, std::string_view uuid, std::string_view directory, std::string_view query);

// Domain names, whitelist, pinned pack and catalog listing.
Reply DomainCheck(const Context& ctx, std::string_view name);
Reply DomainSet(const Context& ctx, std::string_view uuid, std::string_view name);
Reply DomainRelease(const Context& ctx, std::string_view uuid);
Reply CustomDomainCheck(const Context& ctx, std::string_view uuid, std::string_view host);
Reply CustomDomainSet(const Context& ctx, std::string_view uuid, std::string_view host);
Reply CustomDomainDelete(const Context& ctx, std::string_view uuid);
Reply Whitelist(const Context& ctx, std::string_view uuid);
Reply WhitelistAdd(const Context& ctx, std::string_view uuid, std::string_view name);
Reply WhitelistRemove(const Context& ctx, std::string_view uuid, std::string_view name);
Reply ModpackTargets(const Context& ctx, std::string_view modpackUUID);
Reply PinModpack(const Context& ctx, std::string_view uuid, std::string_view modpackUUID);
Reply UnpinModpack(const Context& ctx, std::string_view uuid);
Reply ModpackSync(const Context& ctx, std::string_view uuid, bool restart);
Reply Listing(const Context& ctx, std::string_view uuid);
Reply ListingPublish(const Context& ctx, std::string_view uuid, const Body& body);
Reply ListingDelete(const Context& ctx, std::string_view uuid);
Reply ListingImage(const Context& ctx, std::string_view uuid, std::string_view imageType,
                   std::string_view imageBase64);

// The public content catalog: no sign-in, one try. Filters with an empty
// value are left out.
Reply ContentCatalog(const Context& ctx, const std::map<std::string, std::string>& filters);
Reply ContentDetail(const Context& ctx, std::string_view contentType, std::string_view contentID);

// Pulls the next bytes of an upload's content: a count, 0 at the end, or
// an error that ends the upload.
using Source = std::function<Result<size_t>(char* buf, size_t cap)>;

// Streams content to the server's directory as fileName in one multipart
// POST sent chunked; nothing is held whole, so there is no size limit.
// The caller's context bounds the whole upload.
kx::Status UploadFile(const Context& ctx, std::string_view uuid, std::string_view directory, std::string_view fileName,
                  Source content);

}  // namespace kx::velkapi::hosting
