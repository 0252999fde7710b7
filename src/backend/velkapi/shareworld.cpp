/*
 * Tidies the user's share settings and posts them, and fetches the list of shared worlds, both
 * through DoVelkAPIJSON with the caller's token.
 */
#include "backend/velkapi/shareworld.h"

#include "backend/velkapi/filechannel.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace kx::velkapi {

std::string trimLimit(std::string_view text, int limit) {
  std::string t = strings::TrimSpace(text);
  if (limit <= 0) return t;
  size_t cut = 0;
  int points = 0;
  while (cut < t.size() && points < limit) {
    // Steps by whole code points, so a multi-byte character is not split: "añb" with limit 2 moves
    // cut to 1, then 3, and returns "añ".
    cut += utf8::Decode(std::string_view(t).substr(cut)).second;
    ++points;
  }
  if (cut >= t.size()) return t;
  return strings::TrimSpace(std::string_view(t).substr(0, cut));
}

std::string normalizeShareWorldCanConnect(std::string_view text) {
  std::string v = strings::ToLower(strings::TrimSpace(text));
  // Unknown text becomes "", and can_connect is marked omitempty, so the key is left out rather
  // than sent with an unknown value.
  return v == "all" || v == "friends" || v == "invite" ? v : "";
}

Result<ShareWorldUpdateResponse> Client::UpdateShareWorld(const Context& ctx, std::string_view token, bool enabled,
                                                          std::string_view name, std::string_view description,
                                                          std::string_view canConnect) const {
  ShareWorldUpdateRequest req{enabled, trimLimit(name, 80), trimLimit(description, 512),
                              normalizeShareWorldCanConnect(canConnect)};
  return DoVelkAPIJSON<ShareWorldUpdateResponse>(ctx, this, token, "POST", "/api/share-world/update", req);
}

Result<ShareWorldListResponse> Client::ListShareWorlds(const Context& ctx, std::string_view token, int limit) const {
  std::string path = "/api/share-worlds";
  if (limit > 0) path += "?limit=" + std::to_string(limit);
  // The shared helper takes a body argument, so a record with no keys is passed for the GET.
  struct NoBody {
    static constexpr auto json_fields() { return std::tuple<>(); }
  };
  return DoVelkAPIJSON<ShareWorldListResponse>(ctx, this, token, "GET", path, NoBody{});
}

}  // namespace kx::velkapi
