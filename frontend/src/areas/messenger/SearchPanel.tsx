import { useEffect, useRef, useState } from "react";
import { Search, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { ErrorState, Spinner } from "../../ui/States";
import { Button } from "../../ui/Button";
import { useSearch, useSearchAll } from "./api";
import { formatStamp } from "./format";
import type { Conversation, Message } from "./types";

const t = ru.messenger;

// A message in a panel's list: who and when, its text; picked, it comes
// into view in the conversation.
export function MessageHit({
  m,
  senderName,
  onPick,
  ...rest
}: { m: Message; senderName: (id: number) => string; onPick: (m: Message) => void } & Record<`data-${string}`, string | number>) {
  return (
    <button type="button" className="msgr-searchpanel__hit" onClick={() => onPick(m)} {...rest}>
      <span className="msgr-searchpanel__who">
        {senderName(m.sender_user_id)} · {formatStamp(m.created_at)}
      </span>
      <span className="msgr-searchpanel__text">{m.deleted ? t.deleted : m.body || t.attachment}</span>
    </button>
  );
}

// Search in one conversation (the server's message search); a result
// picked brings its message into view in the list below.
export function SearchPanel({
  conversationID,
  senderName,
  onPick,
  onClose,
}: {
  conversationID: number;
  senderName: (id: number) => string;
  onPick: (m: Message) => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  const [typed, setTyped] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  // One request per pause in typing, not one per key.
  useEffect(() => {
    const id = window.setTimeout(() => setQuery(typed), 250);
    return () => window.clearTimeout(id);
  }, [typed]);
  const found = useSearch(query, conversationID);
  const list = found.data ?? [];
  return (
    <div className="msgr-searchpanel" data-testid="messenger-search-panel">
      <label className="msgr-search msgr-search--panel">
        <Search size={16} aria-hidden="true" />
        <input
          ref={input}
          type="search"
          placeholder={t.searchMessages}
          aria-label={t.searchMessages}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => e.key === "Escape" && onClose()}
          data-testid="messenger-search-input"
        />
        <button type="button" className="msgr-iconbtn" aria-label={t.closeSearch} title={t.closeSearch} onClick={onClose}>
          <X size={16} />
        </button>
      </label>
      <div className="msgr-searchpanel__results" aria-live="polite">
        {query.trim().length < 2 ? (
          <span className="msgr-searchpanel__note">{t.searchHint}</span>
        ) : found.isPending ? (
          <Spinner label={t.loading} />
        ) : found.isError ? (
          <ErrorState title={t.loadFailed} message={errorText(found.error)} onRetry={() => void found.refetch()} retryLabel={t.retry} />
        ) : list.length === 0 ? (
          <span className="msgr-searchpanel__note">{t.searchNone}</span>
        ) : (
          <>
            <span className="msgr-searchpanel__note" data-testid="messenger-search-count">
              {t.searchFound(list.length)}
            </span>
            <ul>
              {[...list].reverse().map((m) => (
                <li key={m.id}>
                  <MessageHit m={m} senderName={senderName} onPick={onPick} data-testid="messenger-search-hit" data-seq={m.seq} />
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
    </div>
  );
}

// The chat list's search over the messages of every chat, under the chats
// whose names match; a hit opens its chat at that message.
export function AllChatsSearch({
  query: typed,
  conversations,
  title,
  onPick,
}: {
  query: string;
  conversations: readonly Conversation[];
  title: (c: Conversation) => string;
  onPick: (m: Message) => void;
}) {
  const [query, setQuery] = useState("");
  useEffect(() => {
    const id = window.setTimeout(() => setQuery(typed), 250);
    return () => window.clearTimeout(id);
  }, [typed]);
  const found = useSearchAll(query);
  if (query.trim().length < 2) return null;
  const hits = (found.data?.pages ?? []).flatMap((p) => [...p.messages].reverse());
  const byID = new Map(conversations.map((c) => [c.id, c]));
  const sender = (m: Message) => {
    const c = byID.get(m.conversation_id);
    const who = c?.members?.find((x) => x.user_id === m.sender_user_id)?.login ?? (c?.peer?.user_id === m.sender_user_id ? c.peer.login : "");
    return [c ? title(c) : "", who && who !== (c ? title(c) : "") ? who : ""].filter(Boolean).join(" · ");
  };
  return (
    <section className="msgr-searchall" aria-label={t.searchMessages} data-testid="messenger-search-all" aria-live="polite">
      <h2 className="msgr-searchall__title">{t.searchMessages}</h2>
      {found.isPending ? (
        <Spinner label={t.loading} />
      ) : found.isError ? (
        <ErrorState title={t.loadFailed} message={errorText(found.error)} onRetry={() => void found.refetch()} retryLabel={t.retry} />
      ) : hits.length === 0 ? (
        <span className="msgr-searchpanel__note">{t.searchNone}</span>
      ) : (
        <ul>
          {hits.map((m) => (
            <li key={m.id}>
              <MessageHit m={m} senderName={() => sender(m)} onPick={onPick} data-testid="messenger-search-all-hit" data-conversation={m.conversation_id} data-seq={m.seq} />
            </li>
          ))}
        </ul>
      )}
      {found.hasNextPage && (
        <Button variant="ghost" busy={found.isFetchingNextPage} onClick={() => void found.fetchNextPage()} data-testid="messenger-search-all-more">
          {t.searchMore}
        </Button>
      )}
    </section>
  );
}
