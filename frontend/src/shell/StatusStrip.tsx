import { ArrowUpCircle, Download, Loader2, Wifi, WifiOff } from "lucide-react";
import { connectivityOf, useCheckNow, type Connectivity } from "../areas/connectivity/api";
import type { ConnectivityStatus } from "../areas/connectivity/types";
import type { DownloaderStats } from "../areas/downloads/types";
import { isRunning, overallShare } from "../areas/downloads/model";
import type { UpdateState } from "../areas/update/api";
import { ru } from "../i18n/ru";
import { formatPercent } from "../i18n/format";
import { Progress } from "../ui/Progress";

const t = ru.status;
const connectivityText: Record<Connectivity, string> = {
  online: t.online,
  serviceDown: t.serviceDown,
  offline: t.offline,
  checking: t.checking,
};

export function StatusStrip({
  connectivity,
  downloads,
  update,
  downloadsOpen,
  onToggleDownloads,
  onOpenUpdate,
}: {
  connectivity: ConnectivityStatus | undefined;
  downloads: DownloaderStats;
  update: UpdateState;
  downloadsOpen: boolean;
  onToggleDownloads: () => void;
  onOpenUpdate: () => void;
}) {
  const state = connectivityOf(connectivity);
  const check = useCheckNow();
  const running = isRunning(downloads);
  const share = overallShare(downloads);
  const ConnIcon = state === "online" ? Wifi : state === "checking" ? Loader2 : WifiOff;
  const updateText =
    update.phase === "available"
      ? t.updateAvailable(update.status?.latestVersion ?? "")
      : update.phase === "downloaded"
        ? t.updateReady
        : update.phase === "downloading"
          ? t.updateDownloading(update.progress && update.progress.percent >= 0 ? formatPercent(update.progress.percent / 100) : "…")
          : null;
  return (
    <footer className="status" aria-label={t.label}>
      <button
        type="button"
        className={`status__item status__conn status__conn--${state}`}
        onClick={() => check.mutate()}
        title={connectivity?.lastError || t.checkNow}
        aria-label={`${connectivityText[state]}. ${t.checkNow}`}
        data-testid="status-connectivity"
        data-state={state}
      >
        <ConnIcon size={14} aria-hidden="true" className={state === "checking" ? "kx-spin" : undefined} />
        <span>{connectivityText[state]}</span>
      </button>
      <div className="status__spacer" />
      {updateText && (
        <button type="button" className="status__item status__update" onClick={onOpenUpdate} data-testid="status-update" data-phase={update.phase}>
          <ArrowUpCircle size={14} aria-hidden="true" />
          <span>{updateText}</span>
        </button>
      )}
      <button
        type="button"
        className="status__item status__downloads"
        onClick={onToggleDownloads}
        aria-expanded={downloadsOpen}
        aria-label={downloadsOpen ? ru.downloads.hide : ru.downloads.open}
        data-testid="status-downloads"
        data-running={running}
      >
        <Download size={14} aria-hidden="true" />
        {running ? (
          <>
            <span>{t.downloadsActive(downloads.ActiveDownloads + downloads.Queued, share === null ? "…" : formatPercent(share))}</span>
            <span className="status__bar">
              <Progress value={share} label={t.downloads} />
            </span>
          </>
        ) : (
          <span>{t.downloads}</span>
        )}
      </button>
    </footer>
  );
}
