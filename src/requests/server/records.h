#pragma once
// The server catalog's request and reply records. Replies are read with
// keys matched regardless of case; unknown keys are ignored and missing
// ones leave their fields empty. A few keys are misspelled on the wire
// ("onfirm_code"); they are kept as the catalog sends them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kx::requests::server {

struct Vote {
  std::uint64_t server_id = 0;
  std::string username;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("server_id", &Vote::server_id), field("username", &Vote::username, omitempty));
  }
};

struct UpdateCodeRequest {
  std::uint64_t id = 0;
  static constexpr auto json_fields() { return json::fields(json::field("id", &UpdateCodeRequest::id)); }
};

struct UploadScreenshotsRequest {
  std::vector<std::string> screenshots;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("screenshots", &UploadScreenshotsRequest::screenshots, nullempty));
  }
};

struct UpdateServerVersion {
  std::uint64_t id = 0;
  std::string version;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdateServerVersion;
    return fields(field("id", &R::id), field("version", &R::version));
  }
};

struct UpdateServerSocial {
  std::string vk_group, telegram_channel, youtube, rutube, discord;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdateServerSocial;
    return fields(field("vk_group", &R::vk_group), field("telegram_channel", &R::telegram_channel),
                  field("youtube", &R::youtube), field("rutube", &R::rutube), field("discord", &R::discord));
  }
};

// The server's card as the owner edits it.
struct UpdateServerDTO {
  std::string head_name, head_description, full_description, ip;
  UpdateServerVersion version;
  std::string site_server;
  bool online_mode = false;
  bool feedback_enable = false;
  std::string banner_src, icon_src;
  UpdateServerSocial social;
  std::vector<std::string> modes, mini_games, options;
  bool monitoring = false;
  std::string url_launcher, language, slug_deeplink;
  std::optional<bool> modpack_required;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdateServerDTO;
    return fields(field("head_name", &R::head_name), field("head_description", &R::head_description),
                  field("full_description", &R::full_description), field("ip", &R::ip),
                  field("version", &R::version), field("site_server", &R::site_server),
                  field("online_mode", &R::online_mode), field("feedback_enable", &R::feedback_enable),
                  field("banner_src", &R::banner_src), field("icon_src", &R::icon_src), field("social", &R::social),
                  field("modes", &R::modes, nullempty), field("mini_games", &R::mini_games, nullempty),
                  field("options", &R::options, nullempty), field("monitoring", &R::monitoring),
                  field("url_launcher", &R::url_launcher), field("language", &R::language),
                  field("slug_deeplink", &R::slug_deeplink), field("modpack_required", &R::modpack_required));
  }
};

struct ModloaderInfo {
  std::string type, version;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &ModloaderInfo::type), field("version", &ModloaderInfo::version));
  }
};

// The pack a catalog server requires (not the local pack record).
struct Modpack {
  std::string uuid, name, author_id, status, minecraft_version, modloader, modloader_version;
  ModloaderInfo modloader_info;
  std::string pack_version, version_label, fingerprint_hash, pack_fingerprint;
  std::int64_t created_at = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Modpack;
    return fields(field("uuid", &R::uuid), field("name", &R::name), field("author_id", &R::author_id),
                  field("status", &R::status), field("minecraft_version", &R::minecraft_version),
                  field("modloader", &R::modloader), field("modloader_version", &R::modloader_version),
                  field("modloader_info", &R::modloader_info), field("pack_version", &R::pack_version),
                  field("version_label", &R::version_label), field("fingerprint_hash", &R::fingerprint_hash),
                  field("pack_fingerprint", &R::pack_fingerprint), field("created_at", &R::created_at));
  }
};

struct Category {
  std::uint64_t id = 0;
  std::string name, key_code;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &Category::id), field("name", &Category::name), field("key_code", &Category::key_code));
  }
};

struct CategorySubType {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t category_id = 0;
  Category category;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CategorySubType;
    return fields(field("id", &R::id), field("name", &R::name), field("category_id", &R::category_id),
                  field("category", &R::category));
  }
};

struct SubCategoriesResponse {
  std::vector<CategorySubType> subtypes;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = SubCategoriesResponse;
    return fields(field("subtypes", &R::subtypes, nullempty), field("error", &R::error, omitempty));
  }
};

struct Version {
  std::uint64_t id = 0, type_id = 0;
  std::string version;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("id", &Version::id), field("type_id", &Version::type_id), field("version", &Version::version));
  }
};

struct VersionRespond {
  std::vector<Version> Versions;
  static constexpr auto json_fields() {
    return json::fields(json::field("Versions", &VersionRespond::Versions, json::nullempty));
  }
};

// A submission's answer.
struct Response {
  bool ok = false;
  std::int64_t code = 0;
  std::string message;
  std::uint64_t id = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Response;
    return fields(field("ok", &R::ok), field("code", &R::code), field("message", &R::message), field("id", &R::id));
  }
};

struct ResponseVote {
  bool ok = false;
  std::int64_t code = 0;
  std::string message, error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ResponseVote;
    return fields(field("ok", &R::ok), field("code", &R::code), field("message", &R::message),
                  field("error", &R::error));
  }
};

struct GetServersResponse {
  bool ok = false;
  std::int64_t code = 0;
  std::vector<json::Value> Servers;
  json::Value message;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = GetServersResponse;
    return fields(field("ok", &R::ok), field("code", &R::code), field("Servers", &R::Servers, nullempty),
                  field("message", &R::message), field("error", &R::error));
  }
};

// The owner's confirmation code, under both keys the catalog uses.
struct ServerUpdateResponse {
  bool ok = false;
  std::int64_t status = 0;
  std::string message, confirm_code, onfirm_code;
  std::int64_t time_remaining = 0;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ServerUpdateResponse;
    return fields(field("ok", &R::ok), field("status", &R::status), field("message", &R::message),
                  field("confirm_code", &R::confirm_code), field("onfirm_code", &R::onfirm_code),
                  field("time_remaining", &R::time_remaining), field("error", &R::error, omitempty));
  }
};

struct ServerUpdateOwnerResponse {
  bool ok = false;
  std::int64_t code = 0;
  std::string status;
  std::uint64_t server_id = 0, user_id = 0;
  json::Value message;
  std::string error;
  std::int64_t remaining_seconds = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ServerUpdateOwnerResponse;
    return fields(field("ok", &R::ok), field("code", &R::code), field("status", &R::status),
                  field("server_id", &R::server_id), field("user_id", &R::user_id), field("message", &R::message),
                  field("error", &R::error, omitempty), field("remaining_seconds", &R::remaining_seconds, omitempty));
  }
};

struct ServerDetailResponse {
  bool ok = false;
  std::int64_t status = 0;
  std::string error;
  json::Value server;
  std::optional<bool> can_edit;
  std::optional<std::uint64_t> can_edit_basic_info;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ServerDetailResponse;
    return fields(field("ok", &R::ok), field("status", &R::status), field("error", &R::error, omitempty),
                  field("server", &R::server), field("can_edit", &R::can_edit, omitempty),
                  field("can_edit_basic_info", &R::can_edit_basic_info, omitempty));
  }
};

struct ServerDetailGetResponse {
  bool ok = false;
  std::int64_t code = 0;
  json::Value server;
  std::optional<bool> can_edit;
  std::optional<std::uint64_t> can_edit_basic_info;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ServerDetailGetResponse;
    return fields(field("ok", &R::ok), field("code", &R::code), field("server", &R::server),
                  field("can_edit", &R::can_edit, omitempty),
                  field("can_edit_basic_info", &R::can_edit_basic_info, omitempty));
  }
};

// One point of a server's online history.
struct ServerPing {
  std::uint64_t id = 0, server_id = 0;
  bool status = false;
  std::int64_t online = 0;
  std::int64_t created_at = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ServerPing;
    return fields(field("id", &R::id), field("server_id", &R::server_id), field("status", &R::status),
                  field("online", &R::online), field("created_at", &R::created_at));
  }
};

struct ServerPingList {
  std::vector<ServerPing> ServerPings;
  static constexpr auto json_fields() {
    return json::fields(json::field("ServerPings", &ServerPingList::ServerPings, json::nullempty));
  }
};

struct UploadImageResponse {
  std::string path, message, error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UploadImageResponse;
    return fields(field("path", &R::path), field("message", &R::message), field("error", &R::error, omitempty));
  }
};

struct UploadScreenshotsResponse {
  bool ok = false;
  std::string message;
  std::vector<std::string> files;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UploadScreenshotsResponse;
    return fields(field("ok", &R::ok), field("message", &R::message), field("files", &R::files, nullempty),
                  field("error", &R::error, omitempty));
  }
};

struct UpdateServerResponse {
  std::string message, error, version;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = UpdateServerResponse;
    return fields(field("message", &R::message), field("error", &R::error, omitempty),
                  field("version", &R::version, omitempty));
  }
};

struct ServerModpackUpdateResponse {
  bool ok = false;
  std::int64_t code = 0;
  std::string error, message;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ServerModpackUpdateResponse;
    return fields(field("ok", &R::ok), field("code", &R::code), field("error", &R::error),
                  field("message", &R::message));
  }
};

// What the token check reads of any reply; only code, message and error
// are looked at.
struct tokenCheckBody {
  std::optional<bool> ok;
  std::optional<bool> status;
  std::int64_t code = 0;
  std::string message, error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = tokenCheckBody;
    return fields(field("ok", &R::ok), field("status", &R::status), field("code", &R::code),
                  field("message", &R::message), field("error", &R::error));
  }
};

}  // namespace kx::requests::server
