import { useEffect, useMemo, useState } from "react";
import { ArrowLeft, Check, Download, ExternalLink, Power, Trash2, TriangleAlert } from "lucide-react";
import { errorText } from "../../bridge/call";
import { windowOps } from "../../bridge/window";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Markup } from "../../ui/Markup";
import { Progress } from "../../ui/Progress";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { ErrorNote } from "../../ui/ErrorNote";
import { installedPathOf, useContentActions, useDependencies, useDetails, useInstall, useVersions } from "./api";
import { descriptionHtml } from "./describe";
import { buildPlan, cardState, defaultVersion } from "./model";
import { Downloads, Icon } from "./ModsPage";
import type { ContentCard, ContentVersion, DependencyItem, InstallOutcome, Provider } from "./types";

const t = ru.mods;
const dateFmt = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric" });
type Tab = "description" | "gallery" | "versions" | "dependencies";

function formatDate(iso?: string): string {
  if (!iso) return "";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : dateFmt.format(d);
}

export function ProjectView({ provider, card, packId, packName, onBack }: { provider: Provider; card: ContentCard; packId: string; packName: string; onBack: () => void }) {
  const details = useDetails(provider, packId, card.projectId);
  const versions = useVersions(provider, packId, card.projectId);
  const [tab, setTab] = useState<Tab>("description");
  const [versionId, setVersionId] = useState("");
  const [planOpen, setPlanOpen] = useState(false);
  const list = useMemo(() => versions.data ?? details.data?.versions ?? [], [versions.data, details.data]);
  useEffect(() => {
    if (!versionId && list.length) setVersionId(defaultVersion(list)?.id ?? "");
  }, [list, versionId]);

  const d = details.data;
  const html = useMemo(() => (d ? descriptionHtml(d) : ""), [d]);
  // The search's author stands in when the project's team is not known.
  const shown = { ...card, ...d, author: d?.author || card.author };
  const state = packId ? cardState(d ?? card) : "";

  return (
    <div className="mods-project" data-testid="mods-project" data-project={card.projectId}>
      <div className="mods-project__bar">
        <Button variant="ghost" icon={ArrowLeft} onClick={onBack} data-testid="mods-back">
          {t.back}
        </Button>
      </div>
      <div className="mods-project__head">
        <Icon url={shown.iconUrl} size={80} />
        <div className="mods-project__titles">
          <h2 className="mods-project__title" data-testid="mods-project-title">{shown.title}</h2>
          {shown.author && <div className="mods-card__author">{t.by(shown.author)}</div>}
          {shown.summary && <p className="mods-project__summary">{shown.summary}</p>}
          <div className="mods-card__meta">
            <Downloads n={shown.downloads} />
            {(d?.categories ?? []).map((c) => (
              <span key={c} className="mods-chip">{c}</span>
            ))}
          </div>
        </div>
        {shown.projectUrl && (
          <Button variant="ghost" icon={ExternalLink} onClick={() => windowOps.openExternal(shown.projectUrl!)}>
            {t.openSite}
          </Button>
        )}
      </div>
      {details.isError ? (
        <ErrorState title={t.detailsError} message={errorText(details.error)} onRetry={() => void details.refetch()} retryLabel={ru.app.retry} />
      ) : (
        <div className="mods-project__grid">
          <div className="mods-project__main">
            <div className="mods-tabs" role="tablist">
              {(["description", "gallery", "versions", "dependencies"] as const).map((k) => (
                <button key={k} type="button" role="tab" aria-selected={tab === k} className={`mods-kind${tab === k ? " mods-kind--on" : ""}`} data-testid={`mods-tab-${k}`} onClick={() => setTab(k)}>
                  {t.tabs[k]}
                </button>
              ))}
            </div>
            <div className="mods-project__tab" role="tabpanel">
              {!d && details.isPending ? (
                <Spinner label={ru.app.loading} />
              ) : tab === "description" ? (
                html ? (
                  <Markup className="mods-description" testId="mods-description" html={html} />
                ) : (
                  <p className="mods-muted">{t.noDescription}</p>
                )
              ) : tab === "gallery" ? (
                <Gallery urls={d?.gallery ?? []} />
              ) : tab === "versions" ? (
                <Versions versions={list} loading={versions.isPending} selected={versionId} onSelect={setVersionId} packChosen={!!packId} more={versions.hasMore ? { loading: versions.loadingMore, load: versions.loadMore } : null} />
              ) : (
                <DepsTab provider={provider} packId={packId} projectId={card.projectId} versionId={versionId} />
              )}
            </div>
          </div>
          <aside className="mods-install" data-testid="mods-install-box" data-ready={!!d}>
            <InstallBox
              ready={!!d}
              provider={provider}
              card={d ?? card}
              state={state}
              packId={packId}
              packName={packName}
              versions={list}
              versionId={versionId}
              setVersionId={setVersionId}
              onPlan={() => setPlanOpen(true)}
            />
          </aside>
        </div>
      )}
      {planOpen && (
        <PlanDialog
          provider={provider}
          card={d ?? card}
          packId={packId}
          packName={packName}
          versionId={versionId}
          versionFits={list.find((v) => v.id === versionId)?.compatible !== false}
          onClose={() => setPlanOpen(false)}
        />
      )}
    </div>
  );
}

function Gallery({ urls }: { urls: string[] }) {
  if (!urls.length) return <p className="mods-muted">{t.noGallery}</p>;
  return (
    <div className="mods-gallery" data-testid="mods-gallery">
      {urls.map((u) => (
        <img key={u} src={u} alt="" loading="lazy" className="mods-gallery__img" />
      ))}
    </div>
  );
}

function Versions({
  versions,
  loading,
  selected,
  onSelect,
  packChosen,
  more,
}: {
  versions: ContentVersion[];
  loading: boolean;
  selected: string;
  onSelect: (id: string) => void;
  packChosen: boolean;
  more: { loading: boolean; load: () => void } | null;
}) {
  if (loading && !versions.length) return <Spinner label={ru.app.loading} />;
  if (!versions.length) return <p className="mods-muted">{t.noVersions}</p>;
  return (
    <>
      <ul className="mods-versions" data-testid="mods-versions">
        {versions.map((v) => (
          <li key={v.id}>
            <button type="button" className={`mods-version${v.id === selected ? " mods-version--on" : ""}`} aria-pressed={v.id === selected} data-testid="mods-version" data-version={v.id} data-compatible={!!v.compatible} onClick={() => onSelect(v.id)}>
              <span className="mods-version__name">
                {v.name || v.version || v.fileName}
                {v.releaseType && v.releaseType !== "release" && <span className="mods-chip">{v.releaseType}</span>}
              </span>
              <span className="mods-version__meta">
                {(v.minecraftVersions ?? []).slice(0, 6).join(", ")}
                {v.loaders?.length ? ` · ${v.loaders.join(", ")}` : ""}
                {v.publishedAt ? ` · ${t.published(formatDate(v.publishedAt))}` : ""}
              </span>
              {packChosen && <span className={`mods-badge mods-badge--${v.compatible ? "compatible" : "incompatible"}`}>{v.compatible ? t.compatible : t.incompatible}</span>}
            </button>
          </li>
        ))}
      </ul>
      {more && (
        <Button onClick={more.load} busy={more.loading} data-testid="mods-versions-more">
          {t.moreVersions}
        </Button>
      )}
    </>
  );
}

function DepRow({ d, note }: { d: DependencyItem; note?: string }) {
  return (
    <li className="mods-dep" data-testid="mods-dep" data-project={d.projectId} data-relation={d.relation}>
      <Icon url={d.iconUrl} size={36} />
      <span className="mods-dep__body">
        <span className="mods-dep__title">{d.title || d.projectId}</span>
        <span className="mods-muted">
          {t.relations[d.relation as keyof typeof t.relations] ?? d.relation}
          {note ? ` · ${note}` : ""}
        </span>
      </span>
    </li>
  );
}

function DepsTab({ provider, packId, projectId, versionId }: { provider: Provider; packId: string; projectId: string; versionId: string }) {
  const deps = useDependencies(provider, packId, projectId, versionId, true);
  if (deps.isPending) return <Spinner label={t.planLoading} />;
  if (deps.isError) return <ErrorState title={t.detailsError} message={errorText(deps.error)} />;
  if (!deps.data.length) return <p className="mods-muted">{t.noDeps}</p>;
  return (
    <ul className="mods-deps">
      {deps.data.map((d) => (
        <DepRow key={d.projectId} d={d} note={d.installed ? t.planAlready : undefined} />
      ))}
    </ul>
  );
}

function InstallBox(props: {
  provider: Provider;
  card: ContentCard;
  state: string;
  packId: string;
  packName: string;
  versions: ContentVersion[];
  versionId: string;
  setVersionId: (id: string) => void;
  onPlan: () => void;
  // The service's own record of the project in the pack has come: until then
  // the card is the search's, and an action's answer could be overtaken by
  // a record read before it.
  ready: boolean;
}) {
  const { card, state, packId, packName, versions, versionId, setVersionId, onPlan, ready } = props;
  const actions = useContentActions();
  // A toggle's answer holds until the service's own record of the card
  // changes: a refetch that still carries the recorded path (without
  // ".disabled") must not show a disabled mod as enabled.
  const cardKey = `${card.installedPath ?? ""}|${state}`;
  const [local, setLocal] = useState<{ path: string; from: string } | null>(null);
  const mine = local && local.from === cardKey ? local : null;
  const path = mine ? mine.path : (card.installedPath ?? "");
  const setPath = (p: string) => setLocal({ path: p, from: cardKey });
  const installed = state === "installed" || state === "disabled";
  const disabled = mine ? mine.path.endsWith(".disabled") : state === "disabled" || path.endsWith(".disabled");

  const toggle = async () => {
    try {
      const p = await installedPathOf(packId, card.provider, card.projectId, card.title, path);
      const next = await actions.setEnabled.mutateAsync({ packId, path: p, enabled: disabled });
      setPath(next || p);
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };
  const remove = async () => {
    try {
      const p = await installedPathOf(packId, card.provider, card.projectId, card.title, path);
      await actions.remove.mutateAsync({ packId, path: p });
      setPath("");
      pushToast("success", t.removed);
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };

  if (!packId) return <p className="mods-muted" data-testid="mods-install-nopack">{t.choosePack}</p>;
  if (installed) {
    return (
      <div className="mods-installed" data-testid="mods-installed" data-disabled={disabled}>
        <div className="mods-installed__title">
          {disabled ? <Power size={18} aria-hidden="true" /> : <Check size={18} aria-hidden="true" />}
          {disabled ? t.states.disabled : t.installed}
        </div>
        <div className="mods-muted">{packName}</div>
        {path && <code className="mods-path" data-testid="mods-installed-path">{path}</code>}
        <div className="mods-actions">
          <Button icon={Power} onClick={() => void toggle()} busy={actions.setEnabled.isPending} disabled={!ready} data-testid="mods-toggle">
            {disabled ? t.enable : t.disable}
          </Button>
          <Button variant="danger" icon={Trash2} onClick={() => void remove()} busy={actions.remove.isPending} disabled={!ready} data-testid="mods-delete">
            {t.remove}
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div className="mods-installform">
      <label className="mods-filter">
        <span className="mods-label">{t.version}</span>
        <select className="mods-select" value={versionId} data-testid="mods-install-version" onChange={(e) => setVersionId(e.target.value)}>
          {versions.map((v) => (
            <option key={v.id} value={v.id}>
              {(v.name || v.version || v.id) + (v.compatible ? "" : ` — ${t.incompatible.toLowerCase()}`)}
            </option>
          ))}
        </select>
      </label>
      {state === "incompatible" && (
        <p className="mods-warn">
          <TriangleAlert size={14} aria-hidden="true" /> {t.incompatible}
        </p>
      )}
      <Button variant="primary" icon={Download} onClick={onPlan} data-testid="mods-install" disabled={!versions.length && !card.versionId}>
        {t.installInto(packName)}
      </Button>
    </div>
  );
}

function PlanDialog(props: { provider: Provider; card: ContentCard; packId: string; packName: string; versionId: string; versionFits: boolean; onClose: () => void }) {
  const { provider, card, packId, packName, versionId, versionFits, onClose } = props;
  const deps = useDependencies(provider, packId, card.projectId, versionId, true);
  const install = useInstall(provider);
  const [withOptional, setWithOptional] = useState(false);
  const [outcome, setOutcome] = useState<InstallOutcome | null>(null);
  const plan = useMemo(() => buildPlan(deps.data ?? [], { title: card.title, fits: versionFits, pathTaken: card.installState === "conflict" }), [deps.data, card.title, card.installState, versionFits]);
  const phase = install.isPending ? "installing" : outcome ? "done" : install.isError ? "failed" : deps.isPending ? "loading" : "plan";

  const run = () =>
    install.mutate(
      { packId, projectId: card.projectId, versionId, depsMode: withOptional ? "all" : "required" },
      { onSuccess: (o) => setOutcome(o) },
    );

  const footer =
    phase === "done" ? (
      <Button variant="primary" onClick={onClose} data-testid="mods-plan-close">
        {ru.app.close}
      </Button>
    ) : (
      <>
        <Button onClick={onClose} disabled={phase === "installing"}>
          {ru.app.cancel}
        </Button>
        <Button variant="primary" icon={Download} onClick={run} busy={phase === "installing"} disabled={phase === "loading" || !plan.canInstall} data-testid="mods-plan-install">
          {t.install}
        </Button>
      </>
    );

  return (
    <Dialog title={t.planTitle} closeLabel={ru.app.close} onClose={() => { if (!install.isPending) onClose(); }} footer={footer} testId="mods-plan">
      <div className="mods-plan" data-phase={phase}>
        <h3 className="mods-plan__h">{t.planMain}</h3>
        <ul className="mods-deps">
          <li className="mods-dep" data-testid="mods-plan-main">
            <Icon url={card.iconUrl} size={36} />
            <span className="mods-dep__body">
              <span className="mods-dep__title">{card.title}</span>
              <span className="mods-muted">{packName}</span>
            </span>
          </li>
        </ul>
        {deps.isPending ? (
          <Spinner label={t.planLoading} />
        ) : deps.isError ? (
          <p className="mods-error" role="alert">{errorText(deps.error)}</p>
        ) : (
          <>
            <h3 className="mods-plan__h">{t.planRequired}</h3>
            {plan.required.length ? (
              <ul className="mods-deps" data-testid="mods-plan-required">
                {plan.required.map((d) => <DepRow key={d.projectId} d={d} note={d.installed ? t.planAlready : undefined} />)}
              </ul>
            ) : (
              <p className="mods-muted">{t.planNothing}</p>
            )}
            {plan.optional.length > 0 && (
              <>
                <h3 className="mods-plan__h">{t.planOptional}</h3>
                <ul className="mods-deps" data-testid="mods-plan-optional">
                  {plan.optional.map((d) => <DepRow key={d.projectId} d={d} note={d.installed ? t.planAlready : undefined} />)}
                </ul>
                <label className="mods-check">
                  <input type="checkbox" checked={withOptional} onChange={(e) => setWithOptional(e.target.checked)} data-testid="mods-plan-optional-toggle" />
                  {t.planWithOptional}
                </label>
              </>
            )}
            {plan.conflicts.length > 0 && (
              <div className="mods-conflicts" data-testid="mods-plan-conflicts" role="alert">
                <h3 className="mods-plan__h">{t.planConflicts}</h3>
                {plan.conflicts.map((d) => (
                  <p key={d.projectId} className="mods-warn" data-testid="mods-plan-conflict">
                    <TriangleAlert size={14} aria-hidden="true" /> {d.relation === "path" ? `«${d.title ?? ""}»: ${t.states.conflict.toLowerCase()}` : t.planConflict(d.title || d.projectId)}
                  </p>
                ))}
                <p className="mods-muted">{t.planConflictHelp}</p>
              </div>
            )}
          </>
        )}
        {phase === "installing" && (
          <div className="mods-plan__progress" data-testid="mods-plan-progress">
            <Progress value={null} label={t.installing} />
            <span className="mods-muted">{t.installing}</span>
          </div>
        )}
        {/* The service's own check (a declared incompatibility with a mod
            the pack holds, a file it cannot place) refuses here, in its words. */}
        {install.isError && (
          <div className="mods-conflicts" role="alert" data-testid="mods-plan-error">
            <h3 className="mods-plan__h">{t.installFailed}</h3>
            <p className="mods-warn">
              <TriangleAlert size={14} aria-hidden="true" /> <ErrorNote message={errorText(install.error)} />
            </p>
            <p className="mods-muted">{t.installFailedHelp}</p>
          </div>
        )}
        {outcome && (
          <div className="mods-plan__done" data-testid="mods-plan-done">
            <p className="mods-ok">
              <Check size={16} aria-hidden="true" /> {t.installDone}
            </p>
            {outcome.notice && <p className="mods-muted">{outcome.notice}</p>}
            {(outcome.warnings ?? []).map((w) => <p key={w} className="mods-warn">{w}</p>)}
            {(outcome.skipped ?? []).map((s) => <p key={s.projectId} className="mods-warn">{t.skipped(s.title || s.projectId, s.reason)}</p>)}
          </div>
        )}
      </div>
    </Dialog>
  );
}
