#pragma once
// What the user copied: a list of file or web URIs, or an image as PNG
// bytes. The GTK clipboard may only be used on the GTK main thread, so each
// request is handed to the main loop and its answer comes back through a
// callback; the caller waits at most Options::timeout. Requests must not be
// made on the GTK main thread itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace kx::clipboard {

struct Options {
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
};

// The URIs on the CLIPBOARD selection, else the entries of a file
// manager's "x-special/gnome-copied-files" content; empty when neither.
Result<std::vector<std::string>> FileURIs(const Options& opts = {});
// The image on the CLIPBOARD selection as PNG; empty when there is none.
Result<std::vector<std::uint8_t>> ImageBytes(const Options& opts = {});

// The GTK side. The schedule functions return at once; the idle callback
// they add answers through the Ready functions on the main thread.
using Handle = std::uintptr_t;
void kx_clipboard_uris_async(Handle handle);
void kx_clipboard_image_async(Handle handle);
void kxClipboardURIsReady(Handle handle, char** uris, int count);
void kxClipboardImageReady(Handle handle, const void* data, std::size_t length);

}  // namespace kx::clipboard
