/*
 * Opens the save and open dialogs on whatever window the given function returns at that moment, so
 * the service can be built before a window exists.
 */
#include "backend/server/hosting/dialogs.h"

#include "platform/webview/dialogs.h"

namespace kx::server::hosting {

namespace {

class windowDialogs final : public Dialogs {
 public:
  explicit windowDialogs(std::function<std::shared_ptr<webview::Window>()> window) : window_(std::move(window)) {}

  Result<std::string> SaveFile(const Context&, const std::string& title, const std::string& defaultName) override {
    // Holding the shared pointer keeps the window alive for the whole dialog call.
    auto w = KX_TRY(current());
    webview::DialogOptions o;
    o.title = title;
    o.defaultFilename = defaultName;
    o.canCreateDirectories = true;
    return webview::SaveFileDialog(*w, o);
  }
  Result<std::vector<std::string>> OpenFiles(const Context&, const std::string& title) override {
    auto w = KX_TRY(current());
    webview::DialogOptions o;
    o.title = title;
    return webview::OpenMultipleFilesDialog(*w, o);
  }

 private:
  Result<std::shared_ptr<webview::Window>> current() const {
    // An empty function and a function that returns no window end in the same error, so neither
    // dialog ever dereferences null.
    auto w = window_ ? window_() : nullptr;
    if (!w) return Fail("no window for the file dialog");
    return w;
  }
  std::function<std::shared_ptr<webview::Window>()> window_;
};

}  // namespace

std::shared_ptr<Dialogs> WindowDialogs(std::function<std::shared_ptr<webview::Window>()> window) {
  return std::make_shared<windowDialogs>(std::move(window));
}

}  // namespace kx::server::hosting
