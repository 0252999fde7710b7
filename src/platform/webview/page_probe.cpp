#include "platform/webview/page_probe.h"

#include <cairo.h>

#include "platform/webview/internal.h"
#include "platform/webview/window.h"

namespace kx::webview {

void ConsoleLog::Add(std::string level, std::string text, std::string url) {
  std::lock_guard lk(mu_);
  msgs_.push_back(ConsoleMessage{++seq_, std::move(level), std::move(text), std::move(url)});
  if (msgs_.size() > kMax) msgs_.pop_front();
}

std::vector<ConsoleMessage> ConsoleLog::Since(std::int64_t since) const {
  std::lock_guard lk(mu_);
  std::vector<ConsoleMessage> out;
  for (const auto& m : msgs_)
    if (m.seq > since) out.push_back(m);
  return out;
}

std::string ConsoleCaptureScript() {
  // Each console method still writes where it did; the copy goes to the
  // shell. Values are written as the page would see them printed: errors
  // with their stack, objects as JSON where they can be.
  return R"JS((function () {
  if (window.__kxConsole) return;
  window.__kxConsole = true;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kxconsole;
  if (!handler) return;
  function fmt(v) {
    if (v instanceof Error) return v.name + ': ' + v.message + (v.stack ? '\n' + v.stack : '');
    if (typeof v === 'string') return v;
    try { var j = JSON.stringify(v); return j === undefined ? String(v) : j; } catch (e) { return String(v); }
  }
  function post(level, parts) {
    try {
      handler.postMessage(JSON.stringify({ l: level, t: parts.map(fmt).join(' '), u: String(location.href) }));
    } catch (e) {}
  }
  ['error', 'warn', 'log', 'info', 'debug'].forEach(function (level) {
    var orig = console[level];
    console[level] = function () {
      post(level, Array.prototype.slice.call(arguments));
      return orig.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (e) {
    var t = e.target;
    if (t && t !== window && (t.src || t.href)) {
      post('resource', ['failed to load', String(t.src || t.href)]);
      return;
    }
    // The browser's note that some size changes wait for the next frame
    // (a resize observer's work moved what it observes) is no error of the
    // page: nothing was thrown and the rest is delivered then.
    if (!e.error && /^ResizeObserver loop/.test(String(e.message))) {
      post('warn', [e.message]);
      return;
    }
    post('uncaught', [e.error || e.message, (e.filename || '') + ':' + (e.lineno || 0)]);
  }, true);
  window.addEventListener('unhandledrejection', function (e) { post('unhandledrejection', [e.reason]); });
})();)JS";
}

namespace {

struct ConsoleWire {
  std::string l, t, u;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("l", &ConsoleWire::l), field("t", &ConsoleWire::t), field("u", &ConsoleWire::u));
  }
};

void onConsoleMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& log = **static_cast<std::shared_ptr<ConsoleLog>*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  glib::Chars text(jsc_value_to_string(value));
  ConsoleWire m;
  if (!text || !json::Unmarshal(text.get(), m)) return;
  log.Add(std::move(m.l), std::move(m.t), std::move(m.u));
}

void dropConsoleLog(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ConsoleLog>*>(data); }

struct SnapshotJob {
  std::shared_ptr<std::promise<Result<std::string>>> promise;
};

cairo_status_t appendPNG(void* out, const unsigned char* data, unsigned int n) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
  return CAIRO_STATUS_SUCCESS;
}

void snapshotDone(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* failed = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &failed);
  glib::Error err(failed);
  if (!surface) {
    job->promise->set_value(Fail(std::string(err ? err->message : "snapshot failed")));
    return;
  }
  std::string png;
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface, appendPNG, &png);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) job->promise->set_value(Fail(std::string(cairo_status_to_string(st))));
  else job->promise->set_value(std::move(png));
}

}  // namespace

Result<std::string> awaitGtkAnswer(AppState& app, const Context& ctx, std::future<Result<std::string>>& answer) {
  // The loop may end with the job queued (broken promise) or the page may
  // never answer; ctx bounds the wait either way.
  for (;;) {
    if (answer.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
      try {
        return answer.get();
      } catch (const std::future_error&) {
        return Fail("web view is not running");
      }
    }
    if (auto err = ctx.Err()) return Fail(*err);
    std::lock_guard lk(app.mu);
    if (!app.loopRunning) return Fail("web view is not running");
  }
}

void Window::installConsoleCapture(void* contentManager) {
  auto* content = static_cast<WebKitUserContentManager*>(contentManager);
  console_ = std::make_shared<ConsoleLog>();
  const std::string script = ConsoleCaptureScript();
  std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);
  // The handler holds the log for as long as the view lives, which may be
  // longer or shorter than this window's record.
  g_signal_connect_data(content, "script-message-received::kxconsole", G_CALLBACK(onConsoleMessage),
                        new std::shared_ptr<ConsoleLog>(console_), dropConsoleLog, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "kxconsole");
}

std::vector<ConsoleMessage> Window::ConsoleMessages(std::int64_t since) const {
  return console_ ? console_->Since(since) : std::vector<ConsoleMessage>{};
}

Result<std::string> Window::Snapshot(const Context& ctx) {
  if (app_->onGtkThread()) return Fail("Snapshot: not allowed on the GTK thread");
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  std::weak_ptr<Window> weak = weak_from_this();
  bool posted = app_->post([weak, promise] {
    auto self = weak.lock();
    if (!self || !self->native_ || !self->native_->view) {
      promise->set_value(Fail("window is closed"));
      return;
    }
    webkit_web_view_get_snapshot(self->native_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, snapshotDone, new SnapshotJob{promise});
  });
  if (!posted) return Fail("web view is not running");
  return awaitGtkAnswer(*app_, ctx, future);
}

}  // namespace kx::webview
