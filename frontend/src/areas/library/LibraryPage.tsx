import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AreaProps } from "../../ui/area";
import { Box, Download, LayoutGrid, List, Play, Plus, Search } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button, IconButton } from "../../ui/Button";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { VirtualList } from "../../ui/VirtualList";
import { useGameStatus, useInstalledVersions, usePacks, usePlayStats, useUpdateStatuses } from "./api";
import { loaderName, usePlay } from "./common";
import { ImportDialog } from "./ImportDialog";
import { fitLine, useLineBox, type LineBox } from "./fit";
import { filterAndSort, gridRows, isActive, libraryItems, statusIsFor, type SortKey } from "./model";
import { NewPackDialog } from "./NewPackDialog";
import { PackPage } from "./PackPage";
import type { LibraryItem, MinecraftStatus } from "./types";
import "./library.css";

const t = ru.library;
const sorts: SortKey[] = ["lastPlayed", "name", "playTime", "version"];
const TILE_W = 210;
const TILE_ROW_H = 262;
const LIST_ROW_H = 60;
// Up to this many packs the grid comes to hold all its tiles.
const WHOLE_PACKS = 1000;
const dateFmt = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });

export default function LibraryPage({ intent, onIntentHandled }: AreaProps) {
  const [openPack, setOpenPack] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"new" | "import" | null>(null);
  useEffect(() => {
    if (!intent) return;
    if (intent.kind === "open" && typeof intent.data === "string" && intent.data.replace(/^\//, "")) setOpenPack(intent.data.replace(/^\//, ""));
    if (intent.kind === "new") setDialog("new");
    if (intent.kind === "import") setDialog("import");
    onIntentHandled();
  }, [intent, onIntentHandled]);
  return (
    <div className="library">
      {openPack ? (
        <PackPage id={openPack} onBack={() => setOpenPack(null)} onOpen={setOpenPack} />
      ) : (
        <LibraryHome onOpen={setOpenPack} onDialog={setDialog} />
      )}
      {dialog === "new" && <NewPackDialog onClose={() => setDialog(null)} onCreated={(id) => setOpenPack(id)} />}
      {dialog === "import" && <ImportDialog onClose={() => setDialog(null)} onImported={(id) => setOpenPack(id)} />}
    </div>
  );
}

function LibraryHome({ onOpen, onDialog }: { onOpen: (id: string) => void; onDialog: (d: "new" | "import") => void }) {
  const packs = usePacks();
  const versions = useInstalledVersions();
  const stats = usePlayStats();
  const status = useGameStatus();
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState<SortKey>("lastPlayed");
  const [view, setView] = useState<"grid" | "list">(() => (localStorage.getItem("library:view") === "list" ? "list" : "grid"));
  useEffect(() => localStorage.setItem("library:view", view), [view]);
  const play = usePlay();

  const others = useMemo(() => (packs.data ?? []).filter((p) => !p.catEdit && p.packId).map((p) => p.packId!), [packs.data]);
  const updates = useUpdateStatuses(others);
  const all = useMemo(() => {
    const items = libraryItems(packs.data ?? [], versions.data ?? [], stats.data);
    const behind = updates.data;
    return behind?.size ? items.map((i) => (behind.has(i.id) ? { ...i, updateAvailable: true } : i)) : items;
  }, [packs.data, versions.data, stats.data, updates.data]);
  const shownPacks = useMemo(() => filterAndSort(all.filter((i) => i.kind === "pack"), query, sort), [all, query, sort]);
  const shownVersions = useMemo(() => filterAndSort(all.filter((i) => i.kind === "version"), query, sort), [all, query, sort]);

  return (
    <div className="library-home">
      <header className="library-head">
        <h1>{t.title}</h1>
        <div className="library-head__tools">
          <label className="library-search">
            <Search size={16} aria-hidden="true" />
            <input
              type="search"
              placeholder={t.searchPlaceholder}
              aria-label={t.search}
              value={query}
              onChange={(e) => setQuery(e.currentTarget.value)}
              data-testid="library-search"
            />
          </label>
          <select className="library-select" aria-label={t.sort} value={sort} onChange={(e) => setSort(e.currentTarget.value as SortKey)} data-testid="library-sort">
            {sorts.map((s) => (
              <option key={s} value={s}>
                {t.sorts[s]}
              </option>
            ))}
          </select>
          <div className="library-toggle" role="group" aria-label={t.sort}>
            <IconButton icon={LayoutGrid} label={t.viewGrid} aria-pressed={view === "grid"} onClick={() => setView("grid")} data-testid="library-view-grid" />
            <IconButton icon={List} label={t.viewList} aria-pressed={view === "list"} onClick={() => setView("list")} data-testid="library-view-list" />
          </div>
          <Button icon={Download} onClick={() => onDialog("import")} data-testid="library-import">
            {t.import}
          </Button>
          <Button variant="primary" icon={Plus} onClick={() => onDialog("new")} data-testid="library-new">
            {t.newPack}
          </Button>
        </div>
      </header>
      <div className="library-columns">
        <section className="library-packs" aria-label={t.packs} data-testid="library-packs" data-count={shownPacks.length}>
          {packs.isPending ? (
            <Spinner label={ru.app.loading} />
          ) : packs.isError ? (
            <ErrorState title={t.loadFailed} message={errorText(packs.error)} onRetry={() => void packs.refetch()} retryLabel={ru.app.retry} />
          ) : shownPacks.length === 0 ? (
            <EmptyState icon={Box} title={query ? t.nothingFound : t.empty}>
              {!query && t.emptyHint}
            </EmptyState>
          ) : view === "grid" ? (
            <PackGrid items={shownPacks} status={status.data} onOpen={onOpen} onPlay={play} />
          ) : (
            <PackList items={shownPacks} status={status.data} onOpen={onOpen} onPlay={play} />
          )}
        </section>
        <aside className="library-versions" aria-label={t.versions} data-testid="library-versions">
          <h2>{t.versions}</h2>
          {versions.isError ? (
            <p className="library-error">{errorText(versions.error)}</p>
          ) : shownVersions.length === 0 ? (
            <p className="library-muted">{t.versionsEmpty}</p>
          ) : (
            <ul className="library-versions__list">
              {shownVersions.map((v) => (
                <li key={v.id} className="library-version" data-testid="library-version" data-version={v.id}>
                  <div>
                    <strong>{v.name}</strong>
                    <span className="library-muted">{v.lastPlayedAt ? t.lastPlayed(dateFmt.format(v.lastPlayedAt * 1000)) : t.neverPlayed}</span>
                  </div>
                  <PlayButton item={v} {...sessionOf(status.data, v)} onPlay={play} compact />
                </li>
              ))}
            </ul>
          )}
        </aside>
      </div>
    </div>
  );
}

// One element for every button: the tiles in view render with each
// scrolled frame, and an element that is the same one is not compared again.
const playIcon = <Play size={16} aria-hidden="true" />;

// What the game's session means for an item's button: whether it is the
// item's own, and whether any runs. Tiles and rows are given these rather
// than the status itself, which changes with every step of a launch.
function sessionOf(status: MinecraftStatus | undefined, item: LibraryItem) {
  const busy = isActive(status?.state);
  return { mine: busy && statusIsFor(status, item), busy };
}

function PlayButton({ item, mine, busy, onPlay, compact }: { item: LibraryItem; mine: boolean; busy: boolean; onPlay: (i: LibraryItem) => void; compact?: boolean }) {
  return (
    <Button
      variant={mine ? "secondary" : "primary"}
      disabled={mine}
      className={compact ? "library-play library-play--compact" : "library-play"}
      onClick={(e) => {
        e.stopPropagation();
        onPlay(item);
      }}
      data-testid="library-play"
      data-busy={busy || undefined}
      aria-label={`${t.play}: ${item.name}`}
    >
      {playIcon}
      {mine ? t.playing : t.play}
    </Button>
  );
}

// A tile's place shows one pack after another as the list scrolls: an icon
// that failed is remembered by its address, not for the place.
function PackIcon({ item, size }: { item: LibraryItem; size: number }) {
  const src = iconURL(item.icon);
  const [broken, setBroken] = useState<string | null>(null);
  if (!src || broken === src)
    return (
      <div className="library-icon library-icon--none" style={{ width: size, height: size }} aria-hidden="true">
        {item.name.slice(0, 1).toUpperCase()}
      </div>
    );
  return <img className="library-icon" src={src} width={size} height={size} alt="" decoding="async" onError={() => setBroken(src)} />;
}

// A stored icon is base64 WebP text: decoded once into a blob the image
// cache knows by its address, so a tile that scrolls back in neither parses
// the text again nor decodes the picture anew.
const iconURLs = new Map<string, string>();
function iconURL(icon: string | undefined): string | undefined {
  if (!icon) return undefined;
  if (icon.startsWith("data:") || icon.startsWith("http") || icon.startsWith("/") || icon.startsWith("blob:")) return icon;
  let url = iconURLs.get(icon);
  if (!url) {
    try {
      const bytes = Uint8Array.from(atob(icon), (c) => c.charCodeAt(0));
      url = URL.createObjectURL(new Blob([bytes], { type: "image/webp" }));
    } catch {
      url = `data:image/webp;base64,${icon}`;
    }
    iconURLs.set(icon, url);
  }
  return url;
}

// A tile or a list row opens its pack on a click and on Enter.
function opens(item: LibraryItem, onOpen: (id: string) => void) {
  return {
    "data-testid": "library-pack",
    "data-pack-id": item.id,
    tabIndex: 0,
    onClick: () => onOpen(item.id),
    onKeyDown: (e: React.KeyboardEvent) => {
      if (e.key === "Enter" && e.target === e.currentTarget) onOpen(item.id);
    },
  };
}

function meta(item: LibraryItem) {
  return `${item.version || "—"} · ${loaderName(item.loader)}`;
}

function useColumns(ref: React.RefObject<HTMLDivElement | null>) {
  const [cols, setCols] = useState(4);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setCols(Math.max(1, Math.floor((el.clientWidth - 8) / TILE_W)));
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return cols;
}

interface ViewProps {
  items: LibraryItem[];
  status: MinecraftStatus | undefined;
  onOpen: (id: string) => void;
  onPlay: (i: LibraryItem) => void;
}

const rowKey = (row: LibraryItem[]) => row[0]!.id;

// The rows follow one another in the list and keep their elements, and so
// do the tiles in a row: a scroll changes what the tiles in view say
// rather than making tiles anew.
function PackGrid({ items, status, onOpen, onPlay }: ViewProps) {
  const box = useRef<HTMLDivElement>(null);
  const cols = useColumns(box);
  const rows = useMemo(() => gridRows(items, cols), [items, cols]);
  const name = useLineBox(box, ".library-tile__name");
  const renderRow = useCallback(
    (row: LibraryItem[]) => <GridRow row={row} cols={cols} name={name} status={status} onOpen={onOpen} onPlay={onPlay} />,
    [cols, name, status, onOpen, onPlay],
  );
  return (
    <div className="library-grid" ref={box}>
      <VirtualList
        items={rows}
        rowHeight={TILE_ROW_H}
        label={t.packs}
        testId="library-grid"
        getKey={rowKey}
        // Rows are a tile tall and render with each scroll event: one past
        // each edge keeps a tile to move the focus to.
        overscan={1}
        flow
        wholeUpTo={Math.ceil(WHOLE_PACKS / cols)}
        renderRow={renderRow}
      />
    </div>
  );
}

// A row of tiles; a change of the game's status renders again only the
// tiles whose button it changes.
const GridRow = memo(function GridRow({ row, cols, name, status, onOpen, onPlay }: Omit<ViewProps, "items"> & { row: LibraryItem[]; cols: number; name: LineBox | null }) {
  return (
    <div className="library-grid__row" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}>
      {row.map((item, col) => (
        <PackTile key={col} item={item} name={name} {...sessionOf(status, item)} onOpen={onOpen} onPlay={onPlay} />
      ))}
    </div>
  );
});

const PackTile = memo(function PackTile({
  item,
  name,
  mine,
  busy,
  onOpen,
  onPlay,
}: {
  item: LibraryItem;
  name: LineBox | null;
  mine: boolean;
  busy: boolean;
  onOpen: (id: string) => void;
  onPlay: (i: LibraryItem) => void;
}) {
  return (
    <article className="library-tile" {...opens(item, onOpen)} aria-label={item.name}>
      <PackIcon item={item} size={64} />
      <h3 className="library-tile__name" title={item.name}>
        {fitLine(item.name, name)}
      </h3>
      <p className="library-muted">{meta(item)}</p>
      {item.updateAvailable && <UpdateBadge />}
      <p className="library-tile__stats library-muted">{item.lastPlayedAt ? t.playTime(t.duration(item.seconds)) : t.neverPlayed}</p>
      <PlayButton item={item} mine={mine} busy={busy} onPlay={onPlay} />
    </article>
  );
});

const itemKey = (item: LibraryItem) => item.id;

function PackList({ items, status, onOpen, onPlay }: ViewProps) {
  const box = useRef<HTMLDivElement>(null);
  const name = useLineBox(box, ".library-list__name");
  const renderRow = useCallback(
    (item: LibraryItem) => <ListRow item={item} name={name} status={status} onOpen={onOpen} onPlay={onPlay} />,
    [name, status, onOpen, onPlay],
  );
  return (
    <div className="library-list" ref={box}>
      <div className="library-list__head" aria-hidden="true">
        <span />
        <span>{t.columns.name}</span>
        <span>{t.columns.version}</span>
        <span>{t.columns.loader}</span>
        <span>{t.columns.lastPlayed}</span>
        <span>{t.columns.playTime}</span>
        <span />
      </div>
      <VirtualList
        items={items}
        rowHeight={LIST_ROW_H}
        label={t.packs}
        testId="library-list"
        getKey={itemKey}
        overscan={2}
        flow
        renderRow={renderRow}
      />
    </div>
  );
}

const ListRow = memo(function ListRow({ item, name, status, onOpen, onPlay }: Omit<ViewProps, "items"> & { item: LibraryItem; name: LineBox | null }) {
  return (
    <div className="library-list__row" {...opens(item, onOpen)}>
      <PackIcon item={item} size={36} />
      <strong className="library-list__name" title={item.name}>
        {fitLine(item.name, name)}
        {item.updateAvailable && <UpdateBadge />}
      </strong>
      <span>{item.version || "—"}</span>
      <span>{loaderName(item.loader)}</span>
      <span className="library-muted">{item.lastPlayedAt ? dateFmt.format(item.lastPlayedAt * 1000) : t.neverPlayed}</span>
      <span className="library-muted" data-testid="library-pack-playtime">
        {item.seconds ? t.duration(item.seconds) : "—"}
      </span>
      <PlayButton item={item} {...sessionOf(status, item)} onPlay={onPlay} compact />
    </div>
  );
});

function UpdateBadge() {
  return (
    <span className="library-badge" data-testid="library-pack-update">
      {t.updateAvailable}
    </span>
  );
}
