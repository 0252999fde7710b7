import { PinOff } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { usePin, usePinned } from "./api";
import { MessageHit } from "./SearchPanel";
import type { Message } from "./types";

const t = ru.messenger;

// The conversation's pinned messages as the server keeps them: one picked
// comes into view in the list below, and each can be unpinned here.
export function PinnedPanel({
  conversationID,
  senderName,
  onPick,
}: {
  conversationID: number;
  senderName: (id: number) => string;
  onPick: (m: Message) => void;
}) {
  const pinned = usePinned(conversationID, true);
  const pin = usePin(conversationID);
  const list = pinned.data ?? [];
  return (
    <div className="msgr-searchpanel" data-testid="messenger-pinned-panel">
      <div className="msgr-searchpanel__results" aria-live="polite">
        {pinned.isPending ? (
          <Spinner label={t.loading} />
        ) : pinned.isError ? (
          <ErrorState title={t.loadFailed} message={errorText(pinned.error)} onRetry={() => void pinned.refetch()} retryLabel={t.retry} />
        ) : list.length === 0 ? (
          <span className="msgr-searchpanel__note">{t.pinnedNone}</span>
        ) : (
          <ul>
            {[...list].reverse().map((m) => (
              <li key={m.id} className="msgr-pinned__item" data-testid="messenger-pinned" data-seq={m.seq}>
                <MessageHit m={m} senderName={senderName} onPick={onPick} />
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
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
