#include "backend/velkapi/auth/microsoft/official_skin.h"

#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/client.h"
#include "platform/http/multipart.h"

namespace kx::velkapi::auth::microsoft {

bool hasPNGSignature(std::string_view data) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  return data.starts_with(kSignature);
}

kx::Status checkSkinPNG(std::string_view data) {
  if (data.empty()) return Fail("empty skin file");
  if (static_cast<std::int64_t>(data.size()) > kMaxSkinBytes)
    return Fail(Errorf("skin file exceeds %d bytes", kMaxSkinBytes));
  if (!hasPNGSignature(data)) return Fail("skin must be PNG");
  return Ok();
}

Result<SkinForm> buildSkinForm(std::string_view field, std::string_view value, std::string_view png) {
  SkinForm form;
  http::MultipartWriter w(&form.body);
  if (!value.empty()) KX_CHECK(w.WriteField(field, value));
  KX_CHECK(w.CreateFormFile("file", "skin.png"));
  KX_CHECK(w.Write(png));
  KX_CHECK(w.Close());
  form.contentType = w.FormDataContentType();
  return form;
}

Result<SkinForm> buildOfficialSkinMultipart(std::string_view variant, std::string_view png) {
  const bool slim = strings::EqualFold(strings::TrimSpaceView(variant), "slim");
  return buildSkinForm("variant", slim ? "slim" : "classic", png);
}

Result<OfficialProfile> officialProfileRequestOnce(const Context& ctx, std::string_view mcToken, std::string_view body,
                                                   std::string_view contentType, int* status) {
  *status = 0;
  const std::string token = strings::TrimSpace(mcToken);
  if (token.empty()) return Fail("official Minecraft token is empty");
  const std::string host = CurrentOptions().hosts.minecraft;
  const bool upload = !body.empty();
  const std::string method = upload ? "POST" : "GET";
  const std::string url = host + (upload ? "/minecraft/profile/skins" : "/minecraft/profile");

  http::Request req(ctx, method, url);
  if (upload) {
    req.header.Set("Content-Type", std::string(contentType));
    req.body = std::string(body);
    req.content_length = static_cast<std::int64_t>(body.size());
  }
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + token);
  req.max_body = kOfficialReplyLimit;
  req.truncate_body = true;
  http::Client client;
  client.timeout = kOfficialRequestTimeout;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  *status = resp->status_code;
  if (resp->status_code < 200 || resp->status_code > 299)
    return Fail(Errorf("%s %s http %d: %s", method, url, resp->status_code, strings::TrimSpace(resp->body)));
  OfficialProfile p;
  KX_CHECK(json::Unmarshal(resp->body, p));
  return p;
}

Result<OfficialProfile> doOfficialProfileRequest(const Context& ctx, std::string_view body,
                                                 std::string_view contentType) {
  KX_CHECK(EnsureSession(ctx));
  auto loaded = LoadSession();
  if (!loaded) return Fail(Errorf("cannot load official session: %w", loaded.error()));
  Session s = std::move(*loaded);

  int status = 0;
  auto first = officialProfileRequestOnce(ctx, s.McAccessToken, body, contentType, &status);
  if (first) return first;
  const bool rejected = status == 401 || status == 403;
  if (!rejected || strings::TrimSpaceView(s.MicrosoftRefreshToken).empty()) return first;
  if (!refreshAndSaveMinecraftSession(ctx, s)) return first;
  return officialProfileRequestOnce(ctx, s.McAccessToken, body, contentType, &status);
}

Result<OfficialProfile> UploadOfficialSkin(const Context& ctx, std::string_view variant, std::string_view png) {
  KX_CHECK(checkSkinPNG(png));
  SkinForm form = KX_TRY(buildOfficialSkinMultipart(variant, png));
  return doOfficialProfileRequest(ctx, form.body, form.contentType);
}

}  // namespace kx::velkapi::auth::microsoft
