import { useMemo, useState } from "react";
import { Archive, Copy, FileText, FolderOpen, TriangleAlert } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { pushToast } from "../../ui/toasts";
import { game } from "./api";
import { LogBar } from "./LogBar";
import type { MinecraftCrashInfo } from "./types";
import "./library.css";

const t = ru.library.crash;

// The failed launch in plain words: the diagnosed cause, the log's tail
// (searchable, copyable), the full report on demand, the logs folder and
// the diagnostic archive. The crash window shows the same view.
// actions: the session's archive, logs folder and report, which only the
// main window reaches.
export function CrashView({
  crash,
  onClose,
  titled = true,
  actions = true,
}: {
  crash: MinecraftCrashInfo;
  onClose?: () => void;
  titled?: boolean;
  actions?: boolean;
}) {
  const [archive, setArchive] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [details, setDetails] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const log = details ?? crash.logContent ?? "";
  const lines = useMemo(() => log.split("\n"), [log]);
  const q = query.trim().toLowerCase();
  const shown = q ? lines.filter((l) => l.toLowerCase().includes(q)) : lines;

  const fail = (e: unknown) => pushToast("error", errorText(e));
  const makeArchive = async () => {
    setBusy(true);
    try {
      setArchive(await game.archive());
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };
  const loadDetails = async () => {
    try {
      setDetails(await game.crashDetails());
    } catch (e) {
      fail(e);
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(shown.join("\n"));
      pushToast("success", t.copied);
    } catch (e) {
      fail(e);
    }
  };

  if (!crash.available) return <p className="library-muted">{t.none}</p>;
  return (
    <section className="library-crash" data-testid="crash-view" aria-label={t.title}>
      <header className="library-crash__head">
        <TriangleAlert size={28} aria-hidden="true" />
        <div>
          {titled && <h2>{t.title}</h2>}
          <p className="library-crash__cause" data-testid="crash-cause">
            {crash.error}
          </p>
          {crash.exitCode ? <p className="library-muted">{t.exitCode(crash.exitCode)}</p> : null}
        </div>
      </header>
      <div className="library-crash__actions">
        {actions && (
          <>
            <Button variant="primary" icon={Archive} busy={busy} onClick={() => void makeArchive()} data-testid="crash-archive">
              {t.archive}
            </Button>
            <Button icon={FolderOpen} onClick={() => game.openLogs().catch(fail)} data-testid="crash-logs">
              {t.logs}
            </Button>
          </>
        )}
        {actions && crash.detailAvailable && !details && (
          <Button icon={FileText} onClick={() => void loadDetails()} data-testid="crash-details">
            {t.details}
          </Button>
        )}
        <Button icon={Copy} variant="ghost" onClick={() => void copy()}>
          {t.copy}
        </Button>
        {onClose && (
          <Button variant="ghost" onClick={onClose} data-testid="crash-close">
            {t.close}
          </Button>
        )}
      </div>
      {archive && (
        <p className="library-crash__archive" data-testid="crash-archive-path">
          {t.archiveDone(archive)}
        </p>
      )}
      <LogBar title={t.log} query={query} onQuery={setQuery} matches={shown.length} />
      <pre className="library-crash__log" data-testid="crash-log" tabIndex={0}>
        {shown.join("\n")}
      </pre>
    </section>
  );
}
