/*
 * Creates GTK windows that each hold one WebKit view and carries the traffic between the page and
 * the back end. GTK and WebKit callbacks carry a view pointer, which viewMap turns back into a
 * Window, and then hand over to Bridge. Asset requests and bound calls run on the app's tasks, and
 * their answers come back to the GTK thread by post. Window's operations are posted the same way,
 * and the posted work looks the window up again and tests its native pointers. Those pointers
 * exist once realize has run and are null again after destroyed. A Window needs init after
 * construction, because that is what connects its event bus to the page.
 */
#include "platform/webview/window.h"

#include <openssl/rand.h>

#include <map>

#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/webview/internal.h"
#include "platform/webview/media_feed.h"
#include "platform/webview/runtime_script.h"

namespace kx::webview {

namespace {

// A message from the page (see runtime_script.h for the wire).
struct PageMessage {
  // One flat struct serves all kinds of message; t picks the branch in onMessage, and that branch
  // reads just the fields it needs.
  std::string t;
  // Compared with the window's token_ before anything else in the message is acted on.
  std::string k;
  std::string id;
  std::string p, c, m;
  // Kept as raw JSON: its bytes go to Bindings' Call as they came, without being interpreted here.
  json::Raw a;
  std::string n;
  // Raw as well, so an event's payload reaches the bus unparsed.
  json::Raw d;
  std::string op;
  std::string url;
  // The new title when op is "title".
  std::string s;
  // Width and height for "size", "minsize" and "maxsize", coordinates for "position".
  int x = 0, y = 0;
  // Read by the "ontop" operation.
  bool on = false;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("t", &PageMessage::t), field("k", &PageMessage::k), field("id", &PageMessage::id),
                  field("p", &PageMessage::p), field("c", &PageMessage::c), field("m", &PageMessage::m),
                  field("a", &PageMessage::a), field("n", &PageMessage::n), field("d", &PageMessage::d),
                  field("op", &PageMessage::op), field("url", &PageMessage::url), field("s", &PageMessage::s),
                  field("x", &PageMessage::x), field("y", &PageMessage::y), field("on", &PageMessage::on));
  }
};

// The answer to the "environment" query. Bridge::query initialises it by position with the build
// type alone, so buildType must stay the first member; the other two keep their defaults.
struct Environment {
  std::string buildType;
  std::string platform = "linux";
  std::string arch = "amd64";
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("buildType", &Environment::buildType), field("platform", &Environment::platform),
                  field("arch", &Environment::arch));
  }
};

// The payload of kFileDropEvent. Bridge::fileDrop fills it by position, so the order x, y, paths
// matters.
struct FileDrop {
  int x = 0, y = 0;
  std::vector<std::string> paths;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("x", &FileDrop::x), field("y", &FileDrop::y), field("paths", &FileDrop::paths));
  }
};

// Turns 16 random bytes into 32 lower-case hex digits, high half of a byte first: 0xAF becomes
// "af". Hex needs no escaping inside a script or JSON text.
std::string randomToken() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    for (auto& b : buf) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Web views of the process and their windows (GTK thread only).
std::map<WebKitWebView*, std::weak_ptr<Window>>& viewMap() {
  // The entries are weak, so the map does not keep a closed window alive. realize adds an entry
  // and onDestroy removes it.
  static std::map<WebKitWebView*, std::weak_ptr<Window>> m;
  return m;
}

// Null both for a view that is not in the map and for one whose Window is already gone, so callers
// must test it. The strong pointer it returns keeps the window alive for the length of the
// callback.
std::shared_ptr<Window> windowOf(WebKitWebView* view) {
  auto& m = viewMap();
  auto it = m.find(view);
  return it == m.end() ? nullptr : it->second.lock();
}

// A status outside this list gets an empty phrase; the number itself is still sent.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// Declared ahead because webContext registers it, while its body needs Bridge, which is defined
// further down.
void schemeRequest(WebKitURISchemeRequest* request, gpointer);

// One web context for the whole process: the app's scheme can be
// registered on a context only once.
WebKitWebContext* webContext(const std::string& dataDir) {
  // The first call decides the data directory; a different dataDir in a later call has no effect.
  // The pointer has no lock of its own and relies on being used from the GTK thread.
  static WebKitWebContext* ctx = nullptr;
  if (ctx) return ctx;
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data directory the session is ephemeral: cookies, storage and cache are not written
  // to disk.
  if (dataDir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // The cache lives below the data directory: "/data/app" gives "/data/app/cache".
    std::string cache = dataDir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  // Before the context: its web processes inherit the environment this sets.
  (void)EnableAppMedia();
  ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);  // the context holds it
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), schemeRequest, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // A secure origin may use the microphone, the camera and storage.
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  // Lets requests made in CORS mode address the scheme, which WebKit otherwise keeps to the
  // schemes it knows.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  return ctx;
}

// Finishes a scheme request on the GTK thread and drops our reference.
void finishRequest(WebKitURISchemeRequest* request, AssetResponse resp) {
  // Takes over the reference serveAsset added with g_object_ref and releases it on return, after
  // the request has been finished.
  glib::Object<WebKitURISchemeRequest> req(request);
  gsize len = resp.body.size();
  // g_bytes_new copies the body. The stream may be read after this function returns, when resp is
  // already destroyed.
  glib::Bytes bytes(g_bytes_new(resp.body.data(), len));
  glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  glib::Object<WebKitURISchemeResponse> owned(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(len)));
  WebKitURISchemeResponse* r = owned.get();
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), reasonPhrase(resp.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type is set twice: among the headers the page can see, and through its own setter
  // below, which tells WebKit how to treat the body.
  std::string contentType = resp.Header("Content-Type");
  for (auto& [k, v] : resp.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership
  if (!contentType.empty()) webkit_uri_scheme_response_set_content_type(r, contentType.c_str());
  webkit_uri_scheme_request_finish_with_response(request, r);
}

// Copies what the asset server needs out of the WebKit request while still on the GTK thread, so
// that the task serving it works on plain data.
AssetRequest buildRequest(WebKitURISchemeRequest* request, const Context& ctx) {
  AssetRequest req;
  req.ctx = ctx;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // kx://app/<path>?<query>#<fragment>
  auto afterScheme = uri.find("://");
  auto pathStart = afterScheme == std::string::npos ? std::string::npos : uri.find('/', afterScheme + 3);
  std::string rest = pathStart == std::string::npos ? "/" : uri.substr(pathStart);
  // The fragment goes first, because it may contain a question mark: in "/a#b?c" the "?c" is not a
  // query.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) {
    req.query = rest.substr(q + 1);
    rest.resize(q);
  }
  req.rawPath = rest;
  // A path that cannot be decoded is passed on as it stands, so the asset server gives the answer
  // instead of the request failing here.
  auto decoded = UnescapePath(rest);
  req.path = decoded ? *decoded : rest;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          // Appending keeps a header that occurs several times as separate entries, in their
          // order.
          static_cast<Headers*>(data)->emplace_back(name, value);
        },
        &req.headers);
  }
  // A request without a body gives a null stream, and req.body stays empty.
  if (glib::Object<GInputStream> body{webkit_uri_scheme_request_get_http_body(request)}) {
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
  }
  return req;
}


}  // namespace

// GTK-side behaviour of a window; a friend of Window.
struct Bridge {
  static void serveAsset(const std::shared_ptr<Window>& w, WebKitURISchemeRequest* request);
  static void onMessage(const std::shared_ptr<Window>& w, const std::string& text);
  static void reply(const std::shared_ptr<Window>& w, const std::string& id, const Result<std::string>& result);
  static void windowOp(const std::shared_ptr<Window>& w, const PageMessage& msg);
  static Result<std::string> query(const std::shared_ptr<Window>& w, const std::string& op);
  static void realize(AppState& app, const std::shared_ptr<Window>& w);
  static void destroyed(const std::shared_ptr<Window>& w);
  static void execJS(Window::Native& n, const std::string& script);
  static void fileDrop(const std::shared_ptr<Window>& w, int x, int y, std::vector<std::string> paths);
  // True keeps the window.
  static bool closeRequested(const std::shared_ptr<Window>& w, GtkWidget* widget);
};

namespace {

// Entry point of the app's scheme for the shared context: finds which window asked. A request must
// be finished one way or another, so one whose window is gone gets an error rather than leaving
// the view waiting.
void schemeRequest(WebKitURISchemeRequest* request, gpointer) {
  auto win = windowOf(webkit_uri_scheme_request_get_web_view(request));
  if (!win) {
    glib::Error err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window for this view"));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  Bridge::serveAsset(win, request);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The signal carries the view instead of a Window pointer, so a message that arrives late finds
  // no map entry rather than a destroyed object.
  auto* view = static_cast<WebKitWebView*>(data);
  auto win = windowOf(view);
  if (!win) return;
  // Borrowed from result, so it is not released here.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The page posts JSON text, so a value of any other type is not a bridge message and is dropped.
  if (!value || !jsc_value_is_string(value)) return;
  glib::Chars text(jsc_value_to_string(value));
  Bridge::onMessage(win, text ? text.get() : "");
}

// TRUE stops GTK from going on to destroy the window; FALSE lets the close happen. A view without
// a window has nobody to ask and closes.
gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto win = windowOf(static_cast<WebKitWebView*>(data));
  if (!win) return FALSE;
  return Bridge::closeRequested(win, widget) ? TRUE : FALSE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // Looked up before the erase, since the map is the only way from the view to its Window. Erasing
  // before Bridge::destroyed makes later callbacks for this view find nothing.
  auto win = windowOf(view);
  viewMap().erase(view);
  if (win) Bridge::destroyed(win);
}

// The path of an app address without its query and fragment: the page a
// window shows.
std::string_view appPage(std::string_view uri) {
  uri.remove_prefix(std::min(uri.size(), kAppOrigin.size()));
  uri = uri.substr(0, uri.find_first_of("?#"));
  return uri.empty() ? "/" : uri;
}

// The asset servers' route of the messenger's attachments: another user's
// file, never a page of the window. Read as the asset server reads paths.
bool isAttachment(std::string_view page) {
  // The path is decoded and cleaned before the prefix test, so it is judged by the form the asset
  // server will see and not by its spelling.
  auto decoded = UnescapePath(page);
  // A path that cannot be decoded counts as an attachment, which makes onDecidePolicy refuse it.
  return !decoded || CleanPath(*decoded).starts_with("/msgmedia/");
}

// The web view's own menu (back, forward, reload, open in a new window) is
// not the application's: a right-click opens nothing, except on a text field
// or a selection, which keep the clipboard's items and only those. With the
// developer tools on, the whole menu stays (it leads to the inspector).
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer devTools) {
  // The pointer is not an address but the flag realize packed with GINT_TO_POINTER, fixed when the
  // view was made. FALSE shows the menu, TRUE suppresses it.
  if (devTools) return FALSE;
  if (!webkit_hit_test_result_context_is_editable(hit) && !webkit_hit_test_result_context_is_selection(hit)) return TRUE;
  // The loop walks a copy because removing an item changes the menu's own list. The copy holds
  // only list nodes; the items still belong to the menu, so g_list_free is enough.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // TRUE when nothing is left, so that no empty menu pops up.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// Only the app's own pages open in the window, and only the way the app
// opens them. A page asking for a new window (target=_blank, window.open)
// gets the system browser instead, and so does a plain link the player
// follows out of the app. Every other way out (a redirect, a meta refresh,
// a script setting the location) is refused: a foreign page in this view
// would be handed the bridge. Inside the app a link moves only within the
// window's own page (its router's fragment): one to another app path (an
// attachment under "/msgmedia/", another window's entry) would replace the
// launcher with it; and no way at all leads to an attachment.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other decisions, such as those about a response, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string u = uri ? uri : "";
  bool toBrowser = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    const bool clicked = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (IsAppURI(u)) {
      const char* current = webkit_web_view_get_uri(view);
      const bool samePage = current && IsAppURI(current) && appPage(current) == appPage(u);
      // A clicked link must stay on the current page. Other navigation, including realize's first
      // load and a reload, has to be free to change the path and is held back only from
      // attachments.
      if (clicked ? samePage : !isAttachment(appPage(u))) return FALSE;
      log::Printf("webview: refused to open %q in the window", u);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A frame's empty or inline document is the page's own content, not
    // another site's.
    if (u == "about:blank" || u == "about:srcdoc") return FALSE;
    // Outside the app only a click earns the system browser; redirects and scripts fall to the
    // refusal below.
    toBrowser = clicked;
  }
  // Settles the decision before anything else is done with the address; the TRUE at the end keeps
  // the default handler from deciding again.
  webkit_policy_decision_ignore(decision);
  const std::string head = strings::ASCIIToLower(std::string_view(u).substr(0, 8));
  // A new-window request with another scheme matches neither branch: nothing opens and nothing is
  // logged.
  if (toBrowser && (head.starts_with("http://") || head.starts_with("https://"))) {
    if (auto st = OpenURL(u); !st) log::Printf("webview: %v", st.error());
  } else if (!toBrowser) {
    log::Printf("webview: refused to navigate to %q", u);
  }
  return TRUE;
}

void onDragData(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                guint time, gpointer) {
  auto win = windowOf(WEBKIT_WEB_VIEW(widget));
  if (!win || !data) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  // A drag without URIs, such as plain text, stays with the web view's own handler, so dropping
  // text into the page keeps working.
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    // Gives null for an address that is not a local file, and that entry is skipped. A dropped web
    // link thus leaves paths empty and goes to the web view as well.
    if (glib::Chars path{g_filename_from_uri(*u, nullptr, nullptr)}) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  // The page must not open the file itself.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Reports success with delete set to FALSE, so that the drag's source does not remove its files
  // as it might after a move.
  if (context) gtk_drag_finish(context, TRUE, FALSE, time);
  Bridge::fileDrop(win, x, y, std::move(paths));
}

// Tests the first 8 characters in lower case, enough for the longest prefix here. Unlike
// onDecidePolicy it also lets mail links through.
bool httpLike(std::string_view url) {
  const std::string head = strings::ASCIIToLower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://") || head.starts_with("mailto:");
}

// Carries the promise through the C callback's untyped pointer. Eval allocates it and evalDone
// frees it.
struct EvalJob {
  std::shared_ptr<std::promise<Result<std::string>>> promise;
};

void evalDone(GObject* source, GAsyncResult* res, gpointer data) {
  // Owned from the first line, so both returns free the job.
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* failed = nullptr;
  glib::Object<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &failed));
  glib::Error err(failed);
  // No value means that the script threw or could not run; the error's message becomes the failure
  // Eval reports.
  if (!value) {
    job->promise->set_value(Fail(std::string(err ? err->message : "script failed")));
    return;
  }
  // JSON has no undefined, so a script that returns nothing answers "null", and so does a value
  // that yields no JSON text.
  std::string out = "null";
  if (!jsc_value_is_undefined(value.get())) {
    if (glib::Chars j{jsc_value_to_json(value.get(), 0)}) out = j.get();
  }
  job->promise->set_value(std::move(out));
}

}  // namespace

// Starts the script without a callback, so its value and its errors are dropped; Eval is the way
// to get an answer. Must run on the GTK thread. The view is null once the window has been
// destroyed.
void Bridge::execJS(Window::Native& n, const std::string& script) {
  if (!n.view) return;
  webkit_web_view_evaluate_javascript(n.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Bridge::serveAsset(const std::shared_ptr<Window>& w, WebKitURISchemeRequest* request) {
  // Read here rather than in the task, because WebKit objects belong to the GTK thread.
  AssetRequest req = buildRequest(request, w->ctx_);
  // WebKit may drop its own reference when this handler returns; this one keeps the request alive
  // until finishRequest has answered it.
  g_object_ref(request);
  auto app = w->app_;
  // The task holds the window weakly, so a slow request does not keep a closed window alive; if
  // the window has gone before the task starts, the answer is 404.
  std::weak_ptr<Window> weak = w;
  bool started = app->tasks.Go([app, weak, request, req = std::move(req)](const Context&) {
    AssetResponse resp;
    auto win = weak.lock();
    // The runtime, with the window's token, reaches the page only as the
    // script injected into the app's top frame: no address serves it, so
    // no other page can load it.
    if (win && win->opts_.assets) {
      resp = win->opts_.assets->Serve(req);
    } else {
      resp = AssetResponse::Text(404, "Not Found");
    }
    // A HEAD answer keeps the status and headers of the asset and sends no body.
    if (req.method == "HEAD") resp.body.clear();
    // When the loop has ended the request is left to the web view's own
    // teardown.
    app->post([request, resp = std::move(resp)]() mutable { finishRequest(request, std::move(resp)); });
  });
  // No task was started, so finishRequest will not run and the extra reference is given back here.
  if (!started) g_object_unref(request);
}

// Callable from a task thread: the script text is built by the caller and only its evaluation is
// posted. If the window closes first, the answer is dropped.
void Bridge::reply(const std::shared_ptr<Window>& w, const std::string& id, const Result<std::string>& result) {
  w->onGtk([script = ResolveScript(id, result)](Window::Native& n) { execJS(n, script); });
}

void Bridge::onMessage(const std::shared_ptr<Window>& w, const std::string& text) {
  // A message arrives through a view made by realize, so native_ is set. onDestroy removes the map
  // entry before the pointers are cleared, so n.view is still valid here.
  auto& n = *w->native_;
  // Only the app's own top frame knows the token; a message from anywhere
  // else (another origin, a frame) is ignored.
  const char* uri = webkit_web_view_get_uri(n.view);
  // Checks the page the view shows now; the token check that follows ties the message to the
  // injected script.
  if (!uri || !IsAppURI(uri)) return;
  auto parsed = json::Parse<PageMessage>(text);
  if (!parsed || parsed->k != w->token_) return;
  PageMessage& msg = *parsed;
  auto app = w->app_;

  if (msg.t == "call") {
    // A bound method may take long, so it runs on a task. The window is held weakly and its
    // context is cancelled when it closes, so a call can end early and its result then has nowhere
    // to go.
    auto bindings = w->opts_.bindings;
    std::weak_ptr<Window> weak = w;
    app->tasks.Go([weak, bindings, ctx = w->ctx_, msg = std::move(msg)](const Context&) {
      // A window without bindings answers like an unknown method, so the page's promise is
      // rejected instead of staying pending.
      Result<std::string> r = bindings
                                  ? bindings->Call(ctx, msg.p, msg.c, msg.m, msg.a.bytes)
                                  : Result<std::string>(Fail(Errorf("unknown bound method %q", msg.p + "." + msg.c + "." + msg.m)));
      if (auto win = weak.lock()) reply(win, msg.id, r);
    });
  } else if (msg.t == "event") {
    w->bus_->EmitFromPage(msg.n, msg.d.bytes);
  } else if (msg.t == "ready") {
    if (w->opts_.onDomReady) {
      // The hook gets a strong pointer, so the window object lives until it returns. As "ready" is
      // sent for each loaded document, the hook runs again after a reload.
      auto hook = w->opts_.onDomReady;
      app->tasks.Go([hook, w](const Context&) { hook(w); });
    }
  } else if (msg.t == "win") {
    windowOp(w, msg);
  } else if (msg.t == "query") {
    // Answered on the spot: this is already the GTK thread, and query only reads state.
    execJS(n, ResolveScript(msg.id, query(w, msg.op)));
  } else if (msg.t == "open") {
    // The page may only hand web and mail links to the desktop, never
    // local files or other schemes.
    if (!httpLike(msg.url)) {
      log::Printf("webview: refused to open %q", msg.url);
      return;
    }
    // Runs as a task so that launching the browser does not hold up the GTK loop.
    app->tasks.Go([url = msg.url](const Context&) {
      if (auto st = OpenURL(url); !st) log::Printf("webview: %v", st.error());
    });
  }
}

// Maps the page's operation names onto the public methods, which keeps their checks in force:
// "size" without x and y arrives as 0 by 0, which SetSize ignores. An unknown operation does
// nothing, and the page gets no answer.
void Bridge::windowOp(const std::shared_ptr<Window>& w, const PageMessage& msg) {
  const std::string& op = msg.op;
  if (op == "show") w->Show();
  else if (op == "hide") w->Hide();
  else if (op == "minimise") w->Minimise();
  else if (op == "unminimise") w->Unminimise();
  else if (op == "maximise") w->Maximise();
  else if (op == "unmaximise") w->Unmaximise();
  else if (op == "togglemaximise") w->ToggleMaximise();
  else if (op == "fullscreen") w->Fullscreen();
  else if (op == "unfullscreen") w->Unfullscreen();
  else if (op == "center") w->Center();
  else if (op == "reload") w->Reload();
  else if (op == "title") w->SetTitle(msg.s);
  else if (op == "size") w->SetSize(msg.x, msg.y);
  else if (op == "minsize") w->SetMinSize(msg.x, msg.y);
  else if (op == "maxsize") w->SetMaxSize(msg.x, msg.y);
  else if (op == "position") w->SetPosition(msg.x, msg.y);
  else if (op == "ontop") w->SetAlwaysOnTop(msg.on);
  else if (op == "quit") w->Quit();
  else if (op == "drag") {
    // The page asks for the move without sending a position, so the pointer's place on the screen
    // is read here. The 1 is the primary mouse button, which the window manager takes as the one
    // being held.
    w->onGtk([](Window::Native& n) {
      GdkDisplay* display = gtk_widget_get_display(n.window);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(n.window), 1, x, y, GDK_CURRENT_TIME);
    });
  }
}

// Reads GTK state directly instead of posting, so it must be called on the GTK thread with a
// window that still exists. The result is JSON text; an unknown op rejects the page's promise.
Result<std::string> Bridge::query(const std::shared_ptr<Window>& w, const std::string& op) {
  auto& n = *w->native_;
  GdkWindow* gdk = gtk_widget_get_window(n.window);
  // A window that has no GdkWindow yet reports no state flags, so it counts as neither fullscreen
  // nor minimised.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  if (op == "fullscreen") return json::Marshal((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "minimised") return json::Marshal((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "size") {
    Size s;
    gtk_window_get_size(GTK_WINDOW(n.window), &s.width, &s.height);
    return json::Marshal(s);
  }
  if (op == "position") {
    Point p;
    gtk_window_get_position(GTK_WINDOW(n.window), &p.x, &p.y);
    return json::Marshal(p);
  }
  if (op == "screens") return json::Marshal(screensOf(n.window));
  if (op == "environment") return json::Marshal(Environment{w->app_->opts.buildType});
  return Fail(Errorf("unknown query %q", op));
}

void Bridge::fileDrop(const std::shared_ptr<Window>& w, int x, int y, std::vector<std::string> paths) {
  // Copies paths, because the original is moved into the hook's task below.
  FileDrop drop{x, y, paths};
  // Only the page of this window hears of it (the back end has its hook).
  w->onGtk([script = EventScript(kFileDropEvent, json::Marshal(drop))](Window::Native& n) { execJS(n, script); });
  if (w->opts_.onFileDrop) {
    auto hook = w->opts_.onFileDrop;
    w->app_->tasks.Go([hook, x, y, paths = std::move(paths)](const Context&) { hook(x, y, paths); });
  }
}

// Decides whether a close request is turned down. The order matters: quitting comes first, so
// neither the hook nor hideOnClose can hold up an application that is shutting down. The hook runs
// on the GTK thread because its answer is needed before the signal returns, so it must not wait
// for that thread; Eval refuses to run from there.
bool Bridge::closeRequested(const std::shared_ptr<Window>& w, GtkWidget* widget) {
  if (w->app_->quitting.load()) return false;
  if (w->opts_.onBeforeClose && w->opts_.onBeforeClose(w)) return true;
  if (w->opts_.hideOnClose) {
    gtk_widget_hide(widget);
    return true;
  }
  return false;
}

void Bridge::realize(AppState& app, const std::shared_ptr<Window>& w) {
  // A window is built once; a second call changes nothing.
  if (w->native_) return;
  app.hold();
  const WindowOptions& o = w->opts_;
  auto n = std::make_unique<Window::Native>();

  WebKitWebContext* ctx = webContext(app.opts.dataDir);
  n->content = webkit_user_content_manager_new();
  // The method list is taken now, so methods bound later do not appear in this script. It is added
  // before the view exists, so the first document already has it.
  std::string script = RuntimeScript(o.bindings ? o.bindings->Methods() : std::vector<MethodName>{}, w->token_);
  // Restricts the injection to addresses below the app's origin, since the script contains the
  // token.
  std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(n->content, us);
  webkit_user_script_unref(us);

  n->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                         n->content, nullptr));
  g_object_unref(n->content);  // the view holds it
  // Must be in place before the page loads: scheme requests and script messages find their window
  // through this entry.
  viewMap()[n->view] = w;
  // The signal's detail "kx" has to match the name registered on the next line. Connecting first
  // means no message can arrive without a listener.
  g_signal_connect(n->content, "script-message-received::kx", G_CALLBACK(onScriptMessage), n->view);
  webkit_user_content_manager_register_script_message_handler(n->content, "kx");
  if (o.captureConsole) w->installConsoleCapture(n->content);

  WebKitSettings* settings = webkit_web_view_get_settings(n->view);
  switch (o.gpu) {
    case GpuPolicy::Always:
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
      break;
    case GpuPolicy::Never:
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      break;
    // Leaves WebKit's own policy untouched.
    case GpuPolicy::Default:
      break;
  }
  webkit_settings_set_enable_developer_extras(settings, o.devTools);
  if (o.background) {
    // GdkRGBA wants channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
    webkit_web_view_set_background_color(n->view, &c);
  }
  g_signal_connect(n->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(n->view, "context-menu", G_CALLBACK(onContextMenu), GINT_TO_POINTER(o.devTools ? 1 : 0));
  if (o.fileDrop) g_signal_connect(n->view, "drag-data-received", G_CALLBACK(onDragData), nullptr);

  n->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(n->window);
  gtk_window_set_application(gw, app.gapp.get());
  gtk_window_set_title(gw, o.title.c_str());
  gtk_window_set_default_size(gw, o.width, o.height);
  gtk_window_set_resizable(gw, o.resizable);
  gtk_window_set_decorated(gw, !o.frameless);
  gtk_window_set_keep_above(gw, o.alwaysOnTop);
  // The visual has to be chosen before the window is realized further down. Without an RGBA visual
  // the default one stays. Being app-paintable keeps GTK from drawing its opaque background.
  if (o.translucent) {
    GdkScreen* screen = gtk_widget_get_screen(n->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(n->window, visual);
    gtk_widget_set_app_paintable(n->window, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(n->window), GTK_WIDGET(n->view));
  // Both handlers get the view, which is the key of viewMap, and not the window they are connected
  // to.
  g_signal_connect(n->window, "delete-event", G_CALLBACK(onDelete), n->view);
  g_signal_connect(n->window, "destroy", G_CALLBACK(onDestroy), n->view);

  // Set before applyLimits, which returns early without it. From here on n is empty, so the code
  // below goes through w->native_.
  w->native_ = std::move(n);
  w->applyLimits();
  if (o.fullscreen) gtk_window_fullscreen(gw);
  // Showing the window does not show its child, so the view needs its own call, also for a window
  // that starts hidden.
  gtk_widget_show(GTK_WIDGET(w->native_->view));
  // A window that starts hidden is still realized, which gives it a GdkWindow for the state and
  // monitor lookups.
  if (!o.startHidden) gtk_widget_show(w->native_->window);
  else gtk_widget_realize(w->native_->window);

  // Makes sure that exactly one slash is added when the entry lacks it: "" becomes "/", "a.html"
  // becomes "/a.html", and "/a.html" stays as it is.
  std::string entry = o.entry.empty() || o.entry[0] != '/' ? "/" + o.entry : o.entry;
  webkit_web_view_load_uri(w->native_->view, (std::string(kAppOrigin) + entry).c_str());
  w->started_ = true;
  {
    std::lock_guard lk(app.mu);
    app.started.push_back(w);
  }

  if (o.onStartup) {
    // Runs on a task once loading has been requested, so it may run before the page is ready;
    // onDomReady is the hook that waits for the document.
    auto hook = o.onStartup;
    app.tasks.Go([hook, w](const Context&) { hook(w); });
  }
}

void Bridge::destroyed(const std::shared_ptr<Window>& w) {
  // The Native object stays and only its pointers are cleared; closures already posted test them
  // and do nothing.
  if (w->native_) {
    w->native_->window = nullptr;
    w->native_->view = nullptr;
  }
  // Ends the context that bound calls and asset requests of this window were given.
  w->cancel_();
  auto bus = w->bus_;
  auto app = w->app_;
  // Closing the bus waits for a running handler, which must not block the
  // GTK thread.
  if (!app->tasks.Go([bus](const Context&) { bus->Close(); })) bus->Close();
  app->destroyed(w.get());
}

void AppState::realize(const std::shared_ptr<Window>& w) { Bridge::realize(*this, w); }

// ------------------------------------------------------------------ Window

Window::Window(std::shared_ptr<AppState> app, WindowOptions opts)
    : app_(std::move(app)), opts_(std::move(opts)), bus_(std::make_shared<EventBus>()), token_(randomToken()) {
  // Runs before the object belongs to a shared_ptr, so whatever needs weak_from_this is left to
  // init.
  OfferMediaAssets(opts_.assets);
  // Derived from the app's context: it ends with the app or, through cancel_, with this window
  // alone.
  auto [c, f] = WithCancel(app_->ctx);
  ctx_ = c;
  cancel_ = f;
}

// Must be called once a shared_ptr owns the window; before that weak_from_this gives an empty
// pointer and back-end events would be dropped.
void Window::init() {
  // The window owns the bus and the bus owns the sink, so strong pointers in the sink would keep
  // the window alive forever.
  std::weak_ptr<AppState> weakApp = app_;
  std::weak_ptr<Window> weak = weak_from_this();
  // Back-end events reach the page through the GTK thread, where the
  // window is looked up again: a late event for a closed window is dropped.
  bus_->SetPageSink([weakApp, weak](const std::string& name, std::string payload) {
    auto app = weakApp.lock();
    if (!app) return;
    app->post([weak, script = EventScript(name, payload)] {
      auto self = weak.lock();
      if (self && self->native_ && self->native_->view) Bridge::execJS(*self->native_, script);
    });
  });
}

// Covers a window that was never realized. One closed through GTK has already gone through
// Bridge::destroyed, so cancel_ and Close must accept a second call.
Window::~Window() {
  cancel_();
  bus_->Close();
}

// The route of the operations below to the GTK thread. fn runs only if the window still exists at
// that time, so it may use n.window without a test; otherwise it is dropped silently, also when
// realize has not run yet.
void Window::onGtk(std::function<void(Native&)> fn) {
  std::weak_ptr<Window> weak = weak_from_this();
  app_->post([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && self->native_ && self->native_->window) fn(*self->native_);
  });
}

template <class T>
Result<T> Window::queryGtk(std::function<Result<T>(Native&)> fn) {
  // Like onGtk, but hands fn's answer back to the caller; a closed or not yet realized window
  // gives an error instead of silence.
  std::weak_ptr<Window> weak = weak_from_this();
  return app_->invoke<T>([weak, fn = std::move(fn)]() -> Result<T> {
    auto self = weak.lock();
    if (!self || !self->native_ || !self->native_->window) return Fail("window is closed");
    return fn(*self->native_);
  });
}

void Window::applyLimits() {
  if (!native_ || !native_->window) return;
  GdkGeometry g{};
  int mask = 0;
  // One positive side is enough to set the hint; the other then stays 0, which sets no minimum in
  // that direction.
  if (opts_.minWidth > 0 || opts_.minHeight > 0) {
    g.min_width = opts_.minWidth;
    g.min_height = opts_.minHeight;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (opts_.maxWidth > 0 || opts_.maxHeight > 0) {
    // The hint covers both sides at once, so a side without a limit gets the largest short: a
    // maximum of 1200 by 0 becomes 1200 by 32767.
    g.max_width = opts_.maxWidth > 0 ? opts_.maxWidth : G_MAXSHORT;
    g.max_height = opts_.maxHeight > 0 ? opts_.maxHeight : G_MAXSHORT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  // With no limits left, the null geometry and the empty mask clear hints set earlier.
  gtk_window_set_geometry_hints(GTK_WINDOW(native_->window), nullptr, mask ? &g : nullptr,
                                static_cast<GdkWindowHints>(mask));
  // A window smaller than its minimum grows to it.
  int w = 0, h = 0;
  // Works on the default size, side by side: a default of 640 by 480 with a minimum of 800 by 400
  // becomes 800 by 480.
  gtk_window_get_default_size(GTK_WINDOW(native_->window), &w, &h);
  if (opts_.minWidth > w || opts_.minHeight > h)
    gtk_window_set_default_size(GTK_WINDOW(native_->window), std::max(w, opts_.minWidth), std::max(h, opts_.minHeight));
}

// Like the other operations here, it returns before the change has happened.
void Window::Show() {
  onGtk([](Native& n) { gtk_widget_show(n.window); });
}
void Window::Hide() {
  onGtk([](Native& n) { gtk_widget_hide(n.window); });
}
void Window::Focus() {
  onGtk([](Native& n) {
    // A hidden window has to be shown before it can be raised. Focus then goes to the view, so the
    // page gets the keys without a click.
    gtk_widget_show(n.window);
    gtk_window_present(GTK_WINDOW(n.window));
    gtk_widget_grab_focus(GTK_WIDGET(n.view));
  });
}
void Window::Minimise() {
  onGtk([](Native& n) { gtk_window_iconify(GTK_WINDOW(n.window)); });
}
void Window::Unminimise() {
  onGtk([](Native& n) {
    gtk_window_deiconify(GTK_WINDOW(n.window));
    gtk_window_present(GTK_WINDOW(n.window));
  });
}
void Window::Maximise() {
  onGtk([](Native& n) { gtk_window_maximize(GTK_WINDOW(n.window)); });
}
void Window::Unmaximise() {
  onGtk([](Native& n) { gtk_window_unmaximize(GTK_WINDOW(n.window)); });
}
// The state is read inside the posted closure, so the toggle acts on the window as it is then and
// not as it was when called.
void Window::ToggleMaximise() {
  onGtk([](Native& n) {
    if (gtk_window_is_maximized(GTK_WINDOW(n.window))) gtk_window_unmaximize(GTK_WINDOW(n.window));
    else gtk_window_maximize(GTK_WINDOW(n.window));
  });
}
void Window::Fullscreen() {
  onGtk([](Native& n) { gtk_window_fullscreen(GTK_WINDOW(n.window)); });
}
void Window::Unfullscreen() {
  onGtk([](Native& n) { gtk_window_unfullscreen(GTK_WINDOW(n.window)); });
}
void Window::SetAlwaysOnTop(bool on) {
  onGtk([on](Native& n) { gtk_window_set_keep_above(GTK_WINDOW(n.window), on); });
}
void Window::SetTitle(std::string title) {
  onGtk([title = std::move(title)](Native& n) { gtk_window_set_title(GTK_WINDOW(n.window), title.c_str()); });
}
void Window::SetSize(int width, int height) {
  // gtk_window_resize accepts only positive sizes.
  if (width <= 0 || height <= 0) return;
  onGtk([width, height](Native& n) { gtk_window_resize(GTK_WINDOW(n.window), width, height); });
}
void Window::SetMinSize(int width, int height) {
  std::weak_ptr<Window> weak = weak_from_this();
  // The limits in opts_ are changed on the GTK thread, where applyLimits reads them. Native has no
  // way back to its Window, hence the second weak pointer. Zero for both sides lifts the minimum;
  // on a window not yet realized the call has no effect.
  onGtk([weak, width, height](Native&) {
    if (auto self = weak.lock()) {
      self->opts_.minWidth = width;
      self->opts_.minHeight = height;
      self->applyLimits();
    }
  });
}
void Window::SetMaxSize(int width, int height) {
  std::weak_ptr<Window> weak = weak_from_this();
  // Same path as SetMinSize; a side of zero or less has no upper limit.
  onGtk([weak, width, height](Native&) {
    if (auto self = weak.lock()) {
      self->opts_.maxWidth = width;
      self->opts_.maxHeight = height;
      self->applyLimits();
    }
  });
}
// The position counts from the corner of the monitor the window is on: with a monitor starting at
// 1920,0 the call 10,20 moves the window to 1930,20. Without a GdkWindow the primary monitor is
// used, and without any monitor the origin stays 0,0.
void Window::SetPosition(int x, int y) {
  onGtk([x, y](Native& n) {
    GdkRectangle origin{0, 0, 0, 0};
    GdkDisplay* display = gtk_widget_get_display(n.window);
    GdkMonitor* m = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(n.window)) m = gdk_display_get_monitor_at_window(display, gdk);
    if (!m) m = gdk_display_get_primary_monitor(display);
    if (m) gdk_monitor_get_geometry(m, &origin);
    gtk_window_move(GTK_WINDOW(n.window), origin.x + x, origin.y + y);
  });
}
void Window::Center() {
  onGtk([](Native& n) {
    GdkDisplay* display = gtk_widget_get_display(n.window);
    GdkMonitor* m = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(n.window)) m = gdk_display_get_monitor_at_window(display, gdk);
    if (!m) m = gdk_display_get_primary_monitor(display);
    if (!m) return;
    GdkRectangle area;
    // The work area leaves out panels and docks. An area at 0,30 of 1920 by 1050 puts a window of
    // 800 by 600 at 560,255.
    gdk_monitor_get_workarea(m, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(n.window), &w, &h);
    gtk_window_move(GTK_WINDOW(n.window), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  });
}
void Window::SetBackgroundColour(Color c) {
  onGtk([c](Native& n) {
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(n.view, &rgba);
  });
}
void Window::Reload() {
  onGtk([](Native& n) { webkit_web_view_reload(n.view); });
}
// Destroys the window directly, which sends no delete-event: onBeforeClose and hideOnClose are not
// consulted, but onDestroy still runs.
void Window::Close() {
  onGtk([](Native& n) { gtk_widget_destroy(n.window); });
}
void Window::Quit() {
  auto app = app_;
  // Set before the post, so that closeRequested already lets windows go when the quit closes them.
  // It posts through the app and not onGtk, so it works for a closed window too.
  app->quitting.store(true);
  app->post([app] { app->quit(); });
}

Result<bool> Window::IsVisible() {
  // The widget's own flag, so a minimised window still counts as visible.
  return queryGtk<bool>([](Native& n) -> Result<bool> { return gtk_widget_get_visible(n.window) != FALSE; });
}
Result<bool> Window::IsFullscreen() {
  return queryGtk<bool>([](Native& n) -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(n.window);
    // A window without a GdkWindow is reported as not fullscreen.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}
Result<bool> Window::IsMinimised() {
  return queryGtk<bool>([](Native& n) -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(n.window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
Result<bool> Window::IsMaximised() {
  return queryGtk<bool>([](Native& n) -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(n.window)) != FALSE; });
}
Result<Size> Window::GetSize() {
  return queryGtk<Size>([](Native& n) -> Result<Size> {
    Size s;
    gtk_window_get_size(GTK_WINDOW(n.window), &s.width, &s.height);
    return s;
  });
}
Result<Point> Window::GetPosition() {
  return queryGtk<Point>([](Native& n) -> Result<Point> {
    Point p;
    gtk_window_get_position(GTK_WINDOW(n.window), &p.x, &p.y);
    return p;
  });
}
Result<std::vector<Screen>> Window::Screens() {
  return queryGtk<std::vector<Screen>>([](Native& n) -> Result<std::vector<Screen>> { return screensOf(n.window); });
}
Result<std::string> Window::URI() {
  return queryGtk<std::string>([](Native& n) -> Result<std::string> {
    const char* u = webkit_web_view_get_uri(n.view);
    // Before the first load there is no address, and the result is an empty string.
    return std::string(u ? u : "");
  });
}

// Sends the script off without waiting; use Eval when the result or an error matters.
void Window::ExecJS(std::string script) {
  onGtk([script = std::move(script)](Native& n) { Bridge::execJS(n, script); });
}

Result<std::string> Window::Eval(const Context& ctx, const std::string& functionBody) {
  // The answer comes through the GTK loop, which must not be the waiter.
  if (app_->onGtkThread()) return Fail("Eval: not allowed on the GTK thread");
  // Shared between this call, the posted closure and the EvalJob, so a script that finishes after
  // this call has returned still has a promise to fill.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  std::weak_ptr<Window> weak = weak_from_this();
  bool posted = app_->post([weak, promise, functionBody] {
    auto self = weak.lock();
    if (!self || !self->native_ || !self->native_->view) {
      promise->set_value(Fail("window is closed"));
      return;
    }
    // The text is the body of an async function, so it needs a return to give a value: "return 1 +
    // 1" answers "2", while "1 + 1" answers "null". The new EvalJob belongs to evalDone from here.
    webkit_web_view_call_async_javascript_function(self->native_->view, functionBody.c_str(),
                                                   static_cast<gssize>(functionBody.size()), nullptr, nullptr,
                                                   nullptr, nullptr, evalDone, new EvalJob{promise});
  });
  // The closure will not run, so nothing would fill the promise; waiting for it would be
  // pointless.
  if (!posted) return Fail("web view is not running");
  return awaitGtkAnswer(*app_, ctx, future);
}

// Null before realize and again after the window is destroyed. GTK keeps ownership, and the field
// is read directly without a post, so call this on the GTK thread.
void* Window::NativeWindow() const { return native_ ? native_->window : nullptr; }
void* Window::NativeWebView() const { return native_ ? native_->view : nullptr; }

}  // namespace kx::webview
