// Conversations as the server lists them, for the unit tests of the pages
// that read them.
import type { Conversation, MyMembership } from "./types";

// The player's direct conversation 1, nothing in it yet unless over says.
export function directConversation(over: Partial<Conversation> = {}, my: Partial<MyMembership> = {}): Conversation {
  return {
    id: 1,
    kind: 1,
    title: "",
    owner_user_id: 1,
    member_count: 2,
    last_seq: 0,
    last_message_at: 0,
    unread_count: 0,
    my: { role: 0, last_read_seq: 0, last_delivered_seq: 0, muted_until: 0, archived: false, pinned: false, draft: "", ...my },
    created_at: 0,
    updated_at: 0,
    ...over,
  };
}
