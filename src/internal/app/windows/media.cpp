/*
 * Turns on media support in the process's web views and answers their pages' requests for devices.
 * Two routes lead to switchOn: an emission hook that runs when a widget's parent is set, and
 * searches of the toplevel windows run from the GUI loop. A mark on each view keeps the routes
 * from handling it twice. What was achieved goes into atomics guarded by the ready flag, which the
 * status task polls through kx_media_status until it can log a line or its time is up.
 */
#include "internal/app/windows/media.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "core/goformat.h"
#include "core/log.h"
#include "core/task.h"
#include "platform/webview/assets.h"

namespace kx::app::windows {

namespace {

constexpr const char* kMark = "kx-media";

std::once_flag hookOnce;
std::atomic<bool> ready{false};
std::atomic<int> resWebRTC{-1}, resWebAudio{-1}, resMSE{-1};
std::atomic<int> firstSource{0};
std::atomic<int> retries{0};
std::atomic<int> switched{0};
std::atomic<int> searches{0};
std::atomic<bool> statusStarted{false};
std::atomic<bool> mockCapture{false};

// The property is looked up by name at run time, so a WebKitGTK without it gives -1 here. The
// value is read back after the set, because the library may leave it off.
int switchSetting(WebKitSettings* settings, const char* name) {
  GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name);
  if (!param || G_PARAM_SPEC_VALUE_TYPE(param) != G_TYPE_BOOLEAN) return -1;
  g_object_set(settings, name, TRUE, nullptr);
  gboolean on = FALSE;
  g_object_get(settings, name, &on, nullptr);
  return on ? 1 : 0;
}

// Media for the app's own pages only: a page of any other origin that the
// view may have been led to gets no microphone, camera or device list.
gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // FALSE leaves other kinds of request, such as geolocation, to further handlers and WebKit's own
  // default.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && !WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
    return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  // A view without an address is refused like a page of another origin.
  if (uri && webview::IsAppURI(uri)) {
    webkit_permission_request_allow(request);
  } else {
    log::Printf("webkit: доступ к медиаустройствам для %q отклонён", std::string(uri ? uri : ""));
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void switchOn(WebKitWebView* view, int source) {
  // "parent-set" comes again when a view is moved or taken out of its parent, and a search may
  // find a view the hook has done. Without the mark onPermission would be connected a second time.
  if (g_object_get_data(G_OBJECT(view), kMark)) return;
  g_object_set_data(G_OBJECT(view), kMark, GINT_TO_POINTER(1));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (mockCapture.load()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  resWebRTC = switchSetting(settings, "enable-webrtc");
  resWebAudio = switchSetting(settings, "enable-webaudio");
  resMSE = switchSetting(settings, "enable-mediasource");
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
  ++switched;
  // Only the first view records its source. The release store comes last and pairs with the
  // acquire load in kx_media_status: whoever sees ready also sees the results written before it.
  if (!ready.load(std::memory_order_acquire)) {
    firstSource = source;
    ready.store(true, std::memory_order_release);
  }
}

// Depth first, ending at the first web view. The list of children is a copy to be freed here; the
// widgets in it still belong to the container.
WebKitWebView* findIn(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findIn(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

bool search() {
  ++searches;
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* t = tops; t && !found; t = t->next) found = findIn(GTK_WIDGET(t->data));
  g_list_free(tops);
  // A view that is already marked counts as found too, so the timed search also ends when the hook
  // was first.
  if (found) switchOn(found, 0);
  return found != nullptr;
}

gboolean idleSearch(gpointer) {
  search();
  return G_SOURCE_REMOVE;
}

gboolean timedSearch(gpointer) {
  if (search()) return G_SOURCE_REMOVE;
  // With no view found, tries 1 to 499 keep the timer and try 500 removes it: at 20 ms each, about
  // ten seconds.
  return ++retries <= 499 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The hook hears this signal from every widget, so the sender in params[0] is checked for being a
// web view.
gboolean parentSet(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (n > 0 && G_VALUE_HOLDS_OBJECT(&params[0])) {
    auto* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (obj && WEBKIT_IS_WEB_VIEW(obj)) switchOn(WEBKIT_WEB_VIEW(obj), 1);
  }
  return TRUE;  // stays for every later web view
}

TaskGroup& statusTasks() {
  static TaskGroup tasks;
  return tasks;
}

}  // namespace

void UseMockCaptureDevices() { mockCapture = true; }

void kx_install_media_hook() {
  std::call_once(hookOnce, [] {
    // A class registers its signals when it is initialised. Holding a reference forces that, so
    // the lookup works even before the first widget exists.
    gpointer klass = g_type_class_ref(GTK_TYPE_WIDGET);
    guint sig = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(sig, 0, parentSet, nullptr, nullptr);
    g_type_class_unref(klass);
  });
}

void kx_enable_media() {
  g_idle_add(idleSearch, nullptr);
  g_timeout_add(20, timedSearch, nullptr);
}

int kx_media_status(int* webrtc, int* source, int* major, int* minor, int* micro, int* webaudio, int* mse) {
  // On 0 the outputs are left untouched.
  if (!ready.load(std::memory_order_acquire)) return 0;
  *webrtc = resWebRTC;
  *source = firstSource;
  *major = static_cast<int>(webkit_get_major_version());
  *minor = static_cast<int>(webkit_get_minor_version());
  *micro = static_cast<int>(webkit_get_micro_version());
  *webaudio = resWebAudio;
  *mse = resMSE;
  return 1;
}

// Reaches the toplevels that exist at the time of the call, so the window concerned must have been
// created before.
void disable_focus_on_map() {
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    gtk_window_set_focus_on_map(GTK_WINDOW(t->data), FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(t->data), FALSE);
  }
  g_list_free(tops);
}

std::string mediaStatusLine(const MediaStatus& s) {
  auto webrtc = [](int v) -> std::string {
    return v == 1 ? "вкл" : v == 0 ? "не включилась" : "нет настройки (WebKitGTK < 2.38)";
  };
  auto other = [](int v) -> std::string { return v == 1 ? "вкл" : v == 0 ? "не включился" : "нет настройки"; };
  std::string source = s.source == 1 ? "до загрузки страницы" : "после старта (страховка)";
  return Sprintf("webkit: WebKitGTK %d.%d.%d, медиа вкл, WebRTC-настройка: %s, WebAudio: %s, MSE: %s, применено %s",
                 s.major, s.minor, s.micro, webrtc(s.webrtc), other(s.webaudio), other(s.mse), source);
}

void logWebViewMedia(const Context& ctx, Duration deadline, Duration poll) {
  auto end = SteadyClock::now() + deadline;
  // The defaults allow about 150 rounds (15 s at 100 ms). A deadline of zero skips the loop and
  // logs the failure at once.
  while (SteadyClock::now() < end) {
    MediaStatus s;
    if (kx_media_status(&s.webrtc, &s.source, &s.major, &s.minor, &s.micro, &s.webaudio, &s.mse)) {
      log::Printf("%s", mediaStatusLine(s));
      return;
    }
    if (ctx.WaitFor(poll)) return;  // the process is ending
  }
  log::Printf("webkit: не удалось включить медиа в webview за 15 с — звонки и трансляции в этом окне работать не будут");
}

void EnableWebViewMedia() {
  kx_install_media_hook();
  kx_enable_media();
  // exchange returns the old value, so just one caller sees false and starts the task, even if two
  // come together.
  if (!statusStarted.exchange(true))
    statusTasks().Go([](const Context& ctx) { logWebViewMedia(ctx); });
}

namespace detail {
int SwitchedOn() { return switched.load(); }
int Searches() { return searches.load(); }
}  // namespace detail

}  // namespace kx::app::windows
