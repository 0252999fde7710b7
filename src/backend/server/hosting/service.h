#pragma once
// Hosted game servers as the page sees them. Most methods are thin
// wrappers: each gives one call of the hosting client a time limit of its
// own on a fresh background context (never the window's), trims the texts
// the table names and hands the server's reply back unchanged. The live
// console, the file transfers and the world transfer live on the same
// Service and report to the page through its events ("hosting:console",
// "hosting:file:progress", "hosting:worldtransfer"), which are dropped
// until Startup has given the window context.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/velkapi/hosting/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/task.h"

namespace kx::server::hosting {

namespace api = kx::velkapi::hosting;
using Object = api::Object;
using Reply = api::Reply;

// The wrappers' limits in units (seconds in the process), one row per
// method; tests shrink the unit.
struct MethodLimit {
  std::string_view method;
  int units;
};
inline constexpr std::array<MethodLimit, 52> kMethodLimits{{
    {"Catalog", 20},         {"Availability", 20},      {"Price", 20},           {"LoaderVersions", 20},
    {"CreateOrder", 30},     {"PayOrder", 30},          {"Order", 20},           {"CancelOrder", 30},
    {"Orders", 20},          {"RenewSubscription", 30}, {"AccessOffer", 20},     {"AccessBuy", 30},
    {"Servers", 20},         {"Server", 20},            {"Resources", 20},       {"Status", 15},
    {"Metrics", 20},         {"Power", 30},             {"Command", 20},         {"Reinstall", 30},
    {"Settings", 20},        {"UpdateSettings", 30},    {"Backups", 30},         {"CreateBackup", 60},
    {"BackupLink", 30},      {"ServerIcon", 30},        {"ServerIconGet", 30},   {"FilesList", 25},
    {"FileContents", 25},    {"FileWrite", 30},         {"FileOps", 60},         {"FilePull", 30},
    {"FileSearch", 20},      {"DomainCheck", 15},       {"DomainSet", 30},       {"DomainRelease", 30},
    {"CustomDomainCheck", 20}, {"CustomDomainSet", 25}, {"CustomDomainDelete", 20}, {"Whitelist", 20},
    {"WhitelistAdd", 25},    {"WhitelistRemove", 25},   {"ModpackTargets", 30},  {"PinModpack", 20},
    {"UnpinModpack", 20},    {"ModpackSync", 30},       {"Listing", 20},         {"ListingPublish", 40},
    {"ListingDelete", 30},   {"ListingImage", 60},      {"ContentCatalog", 20},  {"ContentDetail", 20},
}};

struct Timings {
  // One unit of kMethodLimits.
  Duration unit = std::chrono::seconds(1);
  // The console.
  Duration consoleAccess = std::chrono::seconds(20);
  Duration consoleRenew = std::chrono::seconds(15);
  Duration consoleHandshake = std::chrono::seconds(15);
  Duration consoleSilence = std::chrono::seconds(90);
  Duration consoleWrite = std::chrono::seconds(10);
  // The first pause before reconnecting; it doubles while below the cap.
  Duration backoffFirst = std::chrono::seconds(1);
  Duration backoffCap = std::chrono::seconds(15);
  // File transfers.
  Duration link = std::chrono::seconds(20);
  Duration download = std::chrono::minutes(30);
  Duration upload = std::chrono::hours(1);
  Duration progressEvery = std::chrono::milliseconds(200);
  // The world transfer's server calls, together.
  Duration worldTransfer = std::chrono::minutes(40);
};

// The file dialogs of the page's window.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // "" when the user cancels.
  virtual Result<std::string> SaveFile(const Context& window, const std::string& title,
                                       const std::string& defaultName) = 0;
  // Empty when the user cancels.
  virtual Result<std::vector<std::string>> OpenFiles(const Context& window, const std::string& title) = 0;
};

using WindowEmitFn = std::function<void(const Context& window, const std::string& event, std::string payload)>;

struct ServiceOptions {
  WindowEmitFn emit;
  Timings timings;
  std::shared_ptr<Dialogs> dialogs;
  // Paces progress reports; nullptr: SystemClock().
  const Clock* clock = nullptr;
};

struct consoleSession;

class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetEmitter(EmitFn emit);
  void SetDialogs(std::shared_ptr<Dialogs> dialogs);
  // Keeps the window context; page events go out from then on.
  void Startup(const Context& ctx);
  Context WindowContext() const;

  // ---- catalog, prices, orders and access
  Reply Catalog();
  Reply Availability();
  Reply Price(api::Body body);
  Reply LoaderVersions(std::string core, std::string mcVersion);
  Reply CreateOrder(api::Body body);
  Reply PayOrder(std::string orderID);
  Reply Order(std::string orderID);
  Reply CancelOrder(std::string orderID);
  Reply Orders();
  Reply RenewSubscription(std::uint64_t subscriptionID, std::int64_t months, std::string promoCode);
  Reply AccessOffer(std::string accessID);
  Reply AccessBuy(std::string accessID, std::string nick);
  // ---- one server
  Reply Servers();
  Reply Server(std::string uuid);
  Reply Resources(std::string uuid);
  Reply Status(std::string uuid);
  Reply Metrics(std::string uuid);
  Reply Power(std::string uuid, std::string action);
  Reply Command(std::string uuid, std::string command);
  Reply Reinstall(std::string uuid, api::Body body);
  Reply Settings(std::string uuid);
  Reply UpdateSettings(std::string uuid, api::Body values);
  Reply Backups(std::string uuid);
  Reply CreateBackup(std::string uuid, std::string name);
  Reply BackupLink(std::string uuid, std::string backupID);
  Reply ServerIcon(std::string uuid, std::string iconBase64);
  Reply ServerIconGet(std::string uuid);
  // ---- files
  Reply FilesList(std::string uuid, std::string directory);
  Reply FileContents(std::string uuid, std::string file);
  Reply FileWrite(std::string uuid, std::string file, std::string content);
  Reply FileOps(std::string uuid, api::Body body);
  Reply FilePull(std::string uuid, std::string url, std::string directory, std::string fileName);
  Reply FileSearch(std::string uuid, std::string directory, std::string query);
  // ---- domains, whitelist, pinned pack, listing, content catalog
  Reply DomainCheck(std::string name);
  Reply DomainSet(std::string uuid, std::string name);
  Reply DomainRelease(std::string uuid);
  Reply CustomDomainCheck(std::string uuid, std::string host);
  Reply CustomDomainSet(std::string uuid, std::string host);
  Reply CustomDomainDelete(std::string uuid);
  Reply Whitelist(std::string uuid);
  Reply WhitelistAdd(std::string uuid, std::string name);
  Reply WhitelistRemove(std::string uuid, std::string name);
  Reply ModpackTargets(std::string modpackUUID);
  Reply PinModpack(std::string uuid, std::string modpackUUID);
  Reply UnpinModpack(std::string uuid);
  Reply ModpackSync(std::string uuid, bool restart);
  Reply Listing(std::string uuid);
  Reply ListingPublish(std::string uuid, api::Body body);
  Reply ListingDelete(std::string uuid);
  Reply ListingImage(std::string uuid, std::string imageType, std::string imageBase64);
  Reply ContentCatalog(std::map<std::string, std::string> filters);
  Reply ContentDetail(std::string contentType, std::string contentID);

  // ---- live console: one session per server, events "hosting:console"
  kx::Status ConsoleOpen(std::string uuid);
  void ConsoleClose(std::string uuid);
  kx::Status ConsoleSend(std::string uuid, std::string command);

  // ---- file transfer, events "hosting:file:progress"
  // The local path; "" when the save dialog was cancelled.
  Result<std::string> FileDownload(std::string uuid, std::string remotePath);
  Result<std::int64_t> FileUploadDialog(std::string uuid, std::string directory);
  Result<std::int64_t> FileUploadPaths(std::string uuid, std::string directory, std::vector<std::string> paths);
  // FileUploadPaths with the count kept on failure: the files uploaded
  // before the one that failed.
  std::pair<std::int64_t, kx::Status> UploadBatch(std::string uuid, std::string directory,
                                                  std::vector<std::string> paths);

  // ---- a pack's world onto the server, events "hosting:worldtransfer"
  kx::Status TransferWorld(std::string uuid, std::string packID, std::string worldName);

  // The limit of a wrapper (kMethodLimits times the unit).
  Duration LimitOf(std::string_view method) const;

 private:
  template <class F>
  Reply bounded(std::string_view method, F&& call);
  void emit(const std::string& event, std::string payload);
  void emitConsole(const std::string& uuid, std::string_view type, std::string_view data);
  void emitWorldTransfer(const std::string& uuid, std::string_view stage, std::string_view message, int percent,
                         std::string_view error);
  void runConsole(const std::shared_ptr<consoleSession>& s);
  kx::Status consoleConnectOnce(const std::shared_ptr<consoleSession>& s);
  kx::Status uploadOne(const std::string& uuid, const std::string& directory, const std::string& path, int index,
                       int count);
  kx::Status transferWorld(const std::string& uuid, const std::string& folder);

  ServiceOptions opts_;
  mutable std::mutex mu_;  // ctx_, emit, dialogs
  std::optional<Context> ctx_;
  std::mutex consoleMu_;
  std::map<std::string, std::shared_ptr<consoleSession>> consoles_;
  // The console loops; joined when the Service goes, after its sessions
  // were ended.
  TaskGroup sessions_;
};

std::unique_ptr<Service> New();

}  // namespace kx::server::hosting
