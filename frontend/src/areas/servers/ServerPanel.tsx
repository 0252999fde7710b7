// One hosted server: power and figures, the live console, files, backups,
// the world transfer, settings, access and the catalog listing.
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { ArrowLeft, Download, Play, Power, RotateCcw, Send, Square } from "lucide-react";
import { errorText } from "../../bridge/call";
import { useEvent } from "../../bridge/events";
import { windowOps } from "../../bridge/window";
import { formatBytes, formatPercent, formatRub } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { backupLink, commandOnce, consoleClose, consoleOpen, consoleSend, useBackups, useCreateBackup, useHostedServer, useMetrics, usePower, useRenew, useResources } from "./api";
import { FilesTab } from "./FilesTab";
import { LineChart } from "./LineChart";
import { appendLines, powerState, type PowerState } from "./model";
import { AccessTab, ListingTab, SettingsTab, WorldTab } from "./ServerTabs";
import type { ConsoleEvent, HostedServer } from "./types";

const t = ru.servers;
const tabs = ["overview", "console", "files", "backups", "world", "settings", "access", "listing"] as const;
type Tab = (typeof tabs)[number];
const dateTime = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" });

export function ServerPanel({ uuid, onBack }: { uuid: string; onBack: () => void }) {
  const card = useHostedServer(uuid);
  const resources = useResources(uuid);
  const [tab, setTab] = useState<Tab>("overview");
  const [liveState, setLiveState] = useState<string | null>(null);
  const state: PowerState = powerState(liveState ?? resources.data?.state ?? card.data?.status);

  if (card.isPending) return <Spinner label={t.loading} />;
  if (card.isError || !card.data)
    return (
      <div className="servers-page">
        <Button variant="ghost" icon={ArrowLeft} onClick={onBack}>{t.back}</Button>
        <ErrorState title={t.hostedFailed} message={card.isError ? errorText(card.error) : ""} onRetry={() => void card.refetch()} retryLabel={t.retry} />
      </div>
    );
  const s = card.data;
  return (
    <div className="servers-page servers-panelpage" data-testid="hosting-panel" data-uuid={uuid} data-state={state}>
      <div className="servers-page__top">
        <Button variant="ghost" icon={ArrowLeft} onClick={onBack} data-testid="hosting-back">{t.back}</Button>
      </div>
      <header className="servers-page__head">
        <span className={`servers-dot servers-dot--big servers-dot--${state}`} aria-hidden="true" />
        <div className="servers-page__titles">
          <h2 className="servers-page__name">{s.name}</h2>
          <div className="servers-faint">{s.domain || s.address} · {s.core} {s.version} · {s.plan_name}</div>
        </div>
        <PowerButtons uuid={uuid} state={state} onState={setLiveState} />
      </header>
      <div className="servers-subtabs" role="tablist" aria-label={t.serverSections}>
        {tabs.map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} className={`servers-subtab${tab === k ? " servers-subtab--on" : ""}`} onClick={() => setTab(k)} data-testid={`hosting-tab-${k}`}>
            {t.tabs[k]}
          </button>
        ))}
      </div>
      <div className="servers-tabbody">
        {tab === "overview" && <Overview server={s} state={state} />}
        {tab === "console" && <ConsoleTab uuid={uuid} onState={setLiveState} />}
        {tab === "files" && <FilesTab uuid={uuid} />}
        {tab === "backups" && <BackupsTab uuid={uuid} />}
        {tab === "world" && <WorldTab uuid={uuid} state={state} />}
        {tab === "settings" && <SettingsTab uuid={uuid} server={s} />}
        {tab === "access" && <AccessTab uuid={uuid} server={s} />}
        {tab === "listing" && <ListingTab uuid={uuid} server={s} />}
      </div>
    </div>
  );
}

function PowerButtons({ uuid, state, onState }: { uuid: string; state: PowerState; onState: (s: string | null) => void }) {
  const power = usePower(uuid);
  const act = (action: string) =>
    power.mutate(action, {
      onSuccess: () => onState(action === "stop" || action === "kill" ? "offline" : "running"),
      onError: (e) => pushToast("error", errorText(e)),
    });
  return (
    <div className="servers-power" data-testid="hosting-power">
      <span className={`servers-chip servers-chip--${state}`} data-testid="hosting-state">{t.power[state]}</span>
      {state === "offline" ? (
        <Button variant="primary" icon={Play} busy={power.isPending} onClick={() => act("start")} data-testid="hosting-start">{t.start}</Button>
      ) : (
        <>
          <Button icon={RotateCcw} busy={power.isPending} onClick={() => act("restart")} data-testid="hosting-restart">{t.restart}</Button>
          <Button variant="danger" icon={Square} busy={power.isPending} onClick={() => act("stop")} data-testid="hosting-stop">{t.stop}</Button>
          <Button variant="ghost" icon={Power} busy={power.isPending} onClick={() => act("kill")} data-testid="hosting-kill">{t.kill}</Button>
        </>
      )}
    </div>
  );
}

function Overview({ server: s, state }: { server: HostedServer; state: PowerState }) {
  const res = useResources(s.uuid);
  const metrics = useMetrics(s.uuid);
  const renew = useRenew();
  const [months, setMonths] = useState(1);
  const points = useMemo(() => metrics.data ?? [], [metrics.data]);
  const times = useMemo(() => points.map((p) => p.t), [points]);
  const cpu = useMemo(() => [{ label: t.cpu, color: "#5aa7ef", values: points.map((p) => p.cpu ?? 0) }], [points]);
  const mem = useMemo(() => [{ label: t.memory, color: "#3fb27f", values: points.map((p) => p.memory_mb ?? 0) }], [points]);
  const r = res.data ?? {};
  const memShare = r.memory_limit_bytes ? (r.memory_bytes ?? 0) / r.memory_limit_bytes : 0;
  return (
    <div className="servers-overview">
      <div className="servers-figures" data-testid="hosting-figures">
        <Figure label={t.cpu} value={state === "running" ? `${(r.cpu_absolute ?? 0).toFixed(1)} %` : "—"} />
        <Figure label={t.memory} value={state === "running" ? `${formatBytes(r.memory_bytes ?? 0)} / ${formatBytes(r.memory_limit_bytes ?? 0)}` : "—"} hint={state === "running" ? formatPercent(memShare) : undefined} />
        <Figure label={t.disk2} value={formatBytes(r.disk_bytes ?? 0)} />
        <Figure label={t.uptime} value={state === "running" && r.uptime ? t.hours(Math.floor(r.uptime / 3_600_000)) : "—"} />
      </div>
      <div className="servers-columns">
        <section className="servers-panel">
          <h3>{t.cpu}</h3>
          {points.length > 0 ? <LineChart times={times} series={cpu} height={160} label={t.cpu} testId="hosting-cpu-chart" /> : <Spinner label={t.loading} />}
        </section>
        <section className="servers-panel">
          <h3>{t.memoryMb}</h3>
          {points.length > 0 ? <LineChart times={times} series={mem} height={160} label={t.memory} /> : <Spinner label={t.loading} />}
        </section>
      </div>
      <section className="servers-panel servers-renew" data-testid="hosting-renew">
        <h3>{t.subscription}</h3>
        <p>{s.expires_at ? t.paidUntil(new Date(s.expires_at * 1000)) : ""}</p>
        <div className="servers-form__row">
          <select className="servers-select" value={months} onChange={(e) => setMonths(Number(e.target.value))} aria-label={t.period}>
            {[1, 3, 6, 12].map((m) => <option key={m} value={m}>{t.months(m)}</option>)}
          </select>
          <Button
            variant="primary"
            busy={renew.isPending}
            disabled={!s.subscription_id}
            onClick={() =>
              renew.mutate(
                { subscription: s.subscription_id!, months, promo: "" },
                { onSuccess: (r2) => pushToast("success", t.renewed(formatRub(r2.charged as string))), onError: (e) => pushToast("error", errorText(e)) },
              )
            }
            data-testid="hosting-renew-submit"
          >
            {t.renew}
          </Button>
        </div>
      </section>
    </div>
  );
}

function Figure({ label, value, hint }: { label: string; value: string; hint?: string }) {
  return (
    <div className="servers-figure">
      <span className="servers-label">{label}</span>
      <span className="servers-figure__value">{value}</span>
      {hint && <span className="servers-faint">{hint}</span>}
    </div>
  );
}

type Link = "connecting" | "connected" | "reconnecting" | "closed";

// The live console: open while shown, lines as the daemon sends them,
// the state of the link, and a command line with its history.
function ConsoleTab({ uuid, onState }: { uuid: string; onState: (s: string) => void }) {
  const [lines, setLines] = useState<string[]>([]);
  const [link, setLink] = useState<Link>("connecting");
  const [reason, setReason] = useState("");
  const [cmd, setCmd] = useState("");
  const [history, setHistory] = useState<string[]>([]);
  const [at, setAt] = useState(-1);
  const out = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const pending = useRef<string[]>([]);
  const frame = useRef(0);

  const flush = useCallback(() => {
    frame.current = 0;
    const more = pending.current;
    pending.current = [];
    setLines((l) => appendLines(l, more));
  }, []);

  useEvent<ConsoleEvent>("hosting:console", (e) => {
    if (e.uuid !== uuid) return;
    switch (e.type) {
      case "connected":
        setLink("connected");
        setReason("");
        break;
      case "disconnected":
        setLink("reconnecting");
        setReason(e.data);
        break;
      case "closed":
        setLink("closed");
        break;
      case "status":
        onState(e.data);
        break;
      case "line":
      case "install":
      case "error":
        // Lines come in bursts; one render per frame.
        pending.current.push(e.type === "error" ? `[!] ${e.data}` : e.data);
        if (!frame.current) frame.current = requestAnimationFrame(flush);
        break;
      default:
        break;
    }
  });

  useEffect(() => {
    let live = true;
    consoleOpen(uuid).catch((e: unknown) => {
      if (!live) return;
      setLink("closed");
      setReason(errorText(e));
    });
    return () => {
      live = false;
      if (frame.current) cancelAnimationFrame(frame.current);
      void consoleClose(uuid);
    };
  }, [uuid]);

  useEffect(() => {
    const el = out.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  const send = async (e?: FormEvent) => {
    e?.preventDefault();
    const c = cmd.trim();
    if (!c) return;
    try {
      // Without the live link the command still reaches the server through
      // the panel; its answer shows once the console is back.
      if (link === "connected") await consoleSend(uuid, c);
      else {
        await commandOnce(uuid, c);
        pushToast("info", t.commandQueued);
      }
      setHistory((h) => [c, ...h.filter((x) => x !== c)].slice(0, 50));
      setAt(-1);
      setCmd("");
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowUp" && history.length) {
      e.preventDefault();
      const n = Math.min(at + 1, history.length - 1);
      setAt(n);
      setCmd(history[n]!);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      const n = Math.max(at - 1, -1);
      setAt(n);
      setCmd(n < 0 ? "" : history[n]!);
    }
  };
  return (
    <div className="servers-console" data-testid="hosting-console" data-link={link}>
      <div className={`servers-console__state servers-console__state--${link}`} data-testid="hosting-console-state" role="status">
        {t.link[link]}
        {reason && <span className="servers-faint"> — {reason}</span>}
        {link === "closed" && (
          <Button variant="ghost" onClick={() => { setLink("connecting"); void consoleOpen(uuid).catch((e: unknown) => { setLink("closed"); setReason(errorText(e)); }); }} data-testid="hosting-console-reconnect">
            {t.reconnect}
          </Button>
        )}
      </div>
      <div
        className="servers-console__out"
        ref={out}
        tabIndex={0}
        aria-label={t.consoleOutput}
        aria-live="off"
        data-testid="hosting-console-out"
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {lines.map((l, i) => (
          <div key={i} className="servers-console__line">{l}</div>
        ))}
      </div>
      <form className="servers-console__cmd" onSubmit={(e) => void send(e)}>
        <span aria-hidden="true">&gt;</span>
        <input value={cmd} onChange={(e) => setCmd(e.target.value)} onKeyDown={onKey} placeholder={t.commandPlaceholder} aria-label={t.command} data-testid="hosting-console-input" autoComplete="off" spellCheck={false} />
        <Button type="submit" variant="primary" icon={Send} disabled={!cmd.trim()} data-testid="hosting-console-send">{t.send}</Button>
      </form>
    </div>
  );
}

function BackupsTab({ uuid }: { uuid: string }) {
  const backups = useBackups(uuid);
  const create = useCreateBackup(uuid);
  const [name, setName] = useState("");
  const list = [...(backups.data ?? [])].sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0));
  return (
    <div className="servers-backups" data-testid="hosting-backups">
      <form
        className="servers-form__row"
        onSubmit={(e) => {
          e.preventDefault();
          create.mutate(name, { onSuccess: () => { setName(""); pushToast("success", t.backupMade); }, onError: (err) => pushToast("error", errorText(err)) });
        }}
      >
        <input className="servers-input" value={name} onChange={(e) => setName(e.target.value)} placeholder={t.backupName} aria-label={t.backupName} data-testid="hosting-backup-name" />
        <Button type="submit" variant="primary" busy={create.isPending} data-testid="hosting-backup-create">{t.makeBackup}</Button>
      </form>
      {backups.isPending ? (
        <Spinner label={t.loading} />
      ) : backups.isError ? (
        <ErrorState title={t.backupsFailed} message={errorText(backups.error)} onRetry={() => void backups.refetch()} retryLabel={t.retry} />
      ) : list.length === 0 ? (
        <div className="servers-faint">{t.noBackups}</div>
      ) : (
        <ul className="servers-rows">
          {list.map((b) => (
            <li key={b.id} className="servers-row" data-testid="hosting-backup" data-name={b.name}>
              <strong>{b.name || b.id}</strong>
              <span className="servers-faint">{b.created_at ? dateTime.format(new Date(b.created_at * 1000)) : ""}</span>
              <span className="servers-faint">{formatBytes(b.size ?? 0)}</span>
              <Button
                variant="ghost"
                icon={Download}
                onClick={() => void backupLink(uuid, b.id).then((u) => (u ? windowOps.openExternal(u) : pushToast("error", t.noLink)), (e: unknown) => pushToast("error", errorText(e)))}
              >
                {t.download}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
