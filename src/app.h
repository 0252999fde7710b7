#pragma once
// The main window's first bound object (package "main", type "App"): the
// shell's operations the page calls for the overlay and crash windows,
// picking an image, quitting, remote images through the image cache, and
// the server-catalog client whose token the page sets.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/model/serverbrowser/serverbrowser.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/task.h"
#include "imgcache.h"
#include "internal/app/windows/spawn.h"
#include "platform/webview/bindings.h"
#include "platform/webview/window.h"
#include "requests/server/api_client.h"
#include "update_check.h"

namespace kx::launcher {

struct AppDeps {
  // The program the overlay and crash windows run; nullptr: this one.
  std::function<Result<std::string>()> executable;
  // The "notifications" setting after normalisation; nullptr: the
  // process's settings.
  std::function<bool()> notificationsEnabled;
  // Ends the launcher; nullptr: quitLauncher.
  std::function<void()> quit;
  // nullptr: the process's image cache.
  ImageCache* images = nullptr;
  // Where crash texts handed over by the page are written; empty: TMPDIR,
  // else /tmp.
  std::string tempDir;
  // The server catalog's endpoints, in order; nullptr: the process's.
  std::function<std::vector<std::string>()> catalogEndpoints;
  // What the self-update reads of the process; nullptr: DefaultUpdateEnv().
  const UpdateEnv* update = nullptr;
};

class App {
 public:
  explicit App(AppDeps deps = {});
  // Stops reaping the windows it started; they keep running.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up step: keeps the window context; in a development build
  // says so on standard output.
  void startup(const std::shared_ptr<webview::Window>& win, bool devBuild);

  // Page methods.
  void LaunchOverlay(const std::string& login, const std::string& serverName, const std::string& avatar,
                     const std::string& kind, const std::string& conversation);
  void LaunchOverlayExit();
  void OpenCrashWindow(const std::string& kind, const std::string& logPath, const std::string& logContent);
  Result<std::string> OpenFile();
  void Quick();
  void SetToken(const std::string& token);
  Result<std::string> GetCachedImage(const Context& ctx, const std::string& url);
  Result<std::string> GetCachedImageTTL(const Context& ctx, const std::string& url, int hours);

  // Registers the page methods as main.App.<Method>.
  void Bind(webview::Bindings& b);

  // ---- Server catalog (app_catalog.cpp) ----
  Result<serverbrowser::ServersResponse> GetServers(const Context& ctx, std::uint64_t page,
                                                    const std::vector<std::string>& filters,
                                                    const std::string& parametr);
  Result<serverbrowser::ServersResponse> GetServersByCategory(const Context& ctx, std::uint64_t categoryID,
                                                              const std::string& modpackID,
                                                              const std::string& version, const std::string& search,
                                                              std::uint64_t page, const std::string& parametr);
  Result<serverbrowser::CategoryResponse> Getcategories(const Context& ctx);
  Result<json::Value> CallPartnerAPI(const Context& ctx, const std::string& token, const std::string& kid,
                                     const std::string& unused);
  Result<std::string> GetImageAsBase64(const Context& ctx, const std::string& name, const std::string& localPath);
  Result<requests::server::Response> ServerAddApp(const Context& ctx, const std::string& email,
                                                  const std::string& address, const std::string& headDescription,
                                                  const std::string& fullDescription,
                                                  const std::vector<std::string>& modes,
                                                  const std::vector<std::string>& miniGames,
                                                  const std::vector<std::string>& options);
  Result<requests::server::GetServersResponse> ServersGet(const Context& ctx);
  Result<requests::server::ServerUpdateResponse> ServerUpdateCode(const Context& ctx, std::uint64_t id);
  Result<requests::server::ServerUpdateOwnerResponse> ServerConfirmOwner(const Context& ctx, std::uint64_t id);
  Result<requests::server::ServerDetailResponse> ServerGetDetail(const Context& ctx, std::uint64_t id);
  Result<std::vector<requests::server::CategorySubType>> GetServerSubCategories(const Context& ctx);
  Result<requests::server::VersionRespond> GetVersions(const Context& ctx);
  Result<requests::server::UploadImageResponse> UploadImage(const Context& ctx, const std::string& serverID,
                                                            const std::string& kind, const std::string& fileName,
                                                            const std::string& image);
  Result<requests::server::UploadScreenshotsResponse> UploadServerScreenshots(
      const Context& ctx, const std::string& serverID, const std::vector<std::string>& screenshots);
  Result<requests::server::UpdateServerResponse> RequestUpdateServer(const Context& ctx, const std::string& serverID,
                                                                     const requests::server::UpdateServerDTO& card);
  Result<requests::server::ServerModpackUpdateResponse> RequestUpdateServerModpack(
      const Context& ctx, std::uint64_t serverID, const requests::server::Modpack& pack);
  Result<requests::server::ServerPingList> RequestGetOnlineHistory(const Context& ctx, std::uint64_t id);
  Result<requests::server::ServerDetailGetResponse> RequestGetServerDetail(const Context& ctx,
                                                                           const std::string& id);
  Result<requests::server::ResponseVote> RequestServerAddVote(const Context& ctx, std::uint64_t id,
                                                              const std::string& username);
  Result<json::Value> RequestAddReview(const Context& ctx, const json::Value& review);
  Result<json::Value> RequestAddReviewLike(const Context& ctx, std::uint64_t reviewID);
  Result<json::Value> RequestDeleteReviewLike(const Context& ctx, std::uint64_t reviewID);
  Result<json::Value> RequestGetReviews(const Context& ctx, std::uint64_t serverID);
  Result<json::Value> RequestServerFavorite(const Context& ctx, std::uint64_t serverID);
  Result<json::Value> RequestServerFavoriteGets(const Context& ctx);
  // Registers the catalog methods as main.App.<Method>.
  void bindCatalog(webview::Bindings& b);
  // ---- Self-update (app_update.cpp). None of these ever fails the call:
  // a failure is reported inside the status and by a "launcher:update"
  // event.
  LauncherUpdateStatus CheckLauncherUpdate();
  LauncherUpdateStatus DownloadLauncherUpdate();
  LauncherUpdateStatus StartLauncherUpdate();
  LauncherUpdateStatus StartLauncherUpdateSilent();
  void bindUpdate(webview::Bindings& b);
  const UpdateEnv& updateEnv() const { return deps_.update ? *deps_.update : DefaultUpdateEnv(); }
  // The window context's event emitter, or nothing before the start-up.
  EmitFn pageEvents() const;
  // Stands in for the window's events where there is no window (tests).
  void attachPageEvents(EmitFn emit);
  // Quits the launcher after d of the update clock, on a task of its own.
  void quitAfter(Duration d);

  requests::server::APIClient& Catalog() { return catalog_; }
  // The last overlay and crash window started (tests).
  std::shared_ptr<app::windows::ChildProcess> overlayProcess() const;
  std::shared_ptr<app::windows::ChildProcess> crashProcess() const;

 private:
  // Starts the program; the child is reaped when it ends.
  Result<std::shared_ptr<app::windows::ChildProcess>> start(const std::vector<std::string>& args);

  AppDeps deps_;
  std::vector<std::string> catalogEndpoints() const;

  requests::server::APIClient catalog_;
  mutable std::mutex mu_;
  std::shared_ptr<webview::Window> win_;
  std::shared_ptr<app::windows::ChildProcess> overlay_;
  std::shared_ptr<app::windows::ChildProcess> crash_;
  EmitFn pageEvents_;
  TaskGroup reapers_;
};

std::unique_ptr<App> NewApp(AppDeps deps = {});

}  // namespace kx::launcher
