// The public server catalog: categories and their subcategories, search,
// the list, a server's page, favourites and the player's own submissions.
import { useEffect, useMemo, useState } from "react";
import { Heart, Plus, Search, Server, Star, Users } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { VirtualList } from "../../ui/VirtualList";
import { useCategories, useFavorites, useImage, useServerList, useVersions } from "./api";
import { ServerPage } from "./ServerPage";
import { SubmissionsView } from "./SubmissionsView";
import type { CatalogServer } from "./types";

const t = ru.servers;
const ROW_H = 84;

type Section = { kind: "all" } | { kind: "category"; id: number; sub?: number } | { kind: "favorites" } | { kind: "mine" };

export function CatalogView({ openId, onOpen, onJoin }: { openId: number | null; onOpen: (id: number | null) => void; onJoin: (address: string) => void }) {
  const [section, setSection] = useState<Section>({ kind: "all" });
  const [text, setText] = useState("");
  const [search, setSearch] = useState("");
  const [version, setVersion] = useState("");
  const [page, setPage] = useState(1);
  const categories = useCategories();
  const versions = useVersions();

  useEffect(() => {
    const id = window.setTimeout(() => {
      setSearch(text.trim());
      setPage(1);
    }, 300);
    return () => window.clearTimeout(id);
  }, [text]);

  if (openId !== null) return <ServerPage id={openId} onBack={() => onOpen(null)} onJoin={onJoin} />;

  const cats = categories.data?.categories ?? [];
  const is = (s: Section) => JSON.stringify(s) === JSON.stringify(section);
  const pick = (s: Section) => {
    setSection(s);
    setPage(1);
  };

  return (
    <div className="servers-catalog">
      <nav className="servers-cats" aria-label={t.categories}>
        <button type="button" className={`servers-cat${is({ kind: "all" }) ? " servers-cat--on" : ""}`} onClick={() => pick({ kind: "all" })} data-testid="servers-cat-all">
          <Server size={16} aria-hidden="true" /> {t.allServers}
        </button>
        <button type="button" className={`servers-cat${is({ kind: "favorites" }) ? " servers-cat--on" : ""}`} onClick={() => pick({ kind: "favorites" })} data-testid="servers-cat-favorites">
          <Heart size={16} aria-hidden="true" /> {t.favorites}
        </button>
        <button type="button" className={`servers-cat${is({ kind: "mine" }) ? " servers-cat--on" : ""}`} onClick={() => pick({ kind: "mine" })} data-testid="servers-cat-mine">
          <Plus size={16} aria-hidden="true" /> {t.mySubmissions}
        </button>
        <div className="servers-cats__title">{t.categories}</div>
        {categories.isPending && <Spinner label={t.loading} />}
        {cats.map((c) => (
          <div key={c.id} className="servers-catgroup">
            <button
              type="button"
              className={`servers-cat${is({ kind: "category", id: c.id }) ? " servers-cat--on" : ""}`}
              onClick={() => pick({ kind: "category", id: c.id })}
              data-testid={`servers-cat-${c.id}`}
            >
              {c.translate || c.name}
            </button>
            {(c.subtypes ?? []).length > 1 &&
              (c.subtypes ?? []).map((s) => (
                <button
                  key={s.id}
                  type="button"
                  className={`servers-cat servers-cat--sub${is({ kind: "category", id: c.id, sub: s.id }) ? " servers-cat--on" : ""}`}
                  onClick={() => pick({ kind: "category", id: c.id, sub: s.id })}
                  data-testid={`servers-sub-${s.id}`}
                >
                  {s.translate || s.name}
                </button>
              ))}
          </div>
        ))}
      </nav>
      <section className="servers-main">
        {section.kind === "mine" ? (
          <SubmissionsView />
        ) : (
          <>
            <div className="servers-filters">
              <label className="servers-searchbox">
                <Search size={16} aria-hidden="true" />
                <input
                  type="search"
                  value={text}
                  onChange={(e) => setText(e.target.value)}
                  placeholder={t.searchPlaceholder}
                  aria-label={t.search}
                  data-testid="servers-search"
                />
              </label>
              <label className="servers-filter">
                <span className="servers-label">{t.version}</span>
                <select className="servers-select" value={version} onChange={(e) => { setVersion(e.target.value); setPage(1); }} data-testid="servers-version">
                  <option value="">{t.anyVersion}</option>
                  {(versions.data ?? []).map((v) => (
                    <option key={v} value={v}>
                      {v}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            {section.kind === "favorites" ? (
              <FavoritesList onOpen={onOpen} search={search} />
            ) : section.kind === "category" && section.sub !== undefined ? (
              <SubtypeList servers={cats.find((c) => c.id === section.id)?.subtypes?.find((s) => s.id === section.sub)?.servers ?? []} onOpen={onOpen} search={search} />
            ) : (
              <PagedList category={section.kind === "category" ? section.id : 0} version={version} search={search} page={page} setPage={setPage} onOpen={onOpen} />
            )}
          </>
        )}
      </section>
    </div>
  );
}

function PagedList({ category, version, search, page, setPage, onOpen }: { category: number; version: string; search: string; page: number; setPage: (p: number) => void; onOpen: (id: number) => void }) {
  const list = useServerList(category, version, search, page);
  if (list.isPending) return <Spinner label={t.loading} />;
  if (list.isError) return <ErrorState title={t.listFailed} message={errorText(list.error)} onRetry={() => void list.refetch()} retryLabel={t.retry} />;
  const servers = list.data.servers ?? [];
  const pg = list.data.pagination;
  return (
    <div className="servers-results">
      <div className="servers-total" data-testid="servers-total">{t.total(list.data.total)}</div>
      <ServerRows servers={servers} onOpen={onOpen} />
      {pg.totalPages > 1 && (
        <div className="servers-pager">
          <Button variant="ghost" disabled={!pg.hasPrev} onClick={() => setPage(page - 1)}>{t.prev}</Button>
          <span>{t.pageOf(pg.currentPage, pg.totalPages)}</span>
          <Button variant="ghost" disabled={!pg.hasNext} onClick={() => setPage(page + 1)}>{t.next}</Button>
        </div>
      )}
    </div>
  );
}

function SubtypeList({ servers, onOpen, search }: { servers: CatalogServer[]; onOpen: (id: number) => void; search: string }) {
  const shown = useMemo(() => filterServers(servers, search), [servers, search]);
  return (
    <div className="servers-results">
      <div className="servers-total">{t.total(shown.length)}</div>
      <ServerRows servers={shown} onOpen={onOpen} />
    </div>
  );
}

function FavoritesList({ onOpen, search }: { onOpen: (id: number) => void; search: string }) {
  const fav = useFavorites();
  const shown = useMemo(() => filterServers(fav.data ?? [], search), [fav.data, search]);
  if (fav.isPending) return <Spinner label={t.loading} />;
  if (fav.isError) return <ErrorState title={t.listFailed} message={errorText(fav.error)} onRetry={() => void fav.refetch()} retryLabel={t.retry} />;
  if (shown.length === 0) return <EmptyState icon={Heart} title={t.noFavorites}>{t.noFavoritesHint}</EmptyState>;
  return (
    <div className="servers-results" data-testid="servers-favorites">
      <ServerRows servers={shown} onOpen={onOpen} />
    </div>
  );
}

function filterServers(servers: CatalogServer[], search: string) {
  const q = search.toLowerCase();
  return q ? servers.filter((s) => (s.head_name ?? "").toLowerCase().includes(q) || s.address.toLowerCase().includes(q)) : servers;
}

function ServerRows({ servers, onOpen }: { servers: CatalogServer[]; onOpen: (id: number) => void }) {
  if (servers.length === 0) return <EmptyState icon={Server} title={t.nothingFound}>{t.nothingFoundHint}</EmptyState>;
  return (
    <VirtualList
      items={servers}
      rowHeight={ROW_H}
      getKey={(s) => s.id}
      label={t.listLabel}
      testId="servers-list"
      renderRow={(s) => <ServerCardRow server={s} onOpen={onOpen} />}
    />
  );
}

export function ServerIcon({ url, size }: { url?: string; size: number }) {
  const img = useImage(url);
  return img.data ? (
    <img className="servers-icon" src={img.data} width={size} height={size} alt="" />
  ) : (
    <span className="servers-icon servers-icon--none" style={{ width: size, height: size }} aria-hidden="true">
      <Server size={size / 2} />
    </span>
  );
}

function ServerCardRow({ server: s, onOpen }: { server: CatalogServer; onOpen: (id: number) => void }) {
  return (
    <button type="button" className="servers-card" onClick={() => onOpen(s.id)} data-testid="servers-card" data-server-id={s.id}>
      <ServerIcon url={s.icon_src || s.favicon} size={52} />
      <span className="servers-card__body">
        <span className="servers-card__title">{s.head_name || s.address}</span>
        <span className="servers-card__summary">{s.head_description}</span>
        <span className="servers-card__meta">
          <span className="servers-chip">{s.version.version}</span>
          {s.minecraft_types.name && <span className="servers-chip">{s.minecraft_types.name}</span>}
          <span className="servers-meta">{s.address}</span>
        </span>
      </span>
      <span className="servers-card__stats">
        <span className="servers-online" title={t.onlineNow}>
          <Users size={14} aria-hidden="true" /> {formatNumber(s.players_online)}
          {s.max_players > 0 && <span className="servers-faint"> / {formatNumber(s.max_players)}</span>}
        </span>
        <span className="servers-votes" title={t.votes}>
          <Star size={14} aria-hidden="true" /> {formatNumber(s.stars_count)}
        </span>
      </span>
    </button>
  );
}
