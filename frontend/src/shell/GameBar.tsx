import { useEffect, useRef, useState } from "react";
import { ExternalLink, Gamepad2, ScrollText, Square, X } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { errorText, method } from "../bridge/call";
import { ru } from "../i18n/ru";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { Progress } from "../ui/Progress";
import { dismissToast, pushToast, useToasts } from "../ui/toasts";
import { CrashView } from "../areas/library/CrashView";
import { GameLog } from "../areas/library/GameLog";
import { game, keys, useCrashInfo, useGameEvents, useGameStatus, usePacks } from "../areas/library/api";
import { elapsedSeconds, isActive } from "../areas/library/model";
import type { CloseRequired, MinecraftCrashInfo, SecureEvent } from "../areas/library/types";
import { useSettings } from "../areas/settings/api";

const t = ru.library.game;
const openCrashWindow = method("main", "App", "OpenCrashWindow");

// The crash in a window of its own, which stays when the launcher's is
// closed or used: the session's crash report, else its log, else the text.
export function crashWindowArgs(c: MinecraftCrashInfo): [string, string, string] {
  const path = (c.detailAvailable && c.crashViewPath) || c.logPath || "";
  return path.trim() ? ["logPath", path, ""] : ["logContent", "", c.logContent || c.error || ""];
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [active]);
  return now;
}

// Who may join the running game: the launcher's setting until the player
// picks another for this game. The presence of the game answers false
// while friends cannot see it yet: the pick then did not take.
const canJoin = ["all", "friends", "invite"] as const;
let picked: { jobId: string; who: string } | null = null;

export function CanConnect({ jobId }: { jobId: string }) {
  const settings = useSettings();
  const [who, setWho] = useState<string | null>(picked?.jobId === jobId ? picked.who : null);
  const setting = settings.data?.canConnect ?? "";
  const current = who ?? ((canJoin as readonly string[]).includes(setting) ? setting : "friends");
  const [busy, setBusy] = useState(false);
  const choose = async (next: string) => {
    setBusy(true);
    try {
      if (await game.setCanConnect(next)) {
        picked = { jobId, who: next };
        setWho(next);
      } else {
        pushToast("error", ru.shell.canConnectNotApplied);
      }
    } catch (e) {
      pushToast("error", errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <select
      className="library-select library-game__join"
      aria-label={t.canConnect}
      title={t.canConnect}
      value={current}
      disabled={busy}
      onChange={(e) => void choose(e.currentTarget.value)}
      data-testid="game-can-connect"
    >
      {canJoin.map((w) => (
        <option key={w} value={w}>
          {t.canConnectOptions[w]}
        </option>
      ))}
    </select>
  );
}

// The one game the launcher runs, on every page: its phase in words, a bar
// while the launch prepares, cancel and stop, the time played; it answers
// a request for another game while one runs and opens the crash view when
// a launch fails, wherever the player is. What the window missed while it
// was away is read again when it is back.
export function GameBar() {
  const qc = useQueryClient();
  const status = useGameStatus();
  const crashInfo = useCrashInfo();
  const packs = usePacks();
  const [crash, setCrash] = useState<MinecraftCrashInfo | null>(null);
  const [closeRequired, setCloseRequired] = useState<CloseRequired | null>(null);
  const [secure, setSecure] = useState<SecureEvent | null>(null);
  const [showLog, setShowLog] = useState(false);
  // A stop the player asks for ends the session as cancelled; once the game
  // ran, that is the game ending, not a launch called off.
  const ran = useRef(false);
  useGameEvents({
    onCrash: (c) => setCrash(c),
    onCloseRequired: (c) => setCloseRequired(c),
    onSecure: (e) => setSecure(e),
    onExit: (e) => {
      setSecure(null);
      pushToast("info", e.cancelled && !ran.current ? t.cancelled : t.exited);
      ran.current = false;
    },
  });
  useEffect(() => {
    const back = () => {
      if (document.visibilityState !== "visible") return;
      void qc.invalidateQueries({ queryKey: keys.status });
      void qc.invalidateQueries({ queryKey: keys.crash });
    };
    document.addEventListener("visibilitychange", back);
    window.addEventListener("focus", back);
    return () => {
      document.removeEventListener("visibilitychange", back);
      window.removeEventListener("focus", back);
    };
  }, [qc]);
  // The launch that asked for another game failed with the dialog's own
  // words; the dialog says them with its button, a toast of them under it
  // says nothing more.
  const toasts = useToasts();
  useEffect(() => {
    if (!closeRequired) return;
    for (const x of toasts) if (x.tone === "error" && x.text === closeRequired.message) dismissToast(x.id);
  }, [toasts, closeRequired]);
  const nameOf = (packId: string | undefined, version: string | undefined) =>
    (packId && packs.data?.find((p) => p.packId?.toLowerCase() === packId.toLowerCase())?.name) || packId || version || "";
  const st = status.data;
  if (st?.state === "running") ran.current = true;
  const active = isActive(st?.state);
  const now = useNow(st?.state === "running" || st?.state === "starting");
  const stop = () => game.cancel().catch((e: unknown) => pushToast("error", errorText(e)));

  const dialogs = (
    <>
      {crash && (
        <Dialog title={ru.library.crash.title} onClose={() => setCrash(null)} closeLabel={ru.app.close} testId="crash-dialog">
          <div className="shell-crash__window">
            <Button
              variant="ghost"
              icon={ExternalLink}
              onClick={() => openCrashWindow(...crashWindowArgs(crash)).catch((e: unknown) => pushToast("error", errorText(e)))}
              data-testid="crash-window"
            >
              {ru.shell.crashWindow}
            </Button>
          </div>
          <CrashView crash={crash} titled={false} />
        </Dialog>
      )}
      {closeRequired && (
        <Dialog
          title={t.closeRequiredTitle}
          onClose={() => setCloseRequired(null)}
          closeLabel={ru.app.close}
          testId="game-close-required"
          footer={
            <>
              <Button onClick={() => setCloseRequired(null)}>{ru.app.cancel}</Button>
              <Button
                variant="danger"
                icon={Square}
                onClick={() => {
                  setCloseRequired(null);
                  void stop();
                }}
              >
                {t.closeRequiredStop}
              </Button>
            </>
          }
        >
          <p>{closeRequired.message}</p>
        </Dialog>
      )}
    </>
  );

  if (!st || !st.jobId || (!active && st.state !== "error")) return dialogs;
  const name = nameOf(st.packId, st.version);
  const state = st.state;
  return (
    <>
      <div className={`library-game library-game--${state}`} data-testid="game-bar" data-state={state} role="status" aria-live="polite">
        <Gamepad2 size={22} aria-hidden="true" />
        <div className="library-game__body">
          <div className="library-game__title">
            <strong>{t.title(name)}</strong>
            {st.secureRuntime && <span className="library-badge">{t.secure}</span>}
          </div>
          <div className="library-game__phase" data-testid="game-phase">
            {state === "error" && st.lastError ? st.lastError : (t.phases[state] ?? state)}
            {state === "running" && <span data-testid="game-elapsed"> · {t.elapsed(ru.library.duration(elapsedSeconds(st, now)))}</span>}
            {secure?.message && state !== "running" && <span> · {String(secure.message)}</span>}
          </div>
          {(state === "launching" || state === "starting" || state === "stopping") && (
            <Progress value={typeof secure?.percent === "number" ? secure.percent / 100 : null} label={t.phases[state] ?? state} />
          )}
        </div>
        {state === "running" && st.jobId && <CanConnect jobId={st.jobId} />}
        {(state === "starting" || state === "running") && (
          <Button variant="ghost" icon={ScrollText} aria-expanded={showLog} onClick={() => setShowLog((v) => !v)} data-testid="game-log-toggle">
            {showLog ? t.logHide : t.logShow}
          </Button>
        )}
        {state === "running" ? (
          <Button variant="danger" icon={Square} onClick={() => void stop()} data-testid="game-stop">
            {t.stop}
          </Button>
        ) : state === "error" ? (
          crashInfo.data?.available ? (
            <Button onClick={() => setCrash(crashInfo.data ?? null)} data-testid="game-show-crash">
              {t.showCrash}
            </Button>
          ) : null
        ) : state !== "stopping" ? (
          <Button icon={X} onClick={() => void stop()} data-testid="game-cancel">
            {t.cancel}
          </Button>
        ) : null}
      </div>
      {showLog && (state === "starting" || state === "running") && (
        <div className="library-game__log">
          <GameLog live />
        </div>
      )}
      {dialogs}
    </>
  );
}
