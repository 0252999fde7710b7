// The QA operations on the main window's page: a script run in it, a
// picture of it and what it wrote to its console. A bench drives the page
// through them as a user would, and fails on what the page complains of.
#include "app_qa.h"

#include "backend/addons/config/dirs.h"
#include "backend/addons/downloader/manager.h"
#include "core/base64.h"
#include "core/context.h"
#include "core/paths.h"
#include "platform/webview/window.h"

namespace kx::launcher {

namespace {

using WindowFn = std::function<std::shared_ptr<webview::Window>()>;

constexpr std::int64_t kDefaultEvalMs = 30000;

struct pageEvalBody {
  std::string script;
  std::int64_t timeoutMs = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("script", &pageEvalBody::script), field("timeoutMs", &pageEvalBody::timeoutMs));
  }
};

struct pageConsoleBody {
  std::int64_t since = 0;
  static constexpr auto json_fields() { return json::fields(json::field("since", &pageConsoleBody::since)); }
};

struct pageSnapshot {
  std::string png;
  static constexpr auto json_fields() { return json::fields(json::field("png", &pageSnapshot::png)); }
};

struct pageConsole {
  std::vector<webview::ConsoleMessage> messages;
  static constexpr auto json_fields() { return json::fields(json::field("messages", &pageConsole::messages)); }
};

struct qaDownload {
  std::string url;
  std::string sha1;
  std::int64_t size = 0;
  std::string path;
  std::string title;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = qaDownload;
    return fields(field("url", &D::url), field("sha1", &D::sha1), field("size", &D::size), field("path", &D::path),
                  field("title", &D::title));
  }
};

struct qaDownloadsBody {
  std::vector<qaDownload> tasks;
  static constexpr auto json_fields() { return json::fields(json::field("tasks", &qaDownloadsBody::tasks)); }
};

struct qaEnqueued {
  std::int64_t queued = 0;
  static constexpr auto json_fields() { return json::fields(json::field("queued", &qaEnqueued::queued)); }
};

// A path the bench names stays inside the folder: relative, without "..".
std::optional<std::string> insideFolder(const std::string& root, const std::string& rel) {
  const std::string clean = CleanPath(rel);
  if (clean.empty() || clean == "." || clean.front() == '/' || clean == ".." || clean.starts_with("../")) return {};
  return JoinPath({root, clean});
}

Result<std::shared_ptr<webview::Window>> mainWindow(const WindowFn& window) {
  auto w = window();
  if (!w) return Fail("the main window is not open yet");
  return w;
}

// An empty body counts as {}.
template <class T>
Result<T> decodeOrEmpty(std::string_view body) {
  T v{};
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return v;
  if (auto st = json::Unmarshal(body, v); !st) return Fail(st.error());
  return v;
}

}  // namespace

void addPageOps(app::qaharness::Bindings& b, WindowFn window) {
  b.PageEval = [window](std::string_view body) {
    auto in = decodeOrEmpty<pageEvalBody>(body);
    if (!in) return Outcome::Err(in.error());
    if (in->script.empty()) return Outcome::Err(Error("page eval: no script"));
    auto w = mainWindow(window);
    if (!w) return Outcome::Err(w.error());
    auto [ctx, cancel] = WithTimeout((*w)->ctx(), std::chrono::milliseconds(in->timeoutMs > 0 ? in->timeoutMs : kDefaultEvalMs));
    auto r = (*w)->Eval(ctx, in->script);
    cancel();
    if (!r) return Outcome::Err(r.error());
    return Outcome{json::Raw{std::move(*r)}, std::nullopt};
  };
  b.PageSnapshot = [window](std::string_view) {
    auto w = mainWindow(window);
    if (!w) return Outcome::Err(w.error());
    auto [ctx, cancel] = WithTimeout((*w)->ctx(), std::chrono::milliseconds(kDefaultEvalMs));
    auto png = (*w)->Snapshot(ctx);
    cancel();
    if (!png) return Outcome::Err(png.error());
    return Outcome::Of(pageSnapshot{base64::Encode(*png, base64::Encoding::Std)});
  };
  b.PageConsole = [window](std::string_view body) {
    auto in = decodeOrEmpty<pageConsoleBody>(body);
    if (!in) return Outcome::Err(in.error());
    auto w = mainWindow(window);
    if (!w) return Outcome::Err(w.error());
    return Outcome::Of(pageConsole{(*w)->ConsoleMessages(in->since)});
  };
}

void addDownloadOps(app::qaharness::Bindings& b) {
  b.DownloadsEnqueue = [](std::string_view body) {
    auto in = decodeOrEmpty<qaDownloadsBody>(body);
    if (!in) return Outcome::Err(in.error());
    auto data = config::DefaultLauncherDataDir();
    if (!data) return Outcome::Err(data.error());
    const std::string root = JoinPath({*data, "qa-downloads"});
    std::vector<downloader::DownloadTask> tasks;
    tasks.reserve(in->tasks.size());
    for (const auto& t : in->tasks) {
      auto path = insideFolder(root, t.path);
      if (!path) return Outcome::Err(Error("downloads enqueue: path outside the folder: " + t.path));
      tasks.push_back(downloader::DownloadTask{
          .URL = t.url,
          .Path = *path,
          .HashType = t.sha1.empty() ? "" : "sha1",
          .Hash = t.sha1,
          .Size = t.size,
          .Context = downloader::TaskContext{.Kind = "qa", .Title = t.title.empty() ? t.path : t.title}});
    }
    const auto n = static_cast<std::int64_t>(tasks.size());
    if (auto st = downloader::Default().EnqueueAll(std::move(tasks)); !st) return Outcome::Err(st.error());
    return Outcome::Of(qaEnqueued{n});
  };
}

}  // namespace kx::launcher
