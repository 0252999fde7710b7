/*
 * Stands in for a capture layer on a platform without one: the capabilities report no support, and
 * both hooks fail whatever their arguments.
 */
#include "backend/stream/native/hooks.h"

namespace kx::stream::native {

// Built once, on first call, so the returned reference stays valid.
const Error& ErrNotSupported() {
  static const Error e = Sentinel("native capture is not supported on this platform");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Sentinel("timeout");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Sentinel("closed");
  return e;
}

// Capture and audio flags keep their false defaults.
Capabilities LinuxCapabilities() {
  Capabilities c;
  c.Supported = false;
  c.Reason = "native_capture_not_implemented";
  c.Platform = "linux";
  return c;
}

Result<std::string> Thumbnail(const Source&, int, int) { return Fail(ErrNotSupported()); }

Result<std::shared_ptr<AudioCapture>> OpenAudio(const AudioConfig&) { return Fail(ErrNotSupported()); }

}  // namespace kx::stream::native
