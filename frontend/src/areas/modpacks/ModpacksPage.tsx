import { useCallback, useEffect, useMemo, useState, type DragEvent } from "react";
import { Boxes, Download, Search, Star } from "lucide-react";
import type { AreaProps } from "../../ui/area";
import { pathsFromDrop } from "../../ui/dropPath";
import { PagedList, usePagedItems, type PagedListTexts } from "../../ui/PagedList";
import { pushToast } from "../../ui/toasts";
import { formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { packUUID, useCatalog, useCategories, useInstallStatuses } from "./api";
import { formatDate, loaderLabel } from "./format";
import { MineView } from "./MineView";
import { PackView } from "./PackView";
import { ShareDialog } from "./ShareDialog";
import type { ListQuery, PublishedPack, RemoteInstallStatus } from "./types";
import "./modpacks.css";

const t = ru.modpacks;
const sorts = ["downloads", "rating", "updated"] as const;
const gameVersions = ["1.21.11", "1.21.4", "1.21.1", "1.20.1", "1.19.2", "1.18.2", "1.16.5", "1.12.2"];
const ROW_H = 112;

type Tab = "catalog" | "mine";

export default function ModpacksPage({ intent, onIntentHandled, navigate }: AreaProps) {
  const [tab, setTab] = useState<Tab>("catalog");
  const [text, setText] = useState("");
  const [search, setSearch] = useState("");
  const [categoryId, setCategoryId] = useState("");
  const [minecraftVersion, setMinecraftVersion] = useState("");
  const [sortBy, setSortBy] = useState<(typeof sorts)[number]>("downloads");
  const [open, setOpen] = useState("");
  const [share, setShare] = useState("");
  const [dragging, setDragging] = useState(false);
  const categories = useCategories();

  useEffect(() => {
    const id = window.setTimeout(() => setSearch(text.trim()), 300);
    return () => window.clearTimeout(id);
  }, [text]);
  // kestrova://modpacks/<uuid> opens the pack's page.
  useEffect(() => {
    if (!intent) return;
    if (intent.kind === "open" && typeof intent.data === "string" && intent.data) {
      setTab("catalog");
      setOpen(intent.data);
    }
    if (intent.kind === "share" && typeof intent.data === "string" && intent.data) setShare(intent.data);
    onIntentHandled();
  }, [intent, onIntentHandled]);

  const q = useMemo<ListQuery>(() => {
    const out: ListQuery = { sortBy, order: "desc" };
    if (search) out.search = search;
    if (categoryId) out.categoryId = categoryId;
    if (minecraftVersion) out.minecraftVersion = minecraftVersion;
    return out;
  }, [search, categoryId, minecraftVersion, sortBy]);

  // A share manifest dropped anywhere on the area opens its preview.
  const onDrop = (e: DragEvent) => {
    if (!e.dataTransfer?.types.includes("Files") && !e.dataTransfer?.types.includes("text/uri-list")) return;
    e.preventDefault();
    setDragging(false);
    const paths = pathsFromDrop(e.dataTransfer);
    const found = paths.find((p) => p.toLowerCase().endsWith(".kxshare"));
    if (found) setShare(found);
    else pushToast("error", paths.length || !e.dataTransfer.files.length || !e.dataTransfer.files[0]!.name.toLowerCase().endsWith(".kxshare") ? t.shareDropWrong : t.shareDropNoPath);
  };
  const onDragOver = (e: DragEvent) => {
    if (!e.dataTransfer?.types.includes("Files") && !e.dataTransfer?.types.includes("text/uri-list")) return;
    e.preventDefault();
    setDragging(true);
  };

  return (
    <div
      className={`mp-page${dragging ? " mp-page--drop" : ""}`}
      data-testid="modpacks-page"
      data-tab={tab}
      onDragOver={onDragOver}
      onDragLeave={(e) => { if (e.currentTarget === e.target) setDragging(false); }}
      onDrop={onDrop}
    >
      {dragging && <div className="mp-drop" aria-hidden="true">{t.shareDropHint}</div>}
      {share && (
        <ShareDialog
          path={share}
          onClose={() => setShare("")}
          onOpenPack={(packId) => {
            setShare("");
            navigate("library", { kind: "open", data: packId });
          }}
        />
      )}
      <header className="mp-head">
        <h1 className="mp-title">{t.title}</h1>
        <div className="mp-tabs" role="tablist">
          {(["catalog", "mine"] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              className={`mp-tab${tab === id ? " mp-tab--on" : ""}`}
              data-testid={`modpacks-tab-${id}`}
              onClick={() => {
                setTab(id);
                setOpen("");
              }}
            >
              {id === "catalog" ? t.tabCatalog : t.tabMine}
            </button>
          ))}
        </div>
      </header>
      {tab === "mine" ? (
        <MineView onOpen={(uuid) => { setTab("catalog"); setOpen(uuid); }} onOpenShare={setShare} />
      ) : open ? (
        <PackView uuid={open} onBack={() => setOpen("")} />
      ) : (
        <>
          <div className="mp-filters">
            <label className="mp-searchbox">
              <Search size={16} aria-hidden="true" />
              <input type="search" value={text} placeholder={t.search} aria-label={t.searchLabel} data-testid="modpacks-search" onChange={(e) => setText(e.target.value)} />
            </label>
            <Select label={t.category} value={categoryId} onChange={setCategoryId} testId="modpacks-category"
              options={[["", t.allCategories], ...(categories.data ?? []).map((c) => [String(c.id ?? ""), c.name || c.name_en || c.slug || ""] as [string, string])]} />
            <Select label={t.gameVersion} value={minecraftVersion} onChange={setMinecraftVersion} testId="modpacks-game-version"
              options={[["", t.anyVersion], ...gameVersions.map((v) => [v, v] as [string, string])]} />
            <Select label={t.sort} value={sortBy} onChange={(v) => setSortBy(v as (typeof sorts)[number])} testId="modpacks-sort"
              options={sorts.map((s) => [s, t.sorts[s] ?? s] as [string, string])} />
          </div>
          <Results q={q} onOpen={(p) => setOpen(packUUID(p))} />
        </>
      )}
    </div>
  );
}

function Select({ label, value, onChange, options, testId }: { label: string; value: string; onChange: (v: string) => void; options: [string, string][]; testId: string }) {
  return (
    <label className="mp-filter">
      <span className="mp-label">{label}</span>
      <select className="mp-select" value={value} data-testid={testId} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>{text}</option>
        ))}
      </select>
    </label>
  );
}

function Results({ q, onOpen }: { q: ListQuery; onOpen: (p: PublishedPack) => void }) {
  const list = useCatalog(q);
  const { items } = usePagedItems(list);
  const statuses = useInstallStatuses(items);
  const renderRow = useCallback((p: PublishedPack) => <PackCard pack={p} status={statuses.data?.get(packUUID(p))} onOpen={() => onOpen(p)} />, [statuses.data, onOpen]);
  return <PagedList query={list} rowHeight={ROW_H} getKey={packUUID} renderRow={renderRow} texts={listTexts} testId="modpacks" />;
}

const listTexts: PagedListTexts = {
  loading: t.loading,
  errorTitle: t.listError,
  retry: ru.app.retry,
  emptyTitle: t.empty,
  emptyText: t.emptyHint,
  loadingMore: t.loadingMore,
  label: t.title,
  total: t.total,
};

export function PackIcon({ url, size }: { url?: string; size: number }) {
  const [failed, setFailed] = useState(false);
  if (!url || failed) {
    return (
      <span className="mp-icon mp-icon--none" style={{ width: size, height: size }} aria-hidden="true">
        <Boxes size={size / 2} />
      </span>
    );
  }
  return <img className="mp-icon" src={url} alt="" width={size} height={size} loading="lazy" onError={() => setFailed(true)} />;
}

function PackCard({ pack, status, onOpen }: { pack: PublishedPack; status?: RemoteInstallStatus; onOpen: () => void }) {
  const state = status && status.status !== "not_installed" ? status.status : "";
  return (
    <button type="button" className="mp-card" data-testid="modpacks-result" data-uuid={packUUID(pack)} data-state={state} onClick={onOpen}>
      <PackIcon url={pack.icon_url} size={72} />
      <span className="mp-card__body">
        <span className="mp-card__title">
          {pack.name}
          {(pack.author_name || pack.author) && <span className="mp-card__author">{t.author(pack.author_name || pack.author || "")}</span>}
        </span>
        <span className="mp-card__summary">{pack.short_description}</span>
        <span className="mp-card__meta">
          <span className="mp-chip">{pack.minecraft_version}</span>
          {pack.modloader && <span className="mp-chip">{loaderLabel(pack.modloader, pack.modloader_version)}</span>}
          {(pack.categories ?? []).map((c) => <span key={String(c.id)} className="mp-chip mp-chip--soft">{c.name}</span>)}
          <span className="mp-meta"><Download size={12} aria-hidden="true" />{t.downloads(pack.download_count ?? 0)}</span>
          <span className="mp-meta"><Star size={12} aria-hidden="true" />{pack.rating_count ? formatNumber(Math.round((pack.rating ?? 0) * 10) / 10) : t.noRating}</span>
          {pack.updated_at && <span className="mp-meta">{t.updated(formatDate(pack.updated_at))}</span>}
        </span>
      </span>
      {state && <span className={`mp-badge mp-badge--${state}`}>{t.states[state] ?? state}</span>}
    </button>
  );
}
