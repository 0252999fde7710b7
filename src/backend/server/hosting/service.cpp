/*
 * Carries the page's requests to the hosting client and the Service's events back to the page. A
 * request runs on the calling thread: its wrapper passes its own name to bounded, which looks up
 * the time limit by that name and runs the client call under it. The wrappers take no lock, so
 * several can wait on the server at once. Events go through emit, which needs both a window
 * context and an emitter. mu_ guards those two and the dialogs; consoleMu_ guards the map of open
 * consoles.
 */
#include "backend/server/hosting/service.h"

#include "backend/server/hosting/console.h"
#include "core/strings.h"

namespace kx::server::hosting {

using namespace kx::strings;

namespace {
// Blank input comes out empty and is still handed on; the wrappers do not check for it.
std::string trim(std::string_view s) { return TrimSpace(s); }
}  // namespace

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {}

// The console loops are joined after this body. sessions_ is declared last, so it is destroyed
// first, while opts_, the mutexes and the map still exist; keep it last in the class.
Service::~Service() {
  std::map<std::string, std::shared_ptr<consoleSession>> open;
  {
    // The map is emptied under the lock and the sessions are stopped after its release, so stop()
    // does not run with consoleMu_ held.
    std::lock_guard lk(consoleMu_);
    open.swap(consoles_);
  }
  for (auto& [uuid, s] : open) s->stop();
}

// Adapts an emitter without a window argument to the stored form, which has one. The window is
// dropped here, yet emit still sends nothing before Startup, as it checks for the context first.
void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(mu_);
  // An empty emitter is stored as empty. Wrapped in the lambda below it would count as set and
  // pass the test in emit.
  if (!emit) {
    opts_.emit = nullptr;
    return;
  }
  opts_.emit = [emit = std::move(emit)](const Context&, const std::string& event, std::string payload) {
    emit(event, std::move(payload));
  };
}

void Service::SetDialogs(std::shared_ptr<Dialogs> dialogs) {
  std::lock_guard lk(mu_);
  opts_.dialogs = std::move(dialogs);
}

void Service::Startup(const Context& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

// Before Startup the caller gets a background context, whereas emit takes the same state as a
// reason to drop the event.
Context Service::WindowContext() const {
  std::lock_guard lk(mu_);
  return ctx_.value_or(Context::Background());
}

void Service::emit(const std::string& event, std::string payload) {
  Context window;
  WindowEmitFn fn;
  {
    // Context and emitter are copied under the lock and used after its release. mu_ is not
    // recursive, so an emitter that called WindowContext or SetEmitter would deadlock if it ran
    // inside this block. A call already past this point still uses the old emitter after
    // SetEmitter returns.
    std::lock_guard lk(mu_);
    if (!ctx_) return;
    window = *ctx_;
    fn = opts_.emit;
  }
  if (fn) fn(window, event, std::move(payload));
}

// The name must match a row exactly, case included. With the default unit "Status" gives 1 s * 15
// = 15 s; with a unit of 10 ms it gives 150 ms. timings is read without mu_, so it must not change
// once calls are running.
Duration Service::LimitOf(std::string_view method) const {
  for (const auto& row : kMethodLimits)
    if (row.method == method) return opts_.timings.unit * row.units;
  // A name without a row gets 20 units, so a wrapper whose string differs from its row would not
  // fail but run with this limit.
  return opts_.timings.unit * 20;
}

// The call runs to its end before bounded returns, so the wrappers' lambdas may capture their
// parameters by reference.
template <class F>
Reply Service::bounded(std::string_view method, F&& call) {
  ScopedContext ctx(Context::Background(), LimitOf(method));
  return call(ctx.ctx());
}

// ---------------------------------------------------------------- catalog, orders, access

Reply Service::Catalog() {
  return bounded("Catalog", [](const Context& c) { return api::Catalog(c); });
}
Reply Service::Availability() {
  return bounded("Availability", [](const Context& c) { return api::Availability(c); });
}
// The body goes to the client as the page built it, as in the other methods that take one.
Reply Service::Price(api::Body body) {
  return bounded("Price", [&](const Context& c) { return api::Price(c, body); });
}
Reply Service::LoaderVersions(std::string core, std::string mcVersion) {
  return bounded("LoaderVersions",
                 [&](const Context& c) { return api::LoaderVersions(c, trim(core), trim(mcVersion)); });
}
Reply Service::CreateOrder(api::Body body) {
  return bounded("CreateOrder", [&](const Context& c) { return api::CreateOrder(c, body); });
}
Reply Service::PayOrder(std::string orderID) {
  return bounded("PayOrder", [&](const Context& c) { return api::PayOrder(c, trim(orderID)); });
}
Reply Service::Order(std::string orderID) {
  return bounded("Order", [&](const Context& c) { return api::Order(c, trim(orderID)); });
}
Reply Service::CancelOrder(std::string orderID) {
  return bounded("CancelOrder", [&](const Context& c) { return api::CancelOrder(c, trim(orderID)); });
}
Reply Service::Orders() {
  return bounded("Orders", [](const Context& c) { return api::Orders(c); });
}
Reply Service::RenewSubscription(std::uint64_t subscriptionID, std::int64_t months, std::string promoCode) {
  return bounded("RenewSubscription",
                 [&](const Context& c) { return api::RenewSubscription(c, subscriptionID, months, promoCode); });
}
Reply Service::AccessOffer(std::string accessID) {
  return bounded("AccessOffer", [&](const Context& c) { return api::AccessOffer(c, trim(accessID)); });
}
Reply Service::AccessBuy(std::string accessID, std::string nick) {
  return bounded("AccessBuy", [&](const Context& c) { return api::AccessBuy(c, trim(accessID), trim(nick)); });
}

// ---------------------------------------------------------------- one server

Reply Service::Servers() {
  return bounded("Servers", [](const Context& c) { return api::Servers(c); });
}
Reply Service::Server(std::string uuid) {
  return bounded("Server", [&](const Context& c) { return api::Server(c, trim(uuid)); });
}
Reply Service::Resources(std::string uuid) {
  return bounded("Resources", [&](const Context& c) { return api::Resources(c, trim(uuid)); });
}
// Within the class this method's name hides the kx::Status type, so members that return the type
// must spell it with its namespace.
Reply Service::Status(std::string uuid) {
  return bounded("Status", [&](const Context& c) { return api::Status(c, trim(uuid)); });
}
Reply Service::Metrics(std::string uuid) {
  return bounded("Metrics", [&](const Context& c) { return api::Metrics(c, trim(uuid)); });
}
Reply Service::Power(std::string uuid, std::string action) {
  return bounded("Power", [&](const Context& c) { return api::Power(c, trim(uuid), trim(action)); });
}
Reply Service::Command(std::string uuid, std::string command) {
  // The command goes as typed: blanks may matter to the game.
  return bounded("Command", [&](const Context& c) { return api::Command(c, trim(uuid), command); });
}
Reply Service::Reinstall(std::string uuid, api::Body body) {
  return bounded("Reinstall", [&](const Context& c) { return api::Reinstall(c, trim(uuid), body); });
}
Reply Service::Settings(std::string uuid) {
  return bounded("Settings", [&](const Context& c) { return api::Settings(c, trim(uuid)); });
}
Reply Service::UpdateSettings(std::string uuid, api::Body values) {
  return bounded("UpdateSettings", [&](const Context& c) { return api::UpdateSettings(c, trim(uuid), values); });
}
Reply Service::Backups(std::string uuid) {
  return bounded("Backups", [&](const Context& c) { return api::Backups(c, trim(uuid)); });
}
// The name is free text and stays untrimmed. The call gets 60 units, twice the 30 for listing the
// backups.
Reply Service::CreateBackup(std::string uuid, std::string name) {
  return bounded("CreateBackup", [&](const Context& c) { return api::CreateBackup(c, trim(uuid), name); });
}
Reply Service::BackupLink(std::string uuid, std::string backupID) {
  return bounded("BackupLink", [&](const Context& c) { return api::BackupLink(c, trim(uuid), trim(backupID)); });
}
Reply Service::ServerIcon(std::string uuid, std::string iconBase64) {
  return bounded("ServerIcon", [&](const Context& c) { return api::ServerIcon(c, trim(uuid), iconBase64); });
}
Reply Service::ServerIconGet(std::string uuid) {
  return bounded("ServerIconGet", [&](const Context& c) { return api::ServerIconGet(c, trim(uuid)); });
}

// ---------------------------------------------------------------- files

Reply Service::FilesList(std::string uuid, std::string directory) {
  // Paths stay untrimmed throughout this group, since a blank at either end can be part of a real
  // file name.
  return bounded("FilesList", [&](const Context& c) { return api::FilesList(c, trim(uuid), directory); });
}
Reply Service::FileContents(std::string uuid, std::string file) {
  return bounded("FileContents", [&](const Context& c) { return api::FileContents(c, trim(uuid), file); });
}
Reply Service::FileWrite(std::string uuid, std::string file, std::string content) {
  return bounded("FileWrite", [&](const Context& c) { return api::FileWrite(c, trim(uuid), file, content); });
}
Reply Service::FileOps(std::string uuid, api::Body body) {
  return bounded("FileOps", [&](const Context& c) { return api::FileOps(c, trim(uuid), body); });
}
// Packs the three texts into one object; the key is "filename", in lower case, unlike the
// parameter. Empty texts are sent as empty strings, not left out.
Reply Service::FilePull(std::string uuid, std::string url, std::string directory, std::string fileName) {
  Object body{{"url", url}, {"directory", directory}, {"filename", fileName}};
  return bounded("FilePull", [&](const Context& c) { return api::FilePull(c, trim(uuid), body); });
}
Reply Service::FileSearch(std::string uuid, std::string directory, std::string query) {
  return bounded("FileSearch", [&](const Context& c) { return api::FileSearch(c, trim(uuid), directory, query); });
}

// ---------------------------------------------------------------- domains, whitelist, pack, listing

Reply Service::DomainCheck(std::string name) {
  return bounded("DomainCheck", [&](const Context& c) { return api::DomainCheck(c, trim(name)); });
}
Reply Service::DomainSet(std::string uuid, std::string name) {
  return bounded("DomainSet", [&](const Context& c) { return api::DomainSet(c, trim(uuid), trim(name)); });
}
Reply Service::DomainRelease(std::string uuid) {
  return bounded("DomainRelease", [&](const Context& c) { return api::DomainRelease(c, trim(uuid)); });
}
// Takes the server's id along with the host, while DomainCheck passes a name alone.
Reply Service::CustomDomainCheck(std::string uuid, std::string host) {
  return bounded("CustomDomainCheck",
                 [&](const Context& c) { return api::CustomDomainCheck(c, trim(uuid), trim(host)); });
}
Reply Service::CustomDomainSet(std::string uuid, std::string host) {
  return bounded("CustomDomainSet", [&](const Context& c) { return api::CustomDomainSet(c, trim(uuid), trim(host)); });
}
Reply Service::CustomDomainDelete(std::string uuid) {
  return bounded("CustomDomainDelete", [&](const Context& c) { return api::CustomDomainDelete(c, trim(uuid)); });
}
Reply Service::Whitelist(std::string uuid) {
  return bounded("Whitelist", [&](const Context& c) { return api::Whitelist(c, trim(uuid)); });
}
Reply Service::WhitelistAdd(std::string uuid, std::string name) {
  return bounded("WhitelistAdd", [&](const Context& c) { return api::WhitelistAdd(c, trim(uuid), trim(name)); });
}
Reply Service::WhitelistRemove(std::string uuid, std::string name) {
  return bounded("WhitelistRemove", [&](const Context& c) { return api::WhitelistRemove(c, trim(uuid), trim(name)); });
}
Reply Service::ModpackTargets(std::string modpackUUID) {
  return bounded("ModpackTargets", [&](const Context& c) { return api::ModpackTargets(c, trim(modpackUUID)); });
}
Reply Service::PinModpack(std::string uuid, std::string modpackUUID) {
  return bounded("PinModpack", [&](const Context& c) { return api::PinModpack(c, trim(uuid), trim(modpackUUID)); });
}
Reply Service::UnpinModpack(std::string uuid) {
  return bounded("UnpinModpack", [&](const Context& c) { return api::UnpinModpack(c, trim(uuid)); });
}
Reply Service::ModpackSync(std::string uuid, bool restart) {
  return bounded("ModpackSync", [&](const Context& c) { return api::ModpackSync(c, trim(uuid), restart); });
}
Reply Service::Listing(std::string uuid) {
  return bounded("Listing", [&](const Context& c) { return api::Listing(c, trim(uuid)); });
}
Reply Service::ListingPublish(std::string uuid, api::Body body) {
  return bounded("ListingPublish", [&](const Context& c) { return api::ListingPublish(c, trim(uuid), body); });
}
Reply Service::ListingDelete(std::string uuid) {
  return bounded("ListingDelete", [&](const Context& c) { return api::ListingDelete(c, trim(uuid)); });
}
// The image type gets trimmed; the base64 text, which can be large, is captured by reference and
// left as it is.
Reply Service::ListingImage(std::string uuid, std::string imageType, std::string imageBase64) {
  return bounded("ListingImage",
                 [&](const Context& c) { return api::ListingImage(c, trim(uuid), trim(imageType), imageBase64); });
}
Reply Service::ContentCatalog(std::map<std::string, std::string> filters) {
  return bounded("ContentCatalog", [&](const Context& c) { return api::ContentCatalog(c, filters); });
}
Reply Service::ContentDetail(std::string contentType, std::string contentID) {
  return bounded("ContentDetail",
                 [&](const Context& c) { return api::ContentDetail(c, trim(contentType), trim(contentID)); });
}

// Starts with default options: no emitter, no dialogs and a unit of one second. Events go nowhere
// until SetEmitter and Startup have both been called; the wrappers need neither.
std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

}  // namespace kx::server::hosting
