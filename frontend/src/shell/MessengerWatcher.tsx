// The main window's part of the messenger: while signed in, its live link
// runs on every page, so a message that comes while the player is in the
// library brings its card and its count, and the messenger page opened
// later shows what came meanwhile. The page reads the same queries.
import { useEffect } from "react";
import { useAuthStatus } from "../areas/account/api";
import { useConversations, useKicked, useLiveMessenger, usePrefs, useShownConversation, useUnreadTotals } from "../areas/messenger/api";
import { myID } from "../areas/messenger/model";
import { windowOps } from "../bridge/window";
import { ru } from "../i18n/ru";
import { pushToast } from "../ui/toasts";

function Live() {
  const list = useConversations().data ?? [];
  const shown = useShownConversation();
  // The card's rules need the account's switch.
  usePrefs();
  useLiveMessenger(myID(list), shown ?? 0, true);
  return null;
}

// A live link the server ended stays ended until the player connects
// again (the messenger page offers it): another device took this
// account's messages.
function Following({ onUnread }: { onUnread: (n: number) => void }) {
  const [kicked] = useKicked();
  useEffect(() => {
    if (kicked) pushToast("error", ru.shell.kicked);
  }, [kicked]);
  const unread = useUnreadTotals().data?.unread ?? 0;
  useEffect(() => onUnread(unread), [unread, onUnread]);
  useEffect(() => () => onUnread(0), [onUnread]);
  return kicked ? null : <Live />;
}

// The unread count goes to the navigation (onUnread) and the window title.
export function MessengerWatcher({ onUnread }: { onUnread: (n: number) => void }) {
  return useAuthStatus().data?.authorized === true ? <Following onUnread={onUnread} /> : null;
}

export function useUnreadTitle(unread: number) {
  useEffect(() => {
    const title = unread > 0 ? ru.shell.titleUnread(unread) : ru.app.name;
    document.title = title;
    windowOps.setTitle(title);
  }, [unread]);
}
