// A published pack's screenshots on the catalog: list, upload, delete.
// The pack's id goes into the path as one escaped segment, so a text with
// "/" or ".." cannot reach another route with the user's token.
#include "backend/velkapi/modpacks/core.h"
#include "core/goformat.h"

namespace kx::velkapi::modpacks {

using strings::TrimSpace;

namespace {

struct screenshotsListReply {
  bool Status = false;
  std::vector<PackScreenshotDTO> Screenshots;
  std::string Message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = screenshotsListReply;
    return fields(field("status", &R::Status), field("screenshots", &R::Screenshots), field("message", &R::Message));
  }
};

struct screenshotUploadReply {
  bool Status = false;
  std::optional<PackScreenshotDTO> Screenshot;
  std::string Message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = screenshotUploadReply;
    return fields(field("status", &R::Status), field("screenshot", &R::Screenshot), field("message", &R::Message));
  }
};

std::string refusal(std::string_view message, std::string_view fallback) {
  std::string m = TrimSpace(message);
  return m.empty() ? std::string(fallback) : m;
}

std::string screenshotsPath(std::string_view uuid) {
  std::string seg = pathSegment(uuid);
  // Escaping leaves "." and ".." as they are, and a client cleans those
  // away as steps of the path.
  if (seg == "/." || seg == "/..") seg = seg == "/." ? "/%2E" : "/%2E%2E";
  return "/modpacks" + seg + "/screenshots";
}

}  // namespace

Result<std::vector<PackScreenshotDTO>> ListScreenshots(const Context& ctx, std::string_view uuid) {
  if (TrimSpace(uuid).empty()) return Fail("modpack uuid is required");
  std::string reply = KX_TRY(doJSON<int>(ctx, false, "GET", screenshotsPath(uuid), nullptr, nullptr));
  screenshotsListReply r;
  KX_CHECK(decodeReply(reply, r, "decode json response"));
  if (!r.Status) return Fail(refusal(r.Message, "screenshots list failed"));
  return r.Screenshots;
}

Result<PackScreenshotDTO> UploadScreenshot(const Context& ctx, std::string_view uuid, std::string_view fileName,
                                           std::string_view bytes) {
  if (TrimSpace(uuid).empty()) return Fail("modpack uuid is required");
  if (bytes.empty()) return Fail("screenshot file is empty");
  std::string reply =
      KX_TRY(doMultipart(ctx, true, screenshotsPath(uuid), {}, {"file", TrimSpace(fileName), bytes}));
  screenshotUploadReply r;
  KX_CHECK(decodeReply(reply, r, "decode multipart response"));
  if (!r.Status || !r.Screenshot) return Fail(refusal(r.Message, "screenshot upload failed"));
  return *r.Screenshot;
}

Status DeleteScreenshot(const Context& ctx, std::string_view uuid, std::uint64_t id) {
  if (TrimSpace(uuid).empty()) return Fail("modpack uuid is required");
  std::string reply =
      KX_TRY(doJSON<int>(ctx, true, "DELETE", screenshotsPath(uuid) + Sprintf("/%d", id), nullptr, nullptr));
  StatusResponseShape r;
  KX_CHECK(decodeReply(reply, r, "decode json response"));
  if (!r.Status) return Fail(refusal(r.Message, "screenshot delete failed"));
  return Ok();
}

}  // namespace kx::velkapi::modpacks
