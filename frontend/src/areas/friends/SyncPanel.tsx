// Pack sync between friends: the pack this launcher asks of a friend, and
// the questions a friend's launcher puts to this one.
import { useState } from "react";
import { Check, PackageCheck, PackageX, X } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatBytes } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useAnswerPrompt, useCancelSync, useFriends, useIncomingPolicy, usePrompts, useSync } from "./api";
import { syncFailureText, syncState } from "./model";
import type { SyncPrompt } from "./types";

const t = ru.friends.play;

export function SyncCard() {
  const sync = useSync();
  const close = useCancelSync();
  if (!sync) return null;
  const state = syncState(sync);
  const st = sync.status;
  const pack = sync.friend.play_in?.modpack;
  return (
    <section className="friends-card friends-sync" data-testid="sync-card" data-status={state} aria-live="polite">
      <h2 className="friends-card__title">{t.syncTitle(sync.friend.login)}</h2>
      {pack?.name && <div className="friends-row__name">{[pack.name, pack.version].filter(Boolean).join(" ")}</div>}
      <div className={`friends-play__state friends-play__state--${state === "completed" ? "connected" : state === "failed" ? "failed" : "ready"}`}>
        {state === "completed" ? <PackageCheck size={18} aria-hidden="true" /> : state === "failed" ? <PackageX size={18} aria-hidden="true" /> : <Spinner label="" />}
        <span data-testid="sync-state">{state !== "running" ? t.syncStatus[state] : st ? (t.syncStatus[st.status] ?? st.status) : t.syncStarting}</span>
      </div>
      {st?.totalFiles ? <p className="friends-muted">{t.syncFiles(st.files ?? 0, st.totalFiles)}</p> : null}
      {st?.totalBytes ? <p className="friends-muted">{t.syncBytes(formatBytes(st.bytes ?? 0), formatBytes(st.totalBytes))}</p> : null}
      {st?.transport && <p className="friends-muted">{t.syncVia(st.transport)}</p>}
      {state === "completed" && (
        <p data-testid="sync-same">
          {t.syncSame}
          {pack?.fingerprint && (
            <>
              {" · "}
              <span className="friends-muted">{t.syncFingerprint}</span> <code data-testid="sync-fingerprint">{pack.fingerprint}</code>
            </>
          )}
        </p>
      )}
      {state === "failed" && (
        <p className="friends-play__error" role="alert" data-testid="sync-error">
          {syncFailureText(sync.error ?? st?.error ?? "")}
        </p>
      )}
      <Button variant="ghost" icon={X} data-testid="sync-close" onClick={() => close.mutate(state === "running" ? sync.channel : undefined)}>
        {state === "completed" || state === "failed" ? t.syncClose : t.syncCancel}
      </Button>
    </section>
  );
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
