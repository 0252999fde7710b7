#include "platform/webview/webkit_load.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/goformat.h"

// Filled in by the generated jump table.
extern "C" {
extern void* kx_webkit_slots[];
extern const char* const kx_webkit_names[];
void kx_webkit_bind_or_die();
}

namespace kx::webview {
namespace {

// The library the headers we build against belong to; the web view's own
// helper processes come with it.
constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

std::atomic<bool> loaded{false};

Status bind() {
  // Global, as a library linked at start would be: modules WebKit opens
  // later may look its symbols up.
  void* h = dlopen(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    const char* why = dlerror();
    return Fail(Errorf("web view: cannot load WebKitGTK: %s", why ? why : kWebKitLibrary));
  }
  // Every name first, so that a missing one leaves no half-filled table.
  size_t n = 0;
  while (kx_webkit_names[n]) ++n;
  std::vector<void*> found(n);
  for (size_t i = 0; i < n; ++i) {
    found[i] = dlsym(h, kx_webkit_names[i]);
    if (!found[i]) {
      return Fail(Errorf("web view: %s has no %s (a WebKitGTK older than the one built against)", kWebKitLibrary,
                         std::string(kx_webkit_names[i])));
    }
  }
  for (size_t i = 0; i < n; ++i) __atomic_store_n(&kx_webkit_slots[i], found[i], __ATOMIC_RELEASE);
  loaded.store(true);
  return Ok();
}

}  // namespace

Status LoadWebKit() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] { result = bind(); });
  return result;
}

bool WebKitLoaded() { return loaded.load(); }

}  // namespace kx::webview

// A WebKit function called before LoadWebKit succeeded: there is no caller
// to hand an error to, so the process ends with it, as a missing library at
// start would have ended it.
extern "C" void kx_webkit_bind_or_die() {
  auto st = kx::webview::LoadWebKit();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::abort();
  }
}
