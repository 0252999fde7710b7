// Catalog reads and an owner's edits, and the download of a published
// build's metadata file. Replies come wrapped in an envelope or bare; the
// decoders take either.
#include "backend/velkapi/modpacks/core.h"
#include "core/goformat.h"

namespace kx::velkapi::modpacks {

using strings::TrimSpace;

namespace {

struct ListEnvelope {
  bool status = false;
  std::string message, error;
  std::vector<PublishedModpack> items, data;
  std::int64_t page = 0, per_page = 0, total = 0, total_pages = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = ListEnvelope;
    return fields(field("status", &E::status), field("message", &E::message), field("error", &E::error),
                  field("items", &E::items), field("data", &E::data), field("page", &E::page),
                  field("per_page", &E::per_page), field("total", &E::total), field("total_pages", &E::total_pages));
  }
};

// The detail, update and logo envelopes in one: each decoder looks only
// at its own keys.
struct PackEnvelope {
  bool status = false;
  std::string message, error, icon_url, iconUrl;
  std::optional<PublishedModpack> data, item, modpack;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = PackEnvelope;
    return fields(field("status", &E::status), field("message", &E::message), field("error", &E::error),
                  field("icon_url", &E::icon_url), field("iconUrl", &E::iconUrl), field("data", &E::data),
                  field("item", &E::item), field("modpack", &E::modpack));
  }
};

struct CategoriesEnvelope {
  bool status = false;
  std::string message, error;
  std::vector<ModpackCategory> categories, items, data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using E = CategoriesEnvelope;
    return fields(field("status", &E::status), field("message", &E::message), field("error", &E::error),
                  field("categories", &E::categories), field("items", &E::items), field("data", &E::data));
  }
};

struct ContentImageReply {
  bool Status = false;
  std::string URL;
  std::string Message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ContentImageReply;
    return fields(field("status", &R::Status), field("url", &R::URL), field("message", &R::Message));
  }
};

struct LogoJSON {
  std::string iconBase64, icon_base64;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("iconBase64", &LogoJSON::iconBase64), field("icon_base64", &LogoJSON::icon_base64));
  }
};

std::string apiPack(std::string_view uuid) { return "/api/modpacks" + pathSegment(uuid); }

template <class Env>
void copyEnvelopeHead(const Env& e, bool& status, std::string& message, std::string& error) {
  status = e.status || e.error.empty();
  message = TrimSpace(e.message);
  error = TrimSpace(e.error);
}

std::string packIcon(const PublishedModpack& p) {
  if (auto s = TrimSpace(p.IconURL); !s.empty()) return s;
  return TrimSpace(p.Icon);
}

// The current build's metadata from the API server, with the token.
Result<std::string> metaFromAPI(const Context& ctx, std::string_view uuid, const http::Values* query) {
  RequestPlan plan;
  plan.authenticated = true;
  plan.path = apiPack(uuid) + "/meta.vekta";
  plan.query = query;
  return doRequestBytes(ctx, plan);
}

}  // namespace

// ---------------------------------------------------------------- decoders

Result<PublishedModpackListResponse> decodePublishedList(std::string_view body) {
  PublishedModpackListResponse out;
  ListEnvelope env;
  if (json::Unmarshal(body, env) &&
      (!env.items.empty() || !env.data.empty() || env.total > 0 || env.page > 0 || env.per_page > 0 ||
       !env.message.empty() || !env.error.empty())) {
    copyEnvelopeHead(env, out.Status, out.Message, out.Error);
    out.Items = env.items.empty() ? std::move(env.data) : std::move(env.items);
    out.Page = env.page;
    out.PerPage = env.per_page;
    out.Total = env.total;
    out.TotalPages = env.total_pages;
    return out;
  }
  auto bare = json::Parse<std::vector<PublishedModpack>>(body);
  if (!bare) return Fail(bare.error());
  out.Status = true;
  out.Items = std::move(*bare);
  out.Total = static_cast<std::int64_t>(out.Items.size());
  return out;
}

Result<PublishedModpackDetailResponse> decodePublishedDetail(std::string_view body) {
  PublishedModpackDetailResponse out;
  PackEnvelope env;
  if (json::Unmarshal(body, env) && (env.data || env.item || env.modpack)) {
    copyEnvelopeHead(env, out.Status, out.Message, out.Error);
    out.Item = env.data ? *env.data : env.item ? *env.item : *env.modpack;
    out.Modpack = out.Item;
    return out;
  }
  auto bare = json::Parse<PublishedModpack>(body);
  if (!bare) return Fail(bare.error());
  out.Status = true;
  out.Item = *bare;
  out.Modpack = std::move(*bare);
  return out;
}

Result<CategoriesResponse> decodeCategories(std::string_view body) {
  CategoriesResponse out;
  CategoriesEnvelope env;
  if (json::Unmarshal(body, env)) {
    auto& list = !env.categories.empty() ? env.categories : !env.items.empty() ? env.items : env.data;
    if (!list.empty() || !env.message.empty() || !env.error.empty()) {
      copyEnvelopeHead(env, out.Status, out.Message, out.Error);
      out.Items = list;
      out.Categories = std::move(list);
      return out;
    }
  }
  auto bare = json::Parse<std::vector<ModpackCategory>>(body);
  if (!bare) return Fail(bare.error());
  out.Status = true;
  out.Items = *bare;
  out.Categories = std::move(*bare);
  return out;
}

Result<UpdatePublishedResponse> decodePublishedUpdate(std::string_view body) {
  UpdatePublishedResponse out;
  PackEnvelope env;
  if (json::Unmarshal(body, env) && (env.data || env.modpack)) {
    copyEnvelopeHead(env, out.Status, out.Message, out.Error);
    out.Modpack = env.data ? std::move(*env.data) : std::move(*env.modpack);
    return out;
  }
  auto bare = json::Parse<PublishedModpack>(body);
  if (!bare) return Fail(bare.error());
  out.Status = true;
  out.Modpack = std::move(*bare);
  return out;
}

Result<UpdateLogoResponse> decodeLogoUpdate(std::string_view body) {
  UpdateLogoResponse out;
  PackEnvelope env;
  if (json::Unmarshal(body, env)) {
    out.IconURL = TrimSpace(env.icon_url);
    if (out.IconURL.empty()) out.IconURL = TrimSpace(env.iconUrl);
    copyEnvelopeHead(env, out.Status, out.Message, out.Error);
    if (env.data) out.Modpack = std::move(*env.data);
    else if (env.modpack) out.Modpack = std::move(*env.modpack);
    if (out.IconURL.empty()) out.IconURL = packIcon(out.Modpack);
    return out;
  }
  auto bare = json::Parse<PublishedModpack>(body);
  if (!bare) return Fail(bare.error());
  out.Status = true;
  out.IconURL = packIcon(*bare);
  out.Modpack = std::move(*bare);
  return out;
}

// ---------------------------------------------------------------- operations

Result<PublishedModpackListResponse> ListPublished(const Context& ctx, const PublicListQuery& q) {
  http::Values query;
  if (q.Page > 0) query.Set("page", std::to_string(q.Page));
  if (q.PerPage > 0) query.Set("per_page", std::to_string(q.PerPage));
  for (auto [key, value] : {std::pair{"search", &q.Search}, {"author_id", &q.AuthorID},
                            {"category_id", &q.CategoryID}, {"minecraft_version", &q.MinecraftVersion},
                            {"sort_by", &q.SortBy}, {"order", &q.Order}}) {
    if (std::string v = TrimSpace(*value); !v.empty()) query.Set(key, std::move(v));
  }
  std::string reply = KX_TRY(doJSON<int>(ctx, false, "GET", "/modpacks", &query, nullptr));
  return decodePublishedList(reply);
}

Result<PublishedModpackDetailResponse> GetPublished(const Context& ctx, std::string_view uuid) {
  std::string reply = KX_TRY(doJSON<int>(ctx, false, "GET", "/modpacks" + pathSegment(uuid), nullptr, nullptr));
  return decodePublishedDetail(reply);
}

Result<PublishedModpackListResponse> ListMine(const Context& ctx) {
  std::string reply = KX_TRY(doJSON<int>(ctx, true, "GET", "/api/modpacks/me", nullptr, nullptr));
  return decodePublishedList(reply);
}

Result<CategoriesResponse> ListCategories(const Context& ctx) {
  std::string reply = KX_TRY(doJSON<int>(ctx, false, "GET", "/modpacks/categories", nullptr, nullptr));
  return decodeCategories(reply);
}

Status DeletePublished(const Context& ctx, std::string_view uuid) {
  KX_TRY(doJSON<int>(ctx, true, "DELETE", apiPack(uuid), nullptr, nullptr));
  return Ok();
}

Result<UpdatePublishedResponse> UpdatePublished(const Context& ctx, std::string_view uuid,
                                                const UpdatePublishedRequest& req) {
  std::string reply = KX_TRY(doJSON(ctx, true, "PATCH", apiPack(uuid), nullptr, &req));
  return decodePublishedUpdate(reply);
}

// The logo as Base64 JSON when the page has the text, else as a file.
Result<std::string> sendLogo(const Context& ctx, std::string path, const UpdateLogoRequest& req) {
  if (std::string b64 = TrimSpace(req.IconBase64); !b64.empty()) {
    LogoJSON body{b64, b64};
    return doJSON(ctx, true, "POST", std::move(path), nullptr, &body);
  }
  if (req.FileBytes.empty()) return Fail("empty logo payload");
  std::string name = TrimSpace(req.FileName);
  if (name.empty()) name = "logo.png";
  std::string_view bytes(reinterpret_cast<const char*>(req.FileBytes.data()), req.FileBytes.size());
  return doMultipart(ctx, true, std::move(path), {}, {"file", name, bytes});
}

Result<UpdateLogoResponse> UpdateLogo(const Context& ctx, std::string_view uuid, const UpdateLogoRequest& req) {
  if (TrimSpace(uuid).empty()) return Fail("empty modpackUUID");
  std::string reply = KX_TRY(sendLogo(ctx, apiPack(uuid) + "/logo", req));
  return decodeLogoUpdate(reply);
}

Result<std::string> UploadContentImage(const Context& ctx, std::string_view uuid, std::string_view fileName,
                                       std::string_view image) {
  if (TrimSpace(uuid).empty()) return Fail("modpack uuid is required");
  if (image.empty()) return Fail("image file is empty");
  std::string reply = KX_TRY(doMultipart(ctx, true, "/modpacks" + pathSegment(uuid) + "/content-image", {},
                                         {"file", TrimSpace(fileName), image}));
  ContentImageReply r;
  KX_CHECK(decodeReply(reply, r, "decode multipart response"));
  if (r.Status && !TrimSpace(r.URL).empty()) return r.URL;
  if (!TrimSpace(r.Message).empty()) return Fail(r.Message);
  return Fail("content image upload failed");
}

Result<bool> RecordDownload(const Context& ctx, std::string_view uuid) {
  std::string reply = KX_TRY(doJSON<int>(ctx, true, "POST", apiPack(uuid) + "/downloads", nullptr, nullptr));
  DownloadRecordResponse r;
  KX_CHECK(decodeReply(reply, r, "decode json response"));
  return r.Status;
}

// ---------------------------------------------------------------- metadata

Result<PublishedMetaInfo> ResolvePublishedMeta(const Context& ctx, std::string_view uuid) {
  std::string id = TrimSpace(uuid);
  if (id.empty()) return Fail("empty modpackUUID");
  auto detail = KX_TRY(GetPublished(ctx, id));
  PublishedMetaInfo info;
  info.Modpack = std::move(detail.Modpack);
  const auto& p = info.Modpack;
  info.UUID = TrimSpace(p.UUID);
  if (info.UUID.empty()) info.UUID = id;
  info.Fingerprint = TrimSpace(p.FingerprintHash);
  if (info.Fingerprint.empty()) info.Fingerprint = TrimSpace(p.Fingerprint);
  info.MetaURL = TrimSpace(p.MetaURL);
  return info;
}

Result<std::string> GetMeta(const Context& ctx, std::string_view uuid) {
  std::string id = TrimSpace(uuid);
  if (id.empty()) return Fail("empty modpackUUID");
  // The build's own address is tried first without a token; any failure
  // there falls back to the API path.
  if (auto info = ResolvePublishedMeta(ctx, id); info && !info->MetaURL.empty()) {
    if (auto bytes = DownloadByURL(ctx, info->MetaURL)) return bytes;
  }
  return metaFromAPI(ctx, id, nullptr);
}

Result<std::string> GetMetaBuild(const Context& ctx, std::string_view uuid, std::uint64_t build) {
  if (build == 0) return GetMeta(ctx, uuid);
  std::string id = TrimSpace(uuid);
  if (id.empty()) return Fail("empty modpackUUID");
  if (auto info = ResolvePublishedMeta(ctx, id)) {
    for (const auto& v : info->Modpack.Versions) {
      if (v.BuildID != build || TrimSpace(v.MetaURL).empty()) continue;
      if (auto bytes = DownloadByURL(ctx, TrimSpace(v.MetaURL))) return bytes;
      break;
    }
  }
  http::Values query{{"build", std::to_string(build)}};
  return metaFromAPI(ctx, id, &query);
}

Result<std::string> DownloadByURL(const Context& ctx, std::string_view url) {
  std::string u = TrimSpace(url);
  if (u.empty()) return Fail("empty url");
  auto reply = KX_TRY(doRequestOnce(ctx, "GET", u, "", "", ""));
  return std::move(reply.body);
}

}  // namespace kx::velkapi::modpacks
