/*
 * Wraps the support endpoints of the maker's API, leaving transport, decoding and most failures to
 * the helpers in profile. Sending differs in two steps: messageForm builds the whole multipart
 * body in memory, then SendMessage posts it under the content type that names the same boundary.
 */
#include "backend/velkapi/support/support.h"

#include <filesystem>

#include "core/files.h"
#include "core/goformat.h"
#include "platform/http/errors.h"
#include "platform/http/multipart.h"

namespace kx::velkapi::support {

Result<ThreadResponse> GetThread(const Context& ctx) {
  return profile::DoJSON<ThreadResponse>(ctx, "GET", "/api/support/thread");
}

Result<MessagesResponse> ListMessages(const Context& ctx, std::uint64_t beforeID, std::int64_t limit) {
  std::string path = "/api/support/messages?limit=" + std::to_string(limit);
  // Zero means no bound and leaves the parameter out; 120 with a limit of 30 gives
  // "?limit=30&before_id=120".
  if (beforeID != 0) path += "&before_id=" + std::to_string(beforeID);
  return profile::DoJSON<MessagesResponse>(ctx, "GET", path);
}

Result<Form> messageForm(std::string_view text, const std::vector<std::string>& paths) {
  Form f;
  http::MultipartWriter w(&f.body);
  KX_CHECK(w.WriteField("text", text));
  for (const std::string& p : paths) {
    // Only the last path component goes into the form and the error text, not the user's
    // directories.
    const std::string name = std::filesystem::path(p).filename().string();
    auto data = ReadFile(p);
    if (!data) return Fail(Errorf("не удалось прочитать файл %s: %w", name, data.error()));
    KX_CHECK(w.CreateFormFile("files", name));
    KX_CHECK(w.Write(*data));
  }
  // Close writes the final boundary, without which the multipart body is incomplete.
  KX_CHECK(w.Close());
  f.contentType = w.FormDataContentType();
  return f;
}

Result<SendResponse> SendMessage(const Context& ctx, std::string_view text, const std::vector<std::string>& paths) {
  Form f = KX_TRY(messageForm(text, paths));
  return profile::DoMultipartJSON<SendResponse>(ctx, "/api/support/messages", f.contentType, f.body);
}

Status MarkRead(const Context& ctx, std::uint64_t lastMessageID) {
  KX_CHECK(profile::DoJSON<simpleResponse>(ctx, "POST", "/api/support/read", markReadRequest{lastMessageID}));
  return Ok();
}

Result<profile::Download> DownloadAttachment(const Context& ctx, std::uint64_t id) {
  // One byte over the limit tells a longer attachment from one of exactly
  // 64 MiB, so a longer one is refused rather than cut.
  auto d = profile::DoGETBytes(ctx, "/api/support/attachments/" + std::to_string(id), kMaxAttachmentBytes + 1);
  if (!d) {
    if (Is(d.error(), http::ErrBodyTooLarge())) return Fail(Error("вложение больше 64 МиБ", d.error()));
    return d;
  }
  // Catches the extra byte when the download itself reported no error, with the same wording as
  // above.
  if (static_cast<std::int64_t>(d->body.size()) > kMaxAttachmentBytes) return Fail("вложение больше 64 МиБ");
  return d;
}

}  // namespace kx::velkapi::support
