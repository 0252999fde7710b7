// The Yggdrasil skin and the launcher avatar, sent as multipart forms.
#include "backend/velkapi/auth/microsoft/official_skin.h"
#include "backend/velkapi/profile/profile_api.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/multipart.h"

namespace kx::velkapi::profile {

namespace {

bool isJPEG(std::string_view data) { return data.size() >= 3 && data.starts_with("\xff\xd8\xff"); }

}  // namespace

Result<MultipartForm> buildSkinMultipart(std::string_view model, std::string_view data) {
  auto form = KX_TRY(auth::microsoft::buildSkinForm("model", strings::TrimSpace(model), data));
  return MultipartForm{std::move(form.contentType), std::move(form.body)};
}

Result<MultipartForm> buildAvatarMultipart(std::string_view filename, std::string_view data) {
  MultipartForm form;
  http::MultipartWriter w(&form.body);
  KX_CHECK(w.CreateFormFile("file", filename));
  KX_CHECK(w.Write(data));
  KX_CHECK(w.Close());
  form.contentType = w.FormDataContentType();
  return form;
}

Status UploadYggSkin(const Context& ctx, std::string_view model, std::string_view data) {
  KX_CHECK(auth::microsoft::checkSkinPNG(data));
  MultipartForm form = KX_TRY(buildSkinMultipart(model, data));
  KX_CHECK(UploadSkinForm(ctx, kYggSkinPath, form.contentType, form.body));
  ClearProfileCache();
  return Ok();
}

Result<UploadAvatarResponse> UploadLauncherAvatar(const Context& ctx, std::string_view data) {
  if (data.empty()) return Fail("empty avatar file");
  if (static_cast<std::int64_t>(data.size()) > kMaxAvatarBytes)
    return Fail(Errorf("avatar file exceeds %d bytes", kMaxAvatarBytes));
  std::string_view filename;
  if (isJPEG(data)) filename = "avatar.jpg";
  else if (auth::microsoft::hasPNGSignature(data)) filename = "avatar.png";
  else return Fail("avatar must be JPEG or PNG");

  MultipartForm form = KX_TRY(buildAvatarMultipart(filename, data));
  UploadAvatarResult r = KX_TRY(UploadAvatarForm(ctx, "/api/profile/avatar", form.contentType, form.body));
  ClearProfileCache();
  return UploadAvatarResponse{r.status, std::move(r.avatar), std::move(r.message), std::move(r.error)};
}

}  // namespace kx::velkapi::profile
