import type { ReactNode } from "react";
import { PinOff } from "lucide-react";
import type { UseQueryResult } from "@tanstack/react-query";
import { errorText } from "../../bridge/call";
import { formatBytes } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { ErrorState, Spinner } from "../../ui/States";
import { showBidiControls } from "../../ui/bidi";
import { pushToast } from "../../ui/toasts";
import { useChatMedia, usePin, usePinned } from "./api";
import { MessageHit } from "./SearchPanel";
import type { Message } from "./types";

const t = ru.messenger;

// A panel of some of the chat's messages as the server lists them: one
// picked comes into view in the list below.
function MessagesPanel({
  testId,
  query,
  empty,
  senderName,
  onPick,
  extra,
}: {
  testId: string;
  query: UseQueryResult<Message[]>;
  empty: string;
  senderName: (id: number) => string;
  onPick: (m: Message) => void;
  extra: (m: Message) => ReactNode;
}) {
  const list = query.data ?? [];
  return (
    <div className="msgr-searchpanel" data-testid={testId}>
      <div className="msgr-searchpanel__results" aria-live="polite">
        {query.isPending ? (
          <Spinner label={t.loading} />
        ) : query.isError ? (
          <ErrorState title={t.loadFailed} message={errorText(query.error)} onRetry={() => void query.refetch()} retryLabel={t.retry} />
        ) : list.length === 0 ? (
          <span className="msgr-searchpanel__note">{empty}</span>
        ) : (
          <ul>
            {[...list].reverse().map((m) => (
              <li key={m.id} className="msgr-pinned__item" data-testid={`${testId}-item`} data-seq={m.seq}>
                <MessageHit m={m} senderName={senderName} onPick={onPick} />
                {extra(m)}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

type PanelProps = { conversationID: number; senderName: (id: number) => string; onPick: (m: Message) => void };

// The pinned messages, each unpinned here too.
export function PinnedPanel({ conversationID, ...rest }: PanelProps) {
  const pin = usePin(conversationID);
  return (
    <MessagesPanel
      testId="messenger-pinned-panel"
      query={usePinned(conversationID, true)}
      empty={t.pinnedNone}
      {...rest}
      extra={(m) => (
        <button
          type="button"
          className="msgr-iconbtn"
          aria-label={t.unpin}
          title={t.unpin}
          disabled={pin.isPending}
          onClick={() => pin.mutate({ id: m.id, on: false }, { onError: (e) => pushToast("error", errorText(e)) })}
          data-testid="messenger-unpin"
        >
          <PinOff size={16} />
        </button>
      )}
    />
  );
}

// What was sent in the chat as pictures, videos and files: their names
// and sizes.
export function MediaPanel({ conversationID, ...rest }: PanelProps) {
  return (
    <MessagesPanel
      testId="messenger-media-panel"
      query={useChatMedia(conversationID)}
      empty={t.mediaNone}
      {...rest}
      extra={(m) => (
        <span className="msgr-media-list__files">
          {(m.attachments ?? []).map((a) => (
            <span key={a.id} className="msgr-media-list__file" data-testid="messenger-media-file">
              <bdi>{showBidiControls(a.file_name ?? t.file)}</bdi> · {formatBytes(a.size)}
            </span>
          ))}
        </span>
      )}
    />
  );
}
