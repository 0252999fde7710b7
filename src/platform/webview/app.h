#pragma once
// The web-view application: the GTK main loop, its windows and the
// single-instance lock. The thread that calls Run becomes the GTK thread;
// everything else may be called from any thread.
//
//   kx::webview::App app({.id = "com.kestrova.launcher", .args = args,
//                         .onSecondInstance = handOver});
//   auto win = app.NewWindow(options);
//   auto st = app.Run();            // returns after Quit
//   if (app.HandedOver()) ...       // another instance got our arguments
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/webview/window.h"

namespace kx::webview {

// A second start of the program, handed to the running one.
struct SecondInstance {
  // Its arguments after the program path.
  std::vector<std::string> args;
  std::string workingDirectory;
};

struct AppOptions {
  // The single-instance lock id ("com.kestrova.launcher"); empty runs
  // without a lock.
  std::string id;
  // This process's arguments after the program path (handed over when
  // another instance holds the lock).
  std::vector<std::string> args;
  // Runs on a task of its own in the instance holding the lock.
  std::function<void(const SecondInstance&)> onSecondInstance;
  // Web storage (local storage, caches) of every web view; empty keeps it
  // in memory. The first app of the process fixes it.
  std::string dataDir;
  // What the page's runtime.Environment() reports ("production", "dev").
  std::string buildType = "production";
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a window. Before Run it opens when the loop starts; while running
  // it opens at once on the GTK thread.
  std::shared_ptr<Window> NewWindow(WindowOptions opts);

  // Takes the lock and runs the loop until Quit or until the last window
  // is destroyed; then runs the windows' shutdown hooks, ends every
  // window's context and waits for the bridge's tasks. When another
  // instance holds the lock, hands it this process's arguments and working
  // folder and returns at once (HandedOver() then answers true). An app
  // runs once.
  Status Run();
  bool HandedOver() const;

  // Ends the loop (any thread; before Run it makes Run return at once).
  void Quit();
  bool Running() const;
  bool OnGtkThread() const;

  // Runs fn on the GTK thread: queued before Run, dropped (false) once the
  // app has stopped.
  bool Post(std::function<void()> fn);

  // The monitors of the default display.
  Result<std::vector<Screen>> Screens();

  // Ends when Run returns.
  const Context& ctx() const;
  const AppOptions& options() const;

 private:
  std::shared_ptr<AppState> state_;
};

// Opens uri with the desktop's default handler for its scheme (the system
// browser for http and https).
Status OpenURL(const std::string& uri);

}  // namespace kx::webview
