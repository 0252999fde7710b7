// Pack sync between friends: the pack this launcher asks of a friend, and
// the questions a friend's launcher puts to this one.
import { useState } from "react";
import { Check, PackageCheck, PackageX, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useAnswerPrompt, useCancelSync, useFriends, useIncomingPolicy, useLocalFingerprint, usePrompts, useSync } from "./api";
import { syncFailure, syncRoute, syncState } from "./model";
import type { SyncPrompt } from "./types";

const t = ru.friends.play;

export function SyncCard() {
  const sync = useSync();
  const close = useCancelSync();
  const state = sync ? syncState(sync) : "running";
  const local = useLocalFingerprint(sync?.result?.packId);
  if (!sync) return null;
  const st = sync.status;
  const pack = sync.friend.play_in?.modpack;
  const same = !!local.data && !!pack?.fingerprint && local.data === pack.fingerprint;
  // The last way files came, kept once the sync moved on to its next step.
  const route = syncRoute(sync.status?.mode) ?? sync.route;
  return (
    <section className="friends-card friends-sync" data-testid="sync-card" data-status={state} data-route={route} aria-live="polite">
      <h2 className="friends-card__title">{t.syncTitle(sync.friend.login)}</h2>
      {pack?.name && <div className="friends-row__name">{[pack.name, pack.version].filter(Boolean).join(" ")}</div>}
      <div className={`friends-play__state friends-play__state--${state === "completed" ? "connected" : state === "failed" ? "failed" : "ready"}`}>
        {state === "completed" ? <PackageCheck size={18} aria-hidden="true" /> : state === "failed" ? <PackageX size={18} aria-hidden="true" /> : <Spinner label="" />}
        <span data-testid="sync-state">{state !== "running" ? t.syncStatus[state] : st ? (t.syncStatus[st.status] ?? st.status) : t.syncStarting}</span>
      </div>
      {state === "running" && st?.currentFile ? <p className="friends-muted">{t.syncFile(st.currentFile)}</p> : null}
      {state === "running" && st?.totalBytes ? (
        <p className="friends-muted">{t.syncBytes(formatBytes(st.transferredBytes ?? 0), formatBytes(st.totalBytes))}</p>
      ) : null}
      {route && <p className="friends-muted">{t.syncVia(t.syncRoutes[route])}</p>}
      {state === "completed" && (
        <p data-testid="sync-same" data-same={same}>
          {local.isPending ? t.syncChecking : local.isError ? errorText(local.error) : same ? t.syncSame : pack?.fingerprint ? t.syncDiffers : null}
          {local.data && (
            <>
              {pack?.fingerprint ? " · " : null}
              <span className="friends-muted">{t.syncFingerprint}</span> <code data-testid="sync-fingerprint">{local.data}</code>
            </>
          )}
        </p>
      )}
      {state === "failed" && (
        <p className="friends-play__error" role="alert" data-testid="sync-error">
          <ErrorNote {...failureNote(sync.error ?? st?.error ?? "")} />
        </p>
      )}
      <Button variant="ghost" icon={X} data-testid="sync-close" onClick={() => close.mutate(state === "running" ? sync.channel : undefined)}>
        {state === "completed" || state === "failed" ? t.syncClose : t.syncCancel}
      </Button>
    </section>
  );
}

function failureNote(error: string) {
  const { words, raw } = syncFailure(error);
  return { message: words, details: raw };
}

export function SyncPrompts() {
  const prompts = usePrompts();
  const first = prompts[0];
  return first ? <PromptDialog key={first.requestId} prompt={first} /> : null;
}

function PromptDialog({ prompt }: { prompt: SyncPrompt }) {
  const friends = useFriends();
  const policy = useIncomingPolicy(prompt.fromUserId);
  const answer = useAnswerPrompt();
  const [always, setAlways] = useState(false);
  const login = friends.data?.find((f) => f.user_id === prompt.fromUserId)?.login ?? `#${prompt.fromUserId}`;
  const respond = (allow: boolean) =>
    answer.mutate({ prompt, allow, always: allow && always }, { onError: (e) => pushToast("error", errorText(e)) });
  return (
    <Dialog
      title={t.promptTitle}
      closeLabel={t.promptDeny}
      onClose={() => respond(false)}
      testId="sync-prompt"
      footer={
        <>
          <Button variant="ghost" disabled={answer.isPending} data-testid="sync-deny" onClick={() => respond(false)}>
            {t.promptDeny}
          </Button>
          <Button variant="primary" icon={Check} busy={answer.isPending} data-testid="sync-allow" onClick={() => respond(true)}>
            {t.promptAllow}
          </Button>
        </>
      }
    >
      <p data-testid="sync-prompt-text">{prompt.kind === "meta" ? t.promptMeta(login) : t.promptFiles(login, prompt.files?.length ?? 0)}</p>
      {policy.data && <p className="friends-muted">{t.promptPolicy(policy.data.auto, policy.data.allow)}</p>}
      <label className="friends-sync__always">
        <input type="checkbox" checked={always} onChange={(e) => setAlways(e.target.checked)} data-testid="sync-always" />
        {t.promptAlways}
      </label>
    </Dialog>
  );
}
