/*
 * Fetches copied file URIs or a copied image from the GTK clipboard for callers on other threads.
 * A request enrolls a Pending under a numeric handle, schedules an idle callback and sleeps on the
 * Pending's condition variable. The callback reads the clipboard on the main loop and passes the
 * handle to a Ready function, which takes the Pending out of the registry and puts the answer in.
 * Only the handle crosses over, so an answer arriving after a timeout finds no entry.
 */
#include "backend/addons/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/gobject.h"

namespace kx::clipboard {

namespace {

using URIs = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

enum class Kind { URIs, Image };

// One request's queue, with room for exactly one answer.
struct Pending {
  Kind kind;
  std::mutex mu;
  std::condition_variable cv;
  // Must hold the alternative that matches kind, because request reads it with std::get. The Ready
  // functions check kind for that reason.
  std::optional<std::variant<URIs, Bytes>> answer;

  void put(std::variant<URIs, Bytes> a) {
    {
      std::lock_guard lk(mu);
      // The first answer stands; a later one is dropped.
      if (answer) return;
      answer = std::move(a);
    }
    cv.notify_all();
  }
};

std::mutex registryMu;
std::map<Handle, std::shared_ptr<Pending>> registry;
Handle nextHandle = 1;

Handle enroll(const std::shared_ptr<Pending>& p) {
  std::lock_guard lk(registryMu);
  Handle h = nextHandle++;
  registry[h] = p;
  return h;
}

// Finds and removes under one lock, so only one caller can obtain a given request. The shared
// pointer keeps it alive even if the requester has already given up.
std::shared_ptr<Pending> release(Handle h) {
  std::lock_guard lk(registryMu);
  auto it = registry.find(h);
  if (it == registry.end()) return nullptr;
  auto p = it->second;
  registry.erase(it);
  return p;
}

template <class T>
Result<T> request(Kind kind, void (*schedule)(Handle), const Options& opts) {
  auto p = std::make_shared<Pending>();
  p->kind = kind;
  // Enrolled before scheduling, since the callback may run before the wait begins. An answer that
  // is already there satisfies the predicate at once.
  Handle h = enroll(p);
  schedule(h);
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_for(lk, opts.timeout, [&] { return p->answer.has_value(); })) {
    // Unlocked first so that mu and registryMu are never held together.
    lk.unlock();
    // A late answer then finds no one and is dropped.
    release(h);
    return Fail("clipboard: timeout");
  }
  return std::get<T>(std::move(*p->answer));
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The lines of a file manager's copied-files content: "copy" or "cut",
// then one URI per line.
std::vector<std::string> copiedFiles(std::string_view text) {
  // The content is read as a C string: anything after a NUL is not text.
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = trim(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!lines.empty() && (lines.front() == "copy" || lines.front() == "cut")) lines.erase(lines.begin());
  return lines;
}

gboolean urisIdle(gpointer data) {
  Handle h = *static_cast<Handle*>(data);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The wait functions run the main loop until the owner answers, so other callbacks may run in
  // the meantime.
  gchar** uris = gtk_clipboard_wait_for_uris(cb);
  if (uris && uris[0]) {
    kxClipboardURIsReady(h, uris, static_cast<int>(g_strv_length(uris)));
    g_strfreev(uris);
  } else {
    // An empty list is still an allocation and has to be freed.
    if (uris) g_strfreev(uris);
    std::vector<std::string> lines;
    GdkAtom copied = gdk_atom_intern_static_string("x-special/gnome-copied-files");
    GtkSelectionData* sel = gtk_clipboard_wait_for_contents(cb, copied);
    if (sel) {
      gint len = gtk_selection_data_get_length(sel);
      const guchar* raw = gtk_selection_data_get_data(sel);
      // Some owners answer every target with whatever they hold (plain
      // text, image bytes); only content of the asked type is a file list.
      if (raw && len > 0 && gtk_selection_data_get_data_type(sel) == copied) {
        lines = copiedFiles(std::string_view(reinterpret_cast<const char*>(raw), len));
      }
      gtk_selection_data_free(sel);
    }
    std::vector<char*> ptrs;
    for (auto& l : lines) ptrs.push_back(l.data());
    // Called even with no entries, so the requester gets an empty list instead of waiting for its
    // timeout. The pointers lead into lines, which is enough because the callee copies the
    // strings.
    kxClipboardURIsReady(h, ptrs.data(), static_cast<int>(ptrs.size()));
  }
  g_free(data);
  return G_SOURCE_REMOVE;
}

gboolean imageIdle(gpointer data) {
  Handle h = *static_cast<Handle*>(data);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  glib::Object<GdkPixbuf> image(gtk_clipboard_wait_for_image(cb));
  gchar* buf = nullptr;
  gsize len = 0;
  if (image) {
    GError* err = nullptr;
    // An image that cannot be encoded is answered like no image at all, with zero bytes.
    if (!gdk_pixbuf_save_to_buffer(image.get(), &buf, &len, "png", &err, nullptr)) {
      glib::Error failed(err);
      g_free(buf);
      buf = nullptr;
      len = 0;
    }
  }
  glib::Chars png(buf);
  kxClipboardImageReady(h, png.get(), len);
  g_free(data);
  return G_SOURCE_REMOVE;
}

void scheduleIdle(Handle handle, GSourceFunc fn) {
  // On the heap because the callback runs after this function has returned; the callback frees it.
  auto* block = static_cast<Handle*>(g_malloc(sizeof(Handle)));
  *block = handle;
  g_idle_add(fn, block);
}

}  // namespace

void kx_clipboard_uris_async(Handle handle) { scheduleIdle(handle, urisIdle); }
void kx_clipboard_image_async(Handle handle) { scheduleIdle(handle, imageIdle); }

void kxClipboardURIsReady(Handle handle, char** uris, int count) {
  auto p = release(handle);
  if (!p || p->kind != Kind::URIs) return;
  URIs list;
  for (int i = 0; i < count; ++i) list.emplace_back(uris[i] ? uris[i] : "");
  p->put(std::move(list));
}

void kxClipboardImageReady(Handle handle, const void* data, std::size_t length) {
  auto p = release(handle);
  if (!p || p->kind != Kind::Image) return;
  Bytes bytes;
  if (data && length > 0) {
    auto* b = static_cast<const std::uint8_t*>(data);
    bytes.assign(b, b + length);
  }
  p->put(std::move(bytes));
}

Result<std::vector<std::string>> FileURIs(const Options& opts) {
  return request<URIs>(Kind::URIs, kx_clipboard_uris_async, opts);
}

Result<std::vector<std::uint8_t>> ImageBytes(const Options& opts) {
  return request<Bytes>(Kind::Image, kx_clipboard_image_async, opts);
}

}  // namespace kx::clipboard
