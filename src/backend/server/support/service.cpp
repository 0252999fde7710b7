#include "backend/server/support/service.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "backend/server/ads/friendly.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::server::support {

namespace {

using namespace std::chrono_literals;
namespace api = velkapi::support;

constexpr size_t kMaxPicked = 4;

std::string lastElement(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The file-mode mask, read without changing it (umask(2) would, for a
// moment, for every thread).
mode_t processUmask() {
  auto status = ReadFile("/proc/self/status");
  if (!status) return 022;
  for (const std::string& line : strings::Split(*status, "\n")) {
    if (!line.starts_with("Umask:")) continue;
    return static_cast<mode_t>(std::stoul(strings::TrimSpace(line.substr(6)), nullptr, 8));
  }
  return 022;
}

template <class F>
auto withTimeout(std::chrono::seconds timeout, F call) -> decltype(call(Context::Background())) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto r = call(ctx);
  if (!r) return Fail(friendlyErr(r.error()));
  return r;
}

}  // namespace

Error friendlyErr(const Error& err) {
  if (auto msg = ads::serverMessage(err.message())) return Error(*msg);
  const std::string& whole = err.message();
  std::string_view rest = whole;
  if (rest.starts_with("velkapi error:")) rest.remove_prefix(14);
  std::string text = strings::TrimSpace(rest);
  if (text.empty() || text == whole) return err;
  return Error(text);
}

Dialogs WindowDialogs(std::function<std::shared_ptr<webview::Window>()> window) {
  Dialogs d;
  d.openFiles = [window](const webview::DialogOptions& opts) -> Result<std::vector<std::string>> {
    auto w = window ? window() : nullptr;
    if (!w) return Fail("no window");
    return webview::OpenMultipleFilesDialog(*w, opts);
  };
  d.saveFile = [window](const webview::DialogOptions& opts) -> Result<std::string> {
    auto w = window ? window() : nullptr;
    if (!w) return Fail("no window");
    return webview::SaveFileDialog(*w, opts);
  };
  return d;
}

std::unique_ptr<Service> New(std::function<std::shared_ptr<webview::Window>()> window) {
  return std::make_unique<Service>(WindowDialogs(std::move(window)));
}

void Service::Startup(const Context& ctx) {
  WindowContextHolder::Startup(ctx);
  std::lock_guard lk(mu_);
  started_ = true;
}

bool Service::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

Result<api::ThreadResponse> Service::GetThread() {
  return withTimeout(20s, [](const Context& ctx) { return api::GetThread(ctx); });
}

Result<api::MessagesResponse> Service::ListMessages(std::uint64_t beforeID, std::int64_t limit) {
  if (limit <= 0) limit = 50;
  return withTimeout(25s, [&](const Context& ctx) { return api::ListMessages(ctx, beforeID, limit); });
}

Result<api::SendResponse> Service::SendMessage(const std::string& text, const std::vector<std::string>& paths) {
  return withTimeout(300s, [&](const Context& ctx) { return api::SendMessage(ctx, strings::TrimSpace(text), paths); });
}

Status Service::MarkRead(std::uint64_t lastMessageID) {
  return withTimeout(15s, [&](const Context& ctx) { return api::MarkRead(ctx, lastMessageID); });
}

Result<std::vector<std::string>> Service::PickAttachments() {
  if (!started()) return Fail("service not started");
  webview::DialogOptions opts;
  opts.title = "Прикрепить файлы (фото, видео, логи)";
  opts.filters = {
      {"Фото и видео", "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.mp4;*.webm;*.mov"},
      {"Текстовые файлы", "*.txt;*.log;*.json;*.yml;*.yaml;*.toml;*.cfg;*.conf;*.properties"},
      {"Все файлы", "*.*"},
  };
  auto paths = KX_TRY(dialogs_.openFiles(opts));
  if (paths.size() > kMaxPicked) paths.resize(kMaxPicked);
  return paths;
}

Result<std::vector<FilePreviewInfo>> Service::StatFiles(const std::vector<std::string>& paths) {
  std::vector<FilePreviewInfo> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(Errorf("файл недоступен: %s", lastElement(p)));
    out.push_back({p, lastElement(p), static_cast<std::int64_t>(st.st_size)});
  }
  return out;
}

Result<std::string> Service::AttachmentDataURI(std::uint64_t id) {
  auto d = KX_TRY(withTimeout(120s, [&](const Context& ctx) { return api::DownloadAttachment(ctx, id); }));
  std::string mime = d.contentType;
  if (strings::TrimSpace(mime).empty()) mime = "application/octet-stream";
  return "data:" + mime + ";base64," + base64::Encode(d.body, base64::Encoding::Std);
}

Result<std::string> Service::SaveAttachment(std::uint64_t id, const std::string& suggestedName) {
  if (!started()) return Fail("service not started");
  webview::DialogOptions opts;
  opts.title = "Сохранить файл";
  opts.defaultFilename = strings::TrimSpace(suggestedName);
  const std::string path = KX_TRY(dialogs_.saveFile(opts));
  if (strings::TrimSpace(path).empty()) return std::string();
  auto d = KX_TRY(withTimeout(300s, [&](const Context& ctx) { return api::DownloadAttachment(ctx, id); }));
  // Written beside the target and renamed over it, so an existing file is
  // never left cut short by a failed write.
  WriteOptions wo;
  wo.mode = 0644 & ~processUmask();
  KX_CHECK(WriteFileAtomic(path, d.body, wo));
  return path;
}

}  // namespace kx::server::support
