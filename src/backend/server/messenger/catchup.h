#pragma once
// How one update of the server's log changes the account store. Applying
// an update twice leaves the same state: messages are written whole, read
// marks only move forward, deletions and reaction sets are absolute.
#include <cstdint>

#include "backend/server/messenger/store.h"

namespace kx::server::messenger {

inline constexpr std::int64_t kGroupConversation = 2;

// A read mark of reader up to seq at time at, seen by the account me:
// true when the conversation changed.
bool applyRead(api::Conversation& c, std::uint64_t me, std::uint64_t reader, std::int64_t seq, std::int64_t at);
// Store failures and updates that do not decode are ignored.
void applyUpdate(store* st, std::uint64_t me, const api::UpdateEvent& ev);

}  // namespace kx::server::messenger
