import { useMemo, useState } from "react";
import { CheckCircle2, Download, Play, Search } from "lucide-react";
import { errorText } from "../../bridge/call";
import type { AreaProps } from "../../ui/area";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Switch } from "../../ui/Field";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { VirtualList } from "../../ui/VirtualList";
import { pushToast } from "../../ui/toasts";
import { playVersion, useVersionLists } from "./api";
import { orderVersions } from "./model";
import "./versions.css";

const t = ru.versionsPage;

export default function VersionsPage({ navigate }: AreaProps) {
  const [includeAll, setIncludeAll] = useState(false);
  const [query, setQuery] = useState("");
  const { inst, manifest } = useVersionLists(includeAll);
  const rows = useMemo(() => orderVersions(manifest.data ?? [], inst.data ?? [], query), [manifest.data, inst.data, query]);
  // The launch is followed in the library, where the game bar is.
  const play = (v: string) =>
    playVersion(v).then(
      () => navigate("library"),
      (e: unknown) => pushToast("error", errorText(e)),
    );
  return (
    <div className="versions" data-testid="versions-page">
      <header className="versions__head">
        <div>
          <h1>{t.title}</h1>
          <p className="versions__muted">{t.count(rows.length)}</p>
        </div>
        <div className="versions__tools">
          <label className="versions__search">
            <Search size={16} aria-hidden="true" />
            <input type="search" placeholder={t.search} aria-label={t.search} value={query} onChange={(e) => setQuery(e.currentTarget.value)} />
          </label>
          <Switch label={t.all} checked={includeAll} onChange={setIncludeAll} testId="versions-all" />
        </div>
      </header>
      <div className="versions__body">
        {manifest.isPending ? (
          <Spinner label={ru.app.loading} />
        ) : manifest.isError ? (
          <ErrorState title={t.loadFailed} message={errorText(manifest.error)} onRetry={() => void manifest.refetch()} retryLabel={ru.app.retry} />
        ) : rows.length === 0 ? (
          <EmptyState title={t.empty} />
        ) : (
          <VirtualList
            items={rows}
            rowHeight={56}
            label={t.title}
            testId="versions-list"
            getKey={(r) => r.id}
            // Rows without a layer each, as the library's lists.
            overscan={2}
            flow
            renderRow={(r) => (
              <div className="versions__row" data-testid="versions-row" data-version={r.id} data-installed={r.installed}>
                <strong>{r.id}</strong>
                {r.installed ? (
                  <span className="versions__installed">
                    <CheckCircle2 size={16} aria-hidden="true" /> {t.installed}
                  </span>
                ) : (
                  <span />
                )}
                <Button variant={r.installed ? "primary" : "secondary"} icon={r.installed ? Play : Download} onClick={() => void play(r.id)} aria-label={`${r.installed ? t.play : t.install}: ${r.id}`}>
                  {r.installed ? t.play : t.install}
                </Button>
              </div>
            )}
          />
        )}
      </div>
    </div>
  );
}
