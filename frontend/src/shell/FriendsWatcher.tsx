// The main window's part of friends: while signed in, the live link runs
// on every page, so presence stays current in chats and lists, and an
// invitation to play is heard wherever the player is. A friend's request
// for a pack is put to the player on whatever page he is, since the
// friend's sync waits for the answer; what a transfer reports comes with it.
import { useQueryClient } from "@tanstack/react-query";
import { useAuthStatus } from "../areas/account/api";
import { keys, useLiveFriends, useSyncEvents } from "../areas/friends/api";
import { SyncPrompts } from "../areas/friends/SyncPanel";
import { useEvent } from "../bridge/events";
import { ru } from "../i18n/ru";
import { pushToast } from "../ui/toasts";

interface SyncLinkError {
  error?: string;
  data?: { code?: string; message?: string } | null;
}

export function syncLinkErrorText(e: SyncLinkError | null | undefined): string {
  const text = (e?.error || e?.data?.message || e?.data?.code || "").trim();
  return text ? ru.shell.syncLinkError(text) : ru.shell.syncLinkErrorUnknown;
}

function Following() {
  const qc = useQueryClient();
  useLiveFriends({ showsInvites: false });
  useSyncEvents();
  useEvent<SyncLinkError>("filesync:ws:error", (e) => pushToast("error", syncLinkErrorText(e)));
  useEvent<{ serverName?: string }>("relay:lan-join", (e) =>
    pushToast("info", e?.serverName ? ru.shell.lanJoin(e.serverName) : ru.shell.lanJoinSomeone),
  );
  // A peer's route and the play-with group: the session's status, read
  // again. (The group's note comes with every frame of the friends link, so
  // it must not read the friends list again over the live presence.)
  const session = () => void qc.invalidateQueries({ queryKey: keys.p2p });
  useEvent("p2p:peer:status", session);
  useEvent("playwith:updated", session);
  return <SyncPrompts />;
}

export function FriendsWatcher() {
  return useAuthStatus().data?.authorized === true ? <Following /> : null;
}
