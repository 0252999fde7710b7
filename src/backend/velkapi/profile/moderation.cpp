// Whether a moderation ban stops the user writing reviews or publishing
// packs, and the text to refuse with.
#include "backend/velkapi/profile/profile_api.h"
#include "core/strings.h"

namespace kx::velkapi::profile {

// Looks at the dedicated entry for the kind first, then at the item list. An inactive dedicated
// entry does not end the search: a listed item of the same type still blocks. Items count simply
// by being listed, and their type is compared without regard to case or outer blanks.
std::pair<bool, std::string> ModerationBansResponse::banBlocked(std::string_view kind,
                                                                std::string_view defaultText) const {
  const std::string k = strings::ToLower(strings::TrimSpaceView(kind));
  // A blank reason is replaced by the default text, so a refusal has something to show.
  auto blockedBy = [&](std::string_view reason) {
    std::string text = strings::TrimSpace(reason);
    if (text.empty()) text = std::string(defaultText);
    return std::pair<bool, std::string>{true, std::move(text)};
  };
  if (k == "review" && bans.review.active) return blockedBy(bans.review.reason);
  if (k == "modpack_publish" && bans.modpack_publish.active) return blockedBy(bans.modpack_publish.reason);
  for (const ModerationBanItem& item : items) {
    if (strings::EqualFold(strings::TrimSpaceView(item.ban_type), k)) return blockedBy(item.reason);
  }
  // The text is empty when nothing blocks, so callers must test the flag first.
  return {false, ""};
}

std::pair<bool, std::string> ModerationBansResponse::ReviewBlocked() const {
  return banBlocked("review", "Написание отзывов временно недоступно");
}

std::pair<bool, std::string> ModerationBansResponse::ModpackPublishBlocked() const {
  return banBlocked("modpack_publish", "Публикация сборок временно недоступна");
}

}  // namespace kx::velkapi::profile
