import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { ExternalLink, MessagesSquare, PanelLeftOpen, SquareArrowOutUpRight } from "lucide-react";
import { errorText } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useChatWindows, useConversations, useKicked, useMessengerReady, useShowsConversation, useUnreadTotals, windowsOps } from "./api";
import { ConversationList } from "./ConversationList";
import { ConversationView } from "./ConversationView";
import { useLocalConversations } from "./LocalStore";
import { chatLink, myID } from "./model";
import "./messenger.css";

const t = ru.messenger;

// What the shell hands an area: a deep link's conversation.
interface PageProps {
  intent: { kind: string; data?: unknown } | null;
  onIntentHandled: () => void;
}

export default function MessengerPage({ intent, onIntentHandled }: PageProps) {
  const qc = useQueryClient();
  const conversations = useConversations();
  // The kept copy stands in until the server's list is there.
  const kept = useLocalConversations();
  const list = conversations.data ?? kept.data ?? [];
  const me = myID(list);
  const [selected, setSelected] = useState(0);
  // A message found in the search over all chats, to bring into view.
  const [found, setFound] = useState<{ conversation: number; seq: number } | null>(null);
  const unread = useUnreadTotals();
  const windows = useChatWindows();
  const ready = useMessengerReady();
  // The shell's live link reads which chat is on screen.
  useShowsConversation(selected);
  const [kicked, reconnect] = useKicked();
  useEvent("messenger:ready", () => void qc.invalidateQueries({ queryKey: ["messenger", "ready"] }));
  useEvent("connectivity:changed", () => void qc.invalidateQueries({ queryKey: ["messenger", "ready"] }));

  useEffect(() => {
    if (!intent) return;
    const link = chatLink(intent.data);
    if (link) {
      // With every window taken, the chat shows here instead.
      if (link.window)
        windowsOps.popOut(link.id).catch((e: unknown) => {
          pushToast("error", errorText(e));
          setSelected(link.id);
        });
      else setSelected(link.id);
    }
    onIntentHandled();
  }, [intent, onIntentHandled]);

  const current = list.find((c) => c.id === selected);
  const popped = (windows.data ?? []).some((w) => w.conversation_id === selected);

  if (conversations.isPending && !kept.data?.length) {
    return (
      <div className="msgr msgr--center" data-testid="messenger-page">
        <Spinner label={t.loading} />
      </div>
    );
  }
  if (conversations.isError) {
    return (
      <div className="msgr msgr--center" data-testid="messenger-page">
        <ErrorState title={t.loadFailed} message={errorText(conversations.error)} onRetry={() => void conversations.refetch()} retryLabel={t.retry} />
      </div>
    );
  }

  return (
    <div className="msgr" data-testid="messenger-page">
      <ConversationList conversations={list} me={me} selected={selected} onSelect={setSelected} unreadTotal={unread.data?.unread ?? 0}
        onOpenMessage={(m) => {
          setSelected(m.conversation_id);
          setFound({ conversation: m.conversation_id, seq: m.seq });
        }}
      />
      <main className="msgr-main">
        {kicked && (
          <div className="msgr-kicked" role="alert" data-testid="messenger-kicked">
            <span>{ru.shell.kicked}</span>
            <Button onClick={reconnect} data-testid="messenger-reconnect">
              {ru.shell.reconnect}
            </Button>
          </div>
        )}
        {!current ? (
          <div className="msgr-center">
            <EmptyState icon={MessagesSquare} title={t.pickConversation}>
              {t.pickConversationHint}
            </EmptyState>
          </div>
        ) : popped ? (
          <div className="msgr-center" data-testid="messenger-popped">
            <EmptyState icon={SquareArrowOutUpRight} title={t.inWindow}>
              {t.inWindowHint}
            </EmptyState>
            <div className="msgr-popped__actions">
              <Button icon={ExternalLink} onClick={() => windowsOps.focus(current.id)} data-testid="messenger-window-focus">
                {t.showWindow}
              </Button>
              <Button variant="primary" icon={PanelLeftOpen} onClick={() => windowsOps.returnHere(current.id)} data-testid="messenger-window-return">
                {t.returnHere}
              </Button>
            </div>
          </div>
        ) : (
          <ConversationView
            key={current.id}
            conversation={current}
            me={me}
            online={ready.data !== false}
            autoFocus
            bringSeq={found?.conversation === current.id ? found.seq : 0}
            headerActions={
              <IconButton
                icon={SquareArrowOutUpRight}
                label={t.popOut}
                data-testid="messenger-popout"
                onClick={() => windowsOps.popOut(current.id).catch((e: unknown) => pushToast("error", errorText(e)))}
              />
            }
          />
        )}
      </main>
    </div>
  );
}
