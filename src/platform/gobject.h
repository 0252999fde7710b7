#pragma once
// Owned GLib values: one reference or allocation released when the owner
// goes, so early returns and error paths cannot forget an unref.
//
//   glib::Object<GdkPixbuf> img(gdk_pixbuf_new_from_file(path, &err));
//   glib::Error e(err);              // freed on every return
//   glib::Chars text(g_strdup_printf("%d", n));
#include <glib-object.h>

#include <memory>

namespace kx::glib {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

// A reference of a GObject the owner holds (adopted, not added).
template <class T>
using Object = std::unique_ptr<T, Releaser<g_object_unref>>;
// Memory from g_malloc, such as strings GLib hands over.
template <class T = char>
using Owned = std::unique_ptr<T, Releaser<g_free>>;
using Chars = Owned<char>;
using Error = std::unique_ptr<GError, Releaser<g_error_free>>;
using Bytes = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;

}  // namespace kx::glib
