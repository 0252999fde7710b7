import { Suspense, useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent } from "react";
import { useSessionChanges } from "../areas/account/session";
import { AccountMenu } from "../areas/account/AccountMenu";
import { CallBar } from "../areas/calls/CallBar";
import { CallWatcher } from "../areas/calls/CallWatcher";
import { CallCardWatcher } from "./CallCardWatcher";
import { FriendsWatcher } from "./FriendsWatcher";
import { GameBar } from "./GameBar";
import { MessengerWatcher, useUnreadTitle } from "./MessengerWatcher";
import { useConnectivity } from "../areas/connectivity/api";
import { useDownloadTotals } from "../areas/downloads/api";
import DownloadsPanel from "../areas/downloads/DownloadsPanel";
import { isRunning } from "../areas/downloads/model";
import { useUpdateEvents, useUpdateState } from "../areas/update/api";
import { UpdateBanner } from "../areas/update/UpdateBanner";
import { ru } from "../i18n/ru";
import { ErrorBoundary } from "../ui/ErrorBoundary";
import { Spinner } from "../ui/States";
import { pushToast } from "../ui/toasts";
import { defaultArea, findArea, type AreaIntent } from "./areas";
import { useShellDuties } from "./duties";
import { memoryKeys, recall, remember } from "./memory";
import { Nav } from "./Nav";
import { StatusStrip } from "./StatusStrip";
import { TitleBar } from "./TitleBar";
import { Toasts } from "./Toasts";
import "./shell.css";

const MIN_PANEL = 140;
const DEFAULT_PANEL = 300;

type Theme = "dark" | "light";

function clampPanel(h: number): number {
  const max = Math.max(MIN_PANEL, window.innerHeight - 260);
  return Math.round(Math.min(max, Math.max(MIN_PANEL, h)));
}

export function Shell() {
  const [area, setArea] = useState<string>(defaultArea);
  const [intent, setIntent] = useState<AreaIntent | null>(null);
  const [lastLink, setLastLink] = useState<string | null>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const [panelHeight, setPanelHeight] = useState(DEFAULT_PANEL);
  const [theme, setTheme] = useState<Theme>("dark");
  const [unread, setUnread] = useState(0);
  useUnreadTitle(unread);
  const navigated = useRef(false);

  const navigate = useCallback((id: string, next?: AreaIntent) => {
    if (!findArea(id)) return;
    navigated.current = true;
    setArea(id);
    setIntent(next ?? null);
    if (findArea(id)?.nav) remember(memoryKeys.area, id);
  }, []);
  useShellDuties(navigate, setLastLink);
  // No session: the sign-in page, unless something already asked for an area.
  useSessionChanges({
    signedOut: (atStart) => {
      if (atStart && navigated.current) return;
      navigated.current = true;
      setArea("signin");
    },
    signedIn: (stillSignedIn) =>
      void recall(memoryKeys.area).then((a) => {
        if (!stillSignedIn()) return;
        setArea((cur) => (cur === "signin" ? (a && findArea(a)?.nav ? a : defaultArea) : cur));
      }),
  });

  // What the last start left, unless something asked for an area already.
  useEffect(() => {
    void Promise.all([
      recall(memoryKeys.area),
      recall(memoryKeys.downloadsHeight),
      recall(memoryKeys.downloadsOpen),
      recall(memoryKeys.theme),
    ]).then(([a, h, open, th]) => {
      if (a && findArea(a)?.nav && !navigated.current) setArea(a);
      if (h && Number.isFinite(Number(h))) setPanelHeight(clampPanel(Number(h)));
      if (open === "1") setPanelOpen(true);
      if (th === "light" || th === "dark") setTheme(th);
    });
  }, []);

  useEffect(() => {
    document.documentElement.dataset.theme = theme;
  }, [theme]);

  const connectivity = useConnectivity();
  const totals = useDownloadTotals();
  useUpdateEvents();
  const update = useUpdateState();

  // Finished work is worth a word once the queue runs dry.
  const wasRunning = useRef(false);
  useEffect(() => {
    const running = isRunning(totals);
    if (wasRunning.current && !running && totals.Completed > 0) pushToast("success", ru.downloads.allDone(totals.Completed));
    wasRunning.current = running;
  }, [totals]);

  // The first meaningful paint: the shell with its first data, one frame on.
  const marked = useRef(false);
  useEffect(() => {
    if (marked.current || connectivity.isPending) return;
    marked.current = true;
    requestAnimationFrame(() => performance.mark("kx:first-paint"));
  }, [connectivity.isPending]);

  const togglePanel = () =>
    setPanelOpen((o) => {
      remember(memoryKeys.downloadsOpen, o ? "0" : "1");
      return !o;
    });
  const resizeTo = (h: number) => setPanelHeight(clampPanel(h));
  const startResize = (e: PointerEvent<HTMLDivElement>) => {
    const startY = e.clientY;
    const startH = panelHeight;
    const el = e.currentTarget;
    el.setPointerCapture(e.pointerId);
    let last = startH;
    const move = (ev: globalThis.PointerEvent) => {
      last = clampPanel(startH + (startY - ev.clientY));
      setPanelHeight(last);
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      remember(memoryKeys.downloadsHeight, String(last));
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };
  const keyResize = (e: ReactKeyboardEvent) => {
    const step = e.shiftKey ? 60 : 20;
    let h: number | null = null;
    if (e.key === "ArrowUp") h = panelHeight + step;
    if (e.key === "ArrowDown") h = panelHeight - step;
    if (h === null) return;
    e.preventDefault();
    resizeTo(h);
    remember(memoryKeys.downloadsHeight, String(clampPanel(h)));
  };

  const current = findArea(area) ?? findArea(defaultArea)!;
  const Page = current.Page;
  return (
    <div className="shell" data-testid="shell" data-area={current.id} data-last-deeplink={lastLink ?? undefined}>
      <TitleBar
        theme={theme}
        onToggleTheme={() => {
          const next = theme === "dark" ? "light" : "dark";
          setTheme(next);
          remember(memoryKeys.theme, next);
        }}
        account={<AccountMenu onOpen={navigate} />}
      />
      <div className="shell__body">
        <Nav current={current.id} onSelect={(id) => navigate(id)} badges={{ messenger: unread }} />
        <main className="shell__main" id="main">
          <UpdateBanner onOpen={() => navigate("update")} />
          <GameBar />
          <CallBar />
          <div className="shell__page" data-testid={`area-${current.id}`}>
            <ErrorBoundary key={current.id}>
              <Suspense fallback={<Spinner label={ru.app.loading} />}>
                <Page intent={intent} onIntentHandled={() => setIntent(null)} navigate={navigate} />
              </Suspense>
            </ErrorBoundary>
          </div>
        </main>
      </div>
      {/* The panel's row stays in the grid while the panel is closed. */}
      <div className="shell__panel-slot">
      {panelOpen && (
        <div className="shell__panel" style={{ height: panelHeight }}>
          <div
            className="shell__splitter"
            role="separator"
            aria-orientation="horizontal"
            aria-label={ru.downloads.resize}
            aria-valuenow={panelHeight}
            tabIndex={0}
            onPointerDown={startResize}
            onKeyDown={keyResize}
            data-testid="downloads-splitter"
          />
          <DownloadsPanel onClose={togglePanel} />
        </div>
      )}
      </div>
      <StatusStrip
        connectivity={connectivity.data}
        downloads={totals}
        update={update}
        downloadsOpen={panelOpen}
        onToggleDownloads={togglePanel}
        onOpenUpdate={() => navigate("update")}
      />
      <Toasts />
      <CallWatcher />
      <CallCardWatcher />
      <FriendsWatcher />
      <MessengerWatcher onUnread={setUnread} />
    </div>
  );
}
