#include "backend/server/profile/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "backend/velkapi/auth/microsoft/authlauncher.h"
#include "backend/velkapi/auth/microsoft/login_error.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/profile.h"
#include "backend/velkapi/profile/transport_export.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/http/client.h"

namespace {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::uint64_t size;
};

}  // namespace

extern "C" const EmbeddedFile kx_builtin_skins_table[];
extern "C" const std::uint64_t kx_builtin_skins_count;

namespace kx::server::profile {

namespace ms = velkapi::auth::microsoft;

namespace {

using ms::kMaxSkinBytes;

std::string_view embeddedSkin(std::string_view name) {
  for (std::uint64_t i = 0; i < kx_builtin_skins_count; ++i) {
    const EmbeddedFile& f = kx_builtin_skins_table[i];
    if (name == f.path) return {reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.size)};
  }
  return {};
}

std::string normalizedUUID(std::string_view uuid) {
  std::string u = strings::ToLower(strings::TrimSpaceView(uuid));
  std::erase(u, '-');
  return u;
}

// The linked account's name from the profile's official game profile.
std::string linkedOfficialName(const vp::ProfileUser& user) {
  auto it = user.official.find("username");
  if (it == user.official.end() || !it->second.is_string()) return {};
  return strings::TrimSpace(it->second.get<std::string>());
}

}  // namespace

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

std::string_view builtinSkin(std::string_view model) {
  return embeddedSkin(strings::TrimSpaceView(model) == "slim" ? "slim.png" : "classic.png");
}

Result<std::string> readChosenFile(std::string_view path, std::int64_t limit) {
  const std::string p = strings::TrimSpace(path);
  if (p.empty()) return Fail("empty file path");
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(PathError("open", p, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read %s: not a regular file", p));

  const std::int64_t want = limit + 1;
  std::string data(static_cast<size_t>(std::min<std::int64_t>(want, st.st_size + 1)), '\0');
  size_t got = 0;
  while (static_cast<std::int64_t>(got) < want) {
    if (got == data.size()) data.resize(static_cast<size_t>(std::min<std::int64_t>(want, data.size() * 2 + 4096)));
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", p, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::string> downloadPNG(const Context& ctx, std::string_view url) {
  http::Request req(ctx, "GET", std::string(url));
  req.header.Set("User-Agent", "KestrovaLauncher");
  req.max_body = kMaxSkinBytes;
  req.truncate_body = true;
  http::Client client;
  client.timeout = kSkinDownloadTimeout;
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299)
    return Fail(Errorf("skin download http %d", resp->status_code));
  if (resp->body.empty()) return Fail("skin download: empty body");
  return std::move(resp->body);
}

std::string linkRefusalText(const Error& err) {
  std::string_view text = err.message();
  constexpr std::string_view kPrefix = "velkapi error:";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  std::string rest = strings::TrimSpace(text);
  return rest.empty() ? "Kestrova не принял Microsoft-аккаунт" : rest;
}

std::string otherMicrosoftAccountText(std::string_view name, std::string_view email, std::string_view linkedName) {
  const std::string n = strings::TrimSpace(name), e = strings::TrimSpace(email), l = strings::TrimSpace(linkedName);
  std::string who = "другой";
  if (!n.empty() && !e.empty()) who = n + " (" + e + ")";
  else if (!n.empty()) who = n;
  else if (!e.empty()) who = e;
  const std::string linked = l.empty() ? "другой Microsoft-аккаунт" : l;
  return "Вы вошли в другой Microsoft-аккаунт: " + who + ". К Kestrova привязан " + linked +
         ". Нажмите «Подключить» ещё раз и в окне Microsoft выберите именно его";
}

// ------------------------------------------------------------ reads and edits

Result<vp::ProfileResponse> Service::GetProfile() {
  ScopedContext c(Context::Background(), kCallDeadline);
  return vp::DoJSON<vp::ProfileResponse>(c, "GET", vp::kProfilePath);
}

Result<vp::ProfileResponse> Service::Profile() { return GetProfile(); }

Result<vp::ModerationBansResponse> Service::GetModerationBans() {
  ScopedContext c(Context::Background(), kShortDeadline);
  return vp::DoJSON<vp::ModerationBansResponse>(c, "GET", vp::kModerationBansPath);
}

Result<vp::PatchLoginResponse> Service::PatchLogin(std::string login) {
  ScopedContext c(Context::Background(), kCallDeadline);
  return vp::PatchLogin(c, login);
}

Result<vp::PatchYggUsernameResponse> Service::PatchYggUsername(std::string username) {
  ScopedContext c(Context::Background(), kCallDeadline);
  return vp::PatchYggUsername(c, username);
}

Result<vp::YggUsernameCheckResponse> Service::CheckYggUsername(std::string username) {
  ScopedContext c(Context::Background(), kShortDeadline);
  return vp::CheckYggUsername(c, username);
}

Result<vp::YggUsernameCheckResponse> Service::CheckYggUsernamePublic(std::string username) {
  ScopedContext c(Context::Background(), kShortDeadline);
  return vp::CheckYggUsernamePublic(c, username);
}

Result<vp::AccountCodeResponse> Service::RequestPasswordChangeCode() {
  ScopedContext c(Context::Background(), kCallDeadline);
  return vp::DoJSON<vp::AccountCodeResponse>(c, "POST", vp::kPasswordCodePath);
}

Status Service::ChangeAccountPassword(std::string code, std::string newPassword) {
  ScopedContext c(Context::Background(), kCallDeadline);
  KX_CHECK(vp::ChangePassword(c, code, newPassword));
  return Ok();
}

Result<vp::AccountCodeResponse> Service::RequestEmailCode(std::string email) {
  ScopedContext c(Context::Background(), kCallDeadline);
  return vp::RequestEmailCode(c, email);
}

Status Service::ConfirmEmail(std::string email, std::string code) {
  ScopedContext c(Context::Background(), kCallDeadline);
  KX_CHECK(vp::ConfirmEmail(c, email, code));
  return Ok();
}

Result<vp::AccountCodeResponse> Service::RequestEmailChangeOldCode() {
  ScopedContext c(Context::Background(), kCallDeadline);
  return vp::DoJSON<vp::AccountCodeResponse>(c, "POST", vp::kEmailOldCodePath);
}

Status Service::VerifyEmailChangeOld(std::string code) {
  ScopedContext c(Context::Background(), kCallDeadline);
  KX_CHECK(vp::VerifyEmailChangeOld(c, code));
  return Ok();
}

Result<vp::UploadAvatarResponse> Service::UploadAvatar(std::string path) {
  std::string data = KX_TRY(readChosenFile(path, vp::kMaxAvatarBytes));
  ScopedContext c(Context::Background(), kUploadDeadline);
  return vp::UploadLauncherAvatar(c, data);
}

Result<vp::UploadAvatarResponse> Service::UploadAvatarData(std::string base64) {
  std::string data = KX_TRY(decodePageData(base64, vp::kMaxAvatarBytes));
  ScopedContext c(Context::Background(), kUploadDeadline);
  return vp::UploadLauncherAvatar(c, data);
}

Status Service::UploadYggSkinData(std::string base64, std::string model) {
  std::string data = KX_TRY(decodePageData(base64, kMaxSkinBytes));
  ScopedContext c(Context::Background(), kUploadDeadline);
  return vp::UploadYggSkin(c, model, data);
}

Result<OfficialProfile> Service::UploadOfficialSkinData(std::string base64, std::string variant) {
  std::string data = KX_TRY(decodePageData(base64, kMaxSkinBytes));
  ScopedContext c(Context::Background(), kUploadDeadline);
  return ms::UploadOfficialSkin(c, variant, data);
}

Result<std::string> decodePageData(std::string_view base64, std::int64_t limit) {
  auto data = base64::Decode(strings::TrimSpace(base64), base64::Encoding::Std);
  if (!data) return Fail("invalid picture data");
  if (data->empty()) return Fail("empty picture");
  if (static_cast<std::int64_t>(data->size()) > limit + 1) data->resize(static_cast<size_t>(limit + 1));
  return std::move(*data);
}

// ------------------------------------------------------------ Yggdrasil skin

Result<vp::YggSkinInfoResponse> Service::GetYggSkin() {
  ScopedContext c(Context::Background(), kCallDeadline);
  return vp::GetYggSkinInfo(c);
}

Status Service::UploadYggSkin(std::string path, std::string model) {
  std::string data = KX_TRY(readChosenFile(path, kMaxSkinBytes));
  ScopedContext c(Context::Background(), kUploadDeadline);
  return vp::UploadYggSkin(c, model, data);
}

Status Service::UploadYggSkinPreset(std::string model) {
  ScopedContext c(Context::Background(), kUploadDeadline);
  return vp::UploadYggSkin(c, model, builtinSkin(model));
}

Status Service::SetYggSkinModel(std::string model) {
  ScopedContext c(Context::Background(), kUploadDeadline);
  vp::YggSkinInfoResponse info = KX_TRY(vp::GetYggSkinInfo(c));
  const std::string hash = strings::TrimSpace(info.skin_hash);
  const std::string url = strings::TrimSpace(info.skin_url);
  // The server's own default skin is no picture of the user's to keep.
  if (hash.empty() || hash == "default" || url.empty()) return UploadYggSkinPreset(model);
  std::string data = KX_TRY(downloadPNG(c, url));
  return vp::UploadYggSkin(c, model, data);
}

// ------------------------------------------------------------ official skin

Result<OfficialProfile> Service::GetOfficialSkin() {
  ScopedContext c(Context::Background(), kCallDeadline);
  return ms::doOfficialProfileRequest(c, "", "");
}

Result<OfficialProfile> Service::UploadOfficialSkin(std::string path, std::string variant) {
  std::string data = KX_TRY(readChosenFile(path, kMaxSkinBytes));
  ScopedContext c(Context::Background(), kUploadDeadline);
  return ms::UploadOfficialSkin(c, variant, data);
}

Result<OfficialProfile> Service::UploadOfficialSkinPreset(std::string variant) {
  ScopedContext c(Context::Background(), kUploadDeadline);
  return ms::UploadOfficialSkin(c, variant, builtinSkin(variant));
}

Result<OfficialProfile> Service::SetOfficialSkinModel(std::string variant) {
  ScopedContext c(Context::Background(), kUploadDeadline);
  OfficialProfile current = KX_TRY(ms::doOfficialProfileRequest(c, "", ""));
  for (const ms::OfficialSkin& skin : current.Skins) {
    const std::string url = strings::TrimSpace(skin.URL);
    if (!strings::EqualFold(strings::TrimSpaceView(skin.State), "active") || url.empty()) continue;
    std::string data = KX_TRY(downloadPNG(c, url));
    return ms::UploadOfficialSkin(c, variant, data);
  }
  return UploadOfficialSkinPreset(variant);
}

// ------------------------------------------------------------ Microsoft link

Result<vp::LinkMicrosoftResponse> Service::LinkMicrosoftAccount() {
  ScopedContext whole(Context::Background(), kLinkDeadline);
  auto signedIn = ms::LoginMicrosoftPKCE(whole);
  if (!signedIn) {
    Error classified = ms::ClassifyLoginError(signedIn.error());
    const ms::LoginError* le = ms::AsLoginError(classified);
    log::Printf("LinkMicrosoftAccount: %s: %v", le ? le->Code : "", signedIn.error());
    return Fail(Error(le ? le->Text : classified.message()));
  }
  const velkapi::auth::Session& s = *signedIn;
  const std::string mcToken = strings::TrimSpace(s.McAccessToken);
  if (mcToken.empty()) return Fail("microsoft login did not return minecraft token");

  ScopedContext c(whole, kCallDeadline);
  if (auto profile = vp::DoJSON<vp::ProfileResponse>(c, "GET", vp::kProfilePath)) {
    const std::string linked = strings::TrimSpace(profile->user.oficial_uuid);
    if (!linked.empty() && normalizedUUID(linked) == normalizedUUID(s.UUID)) {
      velkapi::ClearProfileCache();
      vp::LinkMicrosoftResponse restored;
      restored.status = true;
      restored.official_uuid = strings::TrimSpace(s.UUID);
      restored.official_username = strings::TrimSpace(s.Username);
      restored.message = "restored";
      return restored;
    }
    if (!linked.empty()) {
      const std::string linkedName = linkedOfficialName(profile->user);
      ms::ClearOfficialSession();
      log::Printf("LinkMicrosoftAccount: other microsoft account: got %s (%s), linked %s", s.Username,
                  s.MicrosoftEmail, linkedName);
      return Fail(Error(otherMicrosoftAccountText(s.Username, s.MicrosoftEmail, linkedName)));
    }
  }

  auto link = vp::LinkMicrosoftAccount(c, mcToken);
  if (!link) {
    log::Printf("LinkMicrosoftAccount: velkapi refused: %v", link.error());
    return Fail(Error(linkRefusalText(link.error())));
  }
  return link;
}

}  // namespace kx::server::profile
