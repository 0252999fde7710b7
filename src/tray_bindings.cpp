#include "tray_bindings.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/log.h"
#include "internal/app/tray/tray.h"
#include "launcher_window.h"

namespace kx::launcher {

namespace {

void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A round badge in the launcher's teal with a white wing-like chevron.
std::string drawIcon() {
  constexpr int N = 256;
  std::string raw;
  raw.reserve(N * (N * 4 + 1));
  for (int y = 0; y < N; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < N; ++x) {
      double dx = x + 0.5 - N / 2.0, dy = y + 0.5 - N / 2.0;
      double r = std::sqrt(dx * dx + dy * dy);
      // Anti-aliased edge of the badge.
      double cover = std::clamp(N / 2.0 - 4 - r, 0.0, 1.0);
      // The chevron: two strokes meeting at the centre bottom.
      double u = std::abs(dx) * 0.8 - dy * 0.9;
      bool wing = u > -18 && u < 18 && dy > -70 && dy < 60;
      std::uint8_t rr = wing ? 255 : 22, gg = wing ? 255 : 140, bb = wing ? 255 : 150;
      raw += static_cast<char>(rr);
      raw += static_cast<char>(gg);
      raw += static_cast<char>(bb);
      raw += static_cast<char>(static_cast<std::uint8_t>(cover * 255));
    }
  }
  uLongf size = ::compressBound(raw.size());
  std::string z(size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                  9) != Z_OK)
    return {};
  z.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, N);
  put32(ihdr, N);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

const std::string& appIcon() {
  static const std::string icon = drawIcon();
  return icon;
}

void registerTray(const std::shared_ptr<webview::Window>& win) {
  setLauncherCtx(win);
  // The tray's open item emits this to the page and to these handlers alike.
  win->On(kTrayShowEvent, [](const std::string&) { showLauncherWindow(); });
  if (auto st = app::tray::Register(appIcon(), requestShowLauncherWindow, quitLauncher); !st)
    log::Printf("tray: %v", st.error());
  // Said once at start: without a host, a window closed to the tray can be
  // brought back only by starting the launcher again.
  if (!app::tray::HostPresent())
    log::Printf("tray: no status-notifier host on this desktop; the tray icon does not show");
}

}  // namespace kx::launcher
