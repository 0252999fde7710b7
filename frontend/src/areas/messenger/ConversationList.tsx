import { useMemo, useState } from "react";
import { Bell, BellOff, Search, Users } from "lucide-react";
import { errorText } from "../../bridge/call";
import { pushToast } from "../../ui/toasts";
import { isMuted, notificationsOn, usePrefs, useSavePrefs } from "./api";
import { ru } from "../../i18n/ru";
import { formatNumber } from "../../i18n/format";
import { VirtualList } from "../../ui/VirtualList";
import { EmptyState } from "../../ui/States";
import { conversationTitle, filterConversations, sortConversations } from "./model";
import { formatStamp } from "./format";
import { Monogram } from "./MessageText";
import { NewConversationButtons } from "./GroupDialogs";
import { GroupAvatar } from "./MembersPanel";
import { StorageButton } from "./StorageButton";
import { AllChatsSearch } from "./SearchPanel";
import type { Conversation, Message } from "./types";

const t = ru.messenger;

function preview(m: Message | undefined, me: number): string {
  if (!m) return "";
  const who = m.sender_user_id === me ? `${t.you}: ` : "";
  if (m.deleted) return t.deleted;
  if (m.body) return who + m.body;
  if (m.kind === 4) return who + t.sticker;
  const a = m.attachments?.[0];
  if (a) return who + (a.kind === 1 ? t.image : a.kind === 2 ? t.video : (a.file_name ?? t.file));
  return who + t.attachment;
}

export function ConversationList({
  conversations,
  me,
  selected,
  onSelect,
  unreadTotal,
  onOpenMessage,
}: {
  conversations: readonly Conversation[];
  me: number;
  selected: number;
  onSelect: (id: number) => void;
  unreadTotal: number;
  // A message found in any chat: its chat opens at it.
  onOpenMessage?: (m: Message) => void;
}) {
  const [query, setQuery] = useState("");
  const prefs = usePrefs();
  const savePrefs = useSavePrefs();
  const notify = notificationsOn(prefs.data);
  const shown = useMemo(() => filterConversations(sortConversations(conversations), query), [conversations, query]);
  return (
    <aside className="msgr-list" data-testid="messenger-list">
      <div className="msgr-list__head">
        <h1>{t.title}</h1>
        {unreadTotal > 0 && (
          <span className="msgr-badge" data-testid="messenger-unread-total" title={t.unreadTotal(unreadTotal)}>
            {formatNumber(unreadTotal)}
          </span>
        )}
        <button
          type="button"
          role="switch"
          aria-checked={notify}
          className="msgr-iconbtn msgr-list__notify"
          aria-label={t.muteAll}
          title={t.muteAll}
          disabled={!prefs.data || savePrefs.isPending}
          onClick={() =>
            savePrefs.mutate((p) => ({ ...p, client: { ...p.client, notifications: !notify } }), { onError: (e) => pushToast("error", errorText(e)) })
          }
          data-testid="messenger-notify-all"
        >
          {notify ? <Bell size={16} /> : <BellOff size={16} />}
        </button>
        <NewConversationButtons onOpen={onSelect} />
      </div>
      <label className="msgr-search">
        <Search size={16} aria-hidden="true" />
        <input
          type="search"
          placeholder={t.search}
          aria-label={t.search}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          data-testid="messenger-search"
        />
      </label>
      {shown.length === 0 && query.trim().length >= 2 && onOpenMessage ? (
        // The messages found below are the answer; no chat is named so.
        <span className="msgr-searchpanel__note">{t.nothingFound}</span>
      ) : shown.length === 0 ? (
        <div className="msgr-list__empty">
          {query ? <EmptyState title={t.nothingFound} /> : <EmptyState icon={Users} title={t.noConversations}>{t.noConversationsHint}</EmptyState>}
        </div>
      ) : (
        <VirtualList
          items={shown}
          rowHeight={68}
          label={t.list}
          testId="messenger-conversations"
          getKey={(c) => c.id}
          renderRow={(c) => {
            const title = conversationTitle(c);
            const active = c.id === selected;
            return (
              <button
                type="button"
                className={`msgr-conv${active ? " msgr-conv--active" : ""}${c.unread_count > 0 ? " msgr-conv--unread" : ""}`}
                aria-current={active ? "true" : undefined}
                data-testid={`messenger-conv-${c.id}`}
                data-unread={c.unread_count}
                onClick={() => onSelect(c.id)}
              >
                {c.kind === 2 ? (
                  <GroupAvatar conversation={c} size={42} />
                ) : (
                  <Monogram name={title} id={c.peer?.user_id ?? c.id} size={42} online={c.peer?.online} />
                )}
                <span className="msgr-conv__main">
                  <span className="msgr-conv__top">
                    <span className="msgr-conv__title">
                      <bdi>{title}</bdi>
                      {c.kind === 2 && <Users size={12} aria-label={t.group} className="msgr-conv__group" />}
                      {isMuted(c) && <BellOff size={12} aria-label={t.muted} className="msgr-conv__group" data-testid="messenger-conv-muted" />}
                    </span>
                    <span className="msgr-conv__time">{c.last_message_at ? formatStamp(c.last_message_at) : ""}</span>
                  </span>
                  <span className="msgr-conv__bottom">
                    <span className="msgr-conv__preview" data-testid="messenger-conv-preview" dir="auto">
                      {preview(c.last_message, me)}
                    </span>
                    {c.unread_count > 0 && (
                      <span className="msgr-badge" data-testid="messenger-conv-unread">
                        {formatNumber(c.unread_count)}
                      </span>
                    )}
                  </span>
                </span>
              </button>
            );
          }}
        />
      )}
      {onOpenMessage && <AllChatsSearch query={query} conversations={conversations} title={conversationTitle} onPick={onOpenMessage} />}
      <StorageButton />
    </aside>
  );
}
