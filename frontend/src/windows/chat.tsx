import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { Maximize2, Minimize2, PanelLeftOpen, Pin } from "lucide-react";
import { childOps, useConversations, useLiveMessenger, useMessengerReady } from "../areas/messenger/api";
import { ConversationView } from "../areas/messenger/ConversationView";
import { conversationTitle, myID } from "../areas/messenger/model";
import type { ChildWindowInit } from "../areas/messenger/types";
import "../areas/messenger/messenger.css";
import { errorText } from "../bridge/call";
import { useEvent } from "../bridge/events";
import { ru } from "../i18n/ru";
import "../styles/base.css";
import { Button, IconButton } from "../ui/Button";
import { ErrorBoundary } from "../ui/ErrorBoundary";
import { EmptyState, ErrorState, Spinner } from "../ui/States";
import { useChatWindowControls } from "./controls";
import "./windows.css";

const t = ru.messenger;
const c = ru.windows.controls;

// One conversation in a window of its own; the hub may hand it another
// ("open_conversation") and takes it back when it goes to the main window.
function ChatWindow() {
  const [conversationID, setConversationID] = useState(0);
  const conversations = useConversations();
  const list = conversations.data ?? [];
  const me = myID(list);
  const ready = useMessengerReady();
  useLiveMessenger(me, conversationID);
  const controls = useChatWindowControls();

  useEffect(() => {
    childOps.init().then(
      (i) => setConversationID((c) => c || i.conversation_id),
      () => undefined,
    );
  }, []);
  useEvent<ChildWindowInit>("window:init", (i) => setConversationID((c) => c || i.conversation_id));
  useEvent<{ type: string; data: { conversation_id?: number } | null }>("window:ipc", (m) => {
    if (m.type === "open_conversation" && m.data?.conversation_id) setConversationID(m.data.conversation_id);
  });

  const current = list.find((c) => c.id === conversationID);
  useEffect(() => {
    if (!current) return;
    void childOps.showing(current.id);
    // The window adds the launcher's name itself.
    void childOps.setTitle(conversationTitle(current));
  }, [current]);

  const toMain = async () => {
    if (!current) return;
    await childOps.toMain(current.id);
    await childOps.close();
  };

  let body;
  if (conversations.isPending || (!current && conversationID === 0)) body = <Spinner label={t.loading} />;
  else if (conversations.isError)
    body = <ErrorState title={t.loadFailed} message={errorText(conversations.error)} onRetry={() => void conversations.refetch()} retryLabel={t.retry} />;
  else if (!current) body = <EmptyState title={t.windowNoConversation} />;
  if (body) return <div className="msgr-window msgr-center" data-testid="chat-window" data-window={controls.id}>{body}</div>;

  const expanded = controls.size === "expanded";
  return (
    <div className="msgr-window" data-testid="chat-window" data-window={controls.id} data-conversation={current!.id}>
      <ConversationView
        key={current!.id}
        conversation={current!}
        me={me}
        online={ready.data !== false}
        autoFocus
        headerActions={
          <>
            <IconButton
              icon={Pin}
              label={controls.onTop ? c.unpin : c.pin}
              aria-pressed={controls.onTop}
              className={controls.onTop ? "kx-window-toggle kx-window-toggle--on" : "kx-window-toggle"}
              onClick={() => controls.pin(!controls.onTop)}
              data-testid="chat-window-pin"
            />
            <IconButton
              icon={expanded ? Minimize2 : Maximize2}
              label={expanded ? c.compact : c.expand}
              data-size={controls.size}
              onClick={() => controls.resize(expanded ? "compact" : "expanded")}
              data-testid="chat-window-size"
            />
            <Button icon={PanelLeftOpen} onClick={() => void toMain()} data-testid="chat-window-to-main">
              {t.toMain}
            </Button>
          </>
        }
      />
    </div>
  );
}

const queryClient = new QueryClient({
  defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false, staleTime: 30_000 }, mutations: { retry: false } },
});

createRoot(document.getElementById("root")!).render(
  <QueryClientProvider client={queryClient}>
    <ErrorBoundary>
      <ChatWindow />
    </ErrorBoundary>
  </QueryClientProvider>,
);
