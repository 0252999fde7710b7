#pragma once
// The public server catalog's list and category replies as the page
// receives them. Replies are read with keys matched regardless of case.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace kx::serverbrowser {

struct Pagination {
  std::int64_t currentPage = 0;
  bool hasNext = false;
  bool hasPrev = false;
  std::int64_t totalPages = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Pagination;
    return fields(field("currentPage", &R::currentPage), field("hasNext", &R::hasNext),
                  field("hasPrev", &R::hasPrev), field("totalPages", &R::totalPages));
  }
};

struct MinecraftType {
  std::string name;
  static constexpr auto json_fields() { return json::fields(json::field("name", &MinecraftType::name)); }
};

struct Version {
  std::string version;
  static constexpr auto json_fields() { return json::fields(json::field("version", &Version::version)); }
};

// One catalog entry.
struct Server {
  std::uint64_t id = 0;
  std::string head_name;
  std::string head_description;
  std::string icon_src;
  std::string favicon;
  bool online_mode = false;
  std::string address;
  std::uint64_t players_online = 0;
  std::int64_t max_players = 0;
  std::int64_t stars_count = 0;
  MinecraftType minecraft_types;
  Version version;
  std::string motd;
  json::Value modpack;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Server;
    return fields(field("id", &R::id), field("head_name", &R::head_name, omitempty),
                  field("head_description", &R::head_description), field("icon_src", &R::icon_src, omitempty),
                  field("favicon", &R::favicon, omitempty), field("online_mode", &R::online_mode, omitempty),
                  field("address", &R::address), field("players_online", &R::players_online),
                  field("max_players", &R::max_players), field("stars_count", &R::stars_count),
                  field("minecraft_types", &R::minecraft_types), field("version", &R::version),
                  field("motd", &R::motd), field("modpack", &R::modpack));
  }
};

// One page of servers.
struct ServersResponse {
  Pagination pagination;
  std::vector<Server> servers;
  std::int64_t total = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = ServersResponse;
    return fields(field("pagination", &R::pagination), field("servers", &R::servers, nullempty),
                  field("total", &R::total));
  }
};

struct CategorySubType {
  std::uint64_t id = 0;
  std::string name, key_code, translate;
  std::vector<Server> servers;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = CategorySubType;
    return fields(field("id", &R::id), field("name", &R::name), field("key_code", &R::key_code),
                  field("translate", &R::translate), field("servers", &R::servers, nullempty));
  }
};

struct Category {
  std::uint64_t id = 0;
  std::string name, key_code, translate;
  std::vector<CategorySubType> subtypes;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = Category;
    return fields(field("id", &R::id), field("name", &R::name), field("key_code", &R::key_code),
                  field("translate", &R::translate), field("subtypes", &R::subtypes, nullempty));
  }
};

struct CategoryResponse {
  std::vector<Category> categories;
  static constexpr auto json_fields() {
    return json::fields(json::field("categories", &CategoryResponse::categories, json::nullempty));
  }
};

}  // namespace kx::serverbrowser
