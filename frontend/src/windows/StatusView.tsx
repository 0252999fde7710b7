import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { isOffered, method } from "../bridge/call";
import { onEvent, type EventName } from "../bridge/events";
import { hasBridge } from "../bridge/window";
import { ru } from "../i18n/ru";
import "../styles/base.css";
import "./windows.css";

const t = ru.windows;
const getSettings = method("launcherconfig", "Service", "GetSettings");

export type WindowKind = keyof typeof t.kinds;

interface Line {
  n: number;
  name: string;
  data: unknown;
}

// A child window's view until its own page lands: whether the bridge is
// there, what the back end reports, and the events the window gets.
function StatusView({ kind, events }: { kind: WindowKind; events: readonly EventName[] }) {
  const connected = hasBridge();
  const [state, setState] = useState<string>(connected ? t.loading : ru.app.noBridge);
  const [version, setVersion] = useState("");
  const [lines, setLines] = useState<Line[]>([]);

  useEffect(() => {
    let n = 0;
    const offs = events.map((name) => onEvent(name, (data) => setLines((l) => [...l.slice(-199), { n: n++, name, data }])));
    return () => offs.forEach((o) => o());
  }, [events]);

  useEffect(() => {
    if (!connected) return;
    if (!isOffered("launcherconfig", "Service", "GetSettings")) {
      setState(t.ready);
      return;
    }
    getSettings<{ launcherVersion?: string }>().then(
      (s) => {
        setState(t.ready);
        setVersion(s.launcherVersion ?? "");
      },
      (err: Error) => setState(t.failed(err.message)),
    );
  }, [connected]);

  return (
    <main className="status-view">
      <h1>{t.kinds[kind]}</h1>
      <dl>
        <dt>{t.window}</dt>
        <dd id="window">{kind}</dd>
        <dt>{t.bridge}</dt>
        <dd id="bridge">{connected ? t.connected : t.none}</dd>
        <dt>{t.state}</dt>
        <dd id="state">{state}</dd>
        <dt>{t.version}</dt>
        <dd id="version">{version}</dd>
      </dl>
      <h2>{t.events}</h2>
      <ol id="events">
        {lines.map((l) => (
          <li key={l.n}>{l.data === undefined ? l.name : `${l.name} ${JSON.stringify(l.data)}`}</li>
        ))}
      </ol>
    </main>
  );
}

export function mountStatusView(kind: WindowKind, events: readonly EventName[]) {
  createRoot(document.getElementById("root")!).render(<StatusView kind={kind} events={events} />);
}
