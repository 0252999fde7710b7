import { CheckCircle2, RefreshCw } from "lucide-react";
import { ru } from "../../i18n/ru";
import { formatBytes, formatPercent } from "../../i18n/format";
import { Button } from "../../ui/Button";
import { Progress } from "../../ui/Progress";
import { updateActions, useUpdateState } from "./api";
import { Actions, share } from "./UpdateActions";
import "./update.css";

const t = ru.update;

export default function UpdatePage() {
  const s = useUpdateState();
  const st = s.status;
  const busy = s.phase === "checking" || s.phase === "downloading" || s.phase === "installing";
  return (
    <div className="update-page" data-testid="update-page">
      <h1>{t.title}</h1>
      <dl className="update-page__facts">
        <dt>{t.current}</dt>
        <dd data-testid="update-current">{st?.currentVersion ?? "—"}</dd>
        <dt>{t.latest}</dt>
        <dd data-testid="update-latest">{st?.latestVersion ?? "—"}</dd>
      </dl>
      <div className="update-page__state" aria-live="polite" data-testid="update-state" data-phase={s.phase}>
        {s.phase === "checking" && t.checking}
        {s.phase === "none" && (
          <>
            <CheckCircle2 size={18} aria-hidden="true" /> {t.upToDate}
          </>
        )}
        {s.phase === "available" && t.available(st?.latestVersion ?? "")}
        {s.phase === "downloading" && (
          <div className="update-page__progress">
            <span>
              {t.downloading}
              {s.progress && s.progress.total > 0 &&
                ` ${formatBytes(s.progress.downloaded)} / ${formatBytes(s.progress.total)} (${formatPercent(s.progress.downloaded / s.progress.total)})`}
            </span>
            <Progress value={share(s)} label={t.downloading} />
          </div>
        )}
        {s.phase === "downloaded" && t.downloaded}
        {s.phase === "installing" && t.installing}
        {s.phase === "started" && t.started}
        {s.error !== null && (
          <div className="update-page__error" role="alert" data-testid="update-error">
            {t.failed}: {s.error}
          </div>
        )}
        {st?.requiresManualInstall && <div>{t.manual}</div>}
      </div>
      <div className="update-page__actions">
        <Button icon={RefreshCw} onClick={() => void updateActions.check()} busy={s.phase === "checking"} disabled={busy} data-testid="update-check">
          {t.check}
        </Button>
        <Actions s={s} />
      </div>
    </div>
  );
}
