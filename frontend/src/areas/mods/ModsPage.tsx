import { useCallback, useEffect, useMemo, useState } from "react";
import { Box, Clock, Download, Search } from "lucide-react";
import type { AreaProps } from "../../ui/area";
import { PagedList, type PagedListTexts } from "../../ui/PagedList";
import { ru } from "../../i18n/ru";
import { useCfCategories, useConnectivity, useGameVersions, usePacks, useSearch, useSetProxy } from "./api";
import { cardState, gameVersionChoices, modrinthCategories, updatedAgo, type Facets } from "./model";
import { ProjectView } from "./ProjectView";
import type { ContentCard, ContentKind, ListQuery, Provider } from "./types";
import "./mods.css";

const t = ru.mods;
const kinds: ContentKind[] = ["mod", "resourcepack", "shaderpack", "datapack", "modpack"];
const sorts = ["relevance", "downloads", "follows", "newest", "updated"] as const;
const loaders = ["fabric", "forge", "neoforge", "quilt"];
const ROW_H = 96;

export default function ModsPage({ intent, onIntentHandled }: AreaProps) {
  const [provider, setProvider] = useState<Provider>("modrinth");
  const [facets, setFacets] = useState<Facets>({ kind: "mod", sort: "relevance", loader: "", gameVersion: "", category: "", environment: "" });
  const [text, setText] = useState("");
  const [query, setQuery] = useState("");
  const [packId, setPackId] = useState("");
  const [open, setOpen] = useState<ContentCard | null>(null);
  const packs = usePacks();

  useEffect(() => {
    const id = window.setTimeout(() => setQuery(text.trim()), 300);
    return () => window.clearTimeout(id);
  }, [text]);
  useEffect(() => {
    if (!intent) return;
    if (intent.kind === "pack" && typeof intent.data === "string") setPackId(intent.data);
    onIntentHandled();
  }, [intent, onIntentHandled]);

  const q = useMemo<ListQuery>(() => {
    const out: ListQuery = { types: [facets.kind], sort: facets.sort };
    if (packId) out.packId = packId;
    if (query) out.query = query;
    if (facets.loader) out.modloader = facets.loader;
    if (facets.gameVersion) out.minecraftVersion = facets.gameVersion;
    if (facets.category) {
      if (provider === "modrinth") out.categorySlugs = [facets.category];
      else out.categoryIds = [Number(facets.category)];
    }
    if (facets.environment && provider === "modrinth") out.environments = [facets.environment];
    return out;
  }, [facets, query, packId, provider]);

  const set = (patch: Partial<Facets>) => setFacets((f) => ({ ...f, ...patch }));
  const pack = (packs.data ?? []).find((p) => p.packId === packId);

  return (
    <div className="mods-page" data-testid="mods-page" data-provider={provider}>
      <header className="mods-head">
        <div className="mods-head__row">
          <h1 className="mods-title">{t.title}</h1>
          <div className="mods-switch" role="radiogroup" aria-label={t.provider} data-testid="mods-provider">
            {(["modrinth", "curseforge"] as const).map((p) => (
              <button
                key={p}
                type="button"
                role="radio"
                aria-checked={provider === p}
                className={`mods-switch__opt${provider === p ? " mods-switch__opt--on" : ""}`}
                data-testid={`mods-provider-${p}`}
                onClick={() => {
                  setProvider(p);
                  set({ category: "", environment: "" });
                  setOpen(null);
                }}
              >
                {t.providers[p]}
              </button>
            ))}
          </div>
          {provider === "modrinth" && <ProxySwitch />}
          <label className="mods-pack">
            <span className="mods-label">{t.pack}</span>
            <select className="mods-select" data-testid="mods-pack" value={packId} onChange={(e) => setPackId(e.target.value)} title={t.packHint}>
              <option value="">{t.noPack}</option>
              {(packs.data ?? []).map((p) => (
                <option key={p.packId} value={p.packId}>
                  {p.name || p.packId}
                  {p.version ? ` · ${p.version}` : ""}
                  {p.modloader ? ` · ${p.modloader}` : ""}
                </option>
              ))}
            </select>
          </label>
        </div>
        {!open && (
          <>
            <div className="mods-kinds" role="tablist" aria-label={t.kind}>
              {kinds.map((k) => (
                <button
                  key={k}
                  type="button"
                  role="tab"
                  aria-selected={facets.kind === k}
                  className={`mods-kind${facets.kind === k ? " mods-kind--on" : ""}`}
                  data-testid={`mods-kind-${k}`}
                  onClick={() => set({ kind: k, category: "" })}
                >
                  {t.kinds[k]}
                </button>
              ))}
            </div>
            <Filters provider={provider} facets={facets} set={set} text={text} setText={setText} packChosen={!!pack} />
          </>
        )}
      </header>
      {open ? (
        <ProjectView provider={provider} card={open} packId={packId} packName={pack?.name ?? ""} onBack={() => setOpen(null)} />
      ) : (
        <Results provider={provider} q={q} onOpen={setOpen} packChosen={!!packId} />
      )}
    </div>
  );
}

function ProxySwitch() {
  const c = useConnectivity(true);
  const set = useSetProxy();
  if (!c.data) return null;
  return (
    <label className="mods-proxy" title={t.proxyHint(c.data.directAvailable)} data-testid="mods-proxy" data-direct={c.data.directAvailable}>
      <input type="checkbox" role="switch" checked={c.data.useProxy} disabled={set.isPending} onChange={(e) => set.mutate(e.target.checked)} />
      <span>{t.proxy}</span>
      <span className={`mods-dot${c.data.directAvailable ? " mods-dot--ok" : ""}`} aria-label={t.proxyHint(c.data.directAvailable)} />
    </label>
  );
}

function Filters({ provider, facets, set, text, setText, packChosen }: { provider: Provider; facets: Facets; set: (p: Partial<Facets>) => void; text: string; setText: (s: string) => void; packChosen: boolean }) {
  const gameVersions = useGameVersions();
  const cfCats = useCfCategories(facets.kind, provider === "curseforge");
  const categories = provider === "modrinth" ? modrinthCategories.map((c) => ({ value: c.slug, label: c.name })) : (cfCats.data ?? []).map((c) => ({ value: String(c.id), label: c.name }));
  const loaderApplies = facets.kind === "mod" || facets.kind === "modpack";
  return (
    <div className="mods-filters">
      <label className="mods-searchbox">
        <Search size={16} aria-hidden="true" />
        <input type="search" aria-label={t.search} placeholder={t.searchPlaceholder} value={text} data-testid="mods-search" onChange={(e) => setText(e.target.value)} />
      </label>
      <Select label={t.sort} testId="mods-sort" value={facets.sort} onChange={(v) => set({ sort: v })} options={sorts.map((s) => ({ value: s, label: t.sorts[s] }))} />
      <Select label={t.category} testId="mods-category" value={facets.category} onChange={(v) => set({ category: v })} options={[{ value: "", label: t.anyCategory }, ...categories]} />
      {loaderApplies && (
        <Select
          label={t.loader}
          testId="mods-loader"
          value={facets.loader}
          onChange={(v) => set({ loader: v })}
          options={[{ value: "", label: packChosen ? t.pack : t.anyLoader }, ...loaders.map((l) => ({ value: l, label: l[0]!.toUpperCase() + l.slice(1) }))]}
        />
      )}
      <Select
        label={t.gameVersion}
        testId="mods-game-version"
        value={facets.gameVersion}
        onChange={(v) => set({ gameVersion: v })}
        options={[{ value: "", label: packChosen ? t.pack : t.anyVersion }, ...gameVersionChoices(gameVersions.data, facets.gameVersion).map((v) => ({ value: v, label: v }))]}
      />
      {provider === "modrinth" && (
        <Select label={t.environment} testId="mods-environment" value={facets.environment} onChange={(v) => set({ environment: v })} options={(["", "client", "server"] as const).map((e) => ({ value: e, label: t.environments[e] }))} />
      )}
    </div>
  );
}

function Select({ label, value, onChange, options, testId }: { label: string; value: string; onChange: (v: string) => void; options: { value: string; label: string }[]; testId: string }) {
  return (
    <label className="mods-filter">
      <span className="mods-label">{label}</span>
      <select className="mods-select" value={value} data-testid={testId} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function Results({ provider, q, onOpen, packChosen }: { provider: Provider; q: ListQuery; onOpen: (c: ContentCard) => void; packChosen: boolean }) {
  const search = useSearch(provider, q);
  const renderRow = useCallback((card: ContentCard) => <ResultRow card={card} onOpen={() => onOpen(card)} packChosen={packChosen} />, [onOpen, packChosen]);
  return <PagedList query={search} rowHeight={ROW_H} getKey={cardKey} renderRow={renderRow} texts={listTexts} testId="mods" />;
}

const cardKey = (c: ContentCard) => `${c.provider}:${c.projectId}`;
const listTexts: PagedListTexts = {
  loading: t.loading,
  errorTitle: t.errorTitle,
  retry: ru.app.retry,
  emptyTitle: t.emptyTitle,
  emptyText: t.emptyText,
  loadingMore: t.loadingMore,
  label: t.listLabel,
  total: t.total,
};

function ResultRow({ card, onOpen, packChosen }: { card: ContentCard; onOpen: () => void; packChosen: boolean }) {
  // Without a chosen pack there is nothing to be compatible with or installed in.
  const state = packChosen ? cardState(card) : "";
  return (
    <button type="button" className="mods-card" data-testid="mods-result" data-project={card.projectId} data-state={state} onClick={onOpen}>
      <Icon url={card.iconUrl} />
      <span className="mods-card__body">
        <span className="mods-card__title">
          {card.title}
          {card.author && <span className="mods-card__author">{t.by(card.author)}</span>}
        </span>
        {card.summary && <span className="mods-card__summary">{card.summary}</span>}
        <span className="mods-card__meta">
          <Downloads n={card.downloads} />
          <Updated at={card.updatedAt} />
          {card.minecraftVersions?.length ? <span className="mods-meta">{versionSpan(card.minecraftVersions)}</span> : null}
          {card.loaders?.length ? <span className="mods-meta">{card.loaders.join(", ")}</span> : null}
        </span>
      </span>
      {state && <span className={`mods-badge mods-badge--${state}`} data-testid="mods-result-state">{t.states[state]}</span>}
    </button>
  );
}

export function Downloads({ n }: { n?: number }) {
  if (!n) return null;
  return (
    <span className="mods-meta">
      <Download size={13} aria-hidden="true" />
      {t.downloads(n)}
    </span>
  );
}

function Updated({ at }: { at?: string }) {
  const ago = updatedAgo(at, Date.now());
  if (!ago) return null;
  return (
    <time className="mods-meta" dateTime={at} title={formatDateTime(at!)} data-testid="mods-result-updated">
      <Clock size={13} aria-hidden="true" />
      {t.updated(ago)}
    </time>
  );
}

const dateTime = new Intl.DateTimeFormat("ru-RU", { dateStyle: "long", timeStyle: "short" });
const formatDateTime = (iso: string) => dateTime.format(new Date(iso));

export function Icon({ url, size = 56 }: { url?: string; size?: number }) {
  const [failed, setFailed] = useState(false);
  if (!url || failed) {
    return (
      <span className="mods-icon mods-icon--none" style={{ width: size, height: size }} aria-hidden="true">
        <Box size={size / 2.2} />
      </span>
    );
  }
  return <img className="mods-icon" src={url} alt="" width={size} height={size} loading="lazy" onError={() => setFailed(true)} />;
}

function versionSpan(v: string[]): string {
  if (v.length <= 2) return v.join(", ");
  return `${v[0]} … ${v[v.length - 1]}`;
}
