// One server of the catalog: its card, pictures, online history, address,
// votes, reviews and the favourite mark.
import { useMemo, useState, type FormEvent } from "react";
import { ArrowLeft, Copy, Heart, Play, ShieldAlert, Star, ThumbsUp, Users } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Field } from "../../ui/Field";
import { Markup } from "../../ui/Markup";
import { looksLikeHtml, sanitizeHtml } from "../../ui/markup";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useAddReview, useFavorite, useFavorites, useImage, useOnlineHistory, useReviewLike, useReviews, useSecureRuntime, useServerDetail, useVote } from "./api";
import { ServerIcon } from "./CatalogView";
import { LineChart } from "./LineChart";
import { historySeries, peak } from "./model";
import type { Review } from "./types";

const t = ru.servers;
const dateTime = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" });

function when(v: number | string | undefined): string {
  if (v === undefined || v === "") return "";
  const d = typeof v === "number" ? new Date(v > 1e11 ? v : v * 1000) : new Date(v);
  return Number.isNaN(d.getTime()) ? "" : dateTime.format(d);
}

function Description({ text }: { text: string }) {
  // The catalog stores either HTML or plain text with markdown headings.
  const html = useMemo(() => (looksLikeHtml(text) ? sanitizeHtml(text) : null), [text]);
  if (html !== null) return <Markup className="servers-desc" testId="servers-description" html={html} />;
  return (
    <div className="servers-desc" data-testid="servers-description" dir="auto">
      {text.split(/\n{2,}/).map((p, i) => {
        const heading = /^#+\s*(.*)$/.exec(p);
        return heading ? <h3 key={i}>{heading[1]}</h3> : <p key={i}>{p}</p>;
      })}
    </div>
  );
}

function Shot({ url }: { url: string }) {
  const img = useImage(url);
  return img.data ? <img className="servers-shot" src={img.data} alt={t.screenshot} /> : <span className="servers-shot servers-shot--none" />;
}

export function ServerPage({ id, onBack, onJoin }: { id: number; onBack: () => void; onJoin: (address: string) => void }) {
  const detail = useServerDetail(id);
  const history = useOnlineHistory(id);
  const favorites = useFavorites();
  const favorite = useFavorite();
  const secure = useSecureRuntime();
  const series = useMemo(() => historySeries(history.data ?? []), [history.data]);
  const chartSeries = useMemo(() => [{ label: t.online, color: "#3fb27f", values: series.online }], [series]);

  if (detail.isPending) return <Spinner label={t.loading} />;
  if (detail.isError || !detail.data.server)
    return (
      <div className="servers-page">
        <Button variant="ghost" icon={ArrowLeft} onClick={onBack}>{t.back}</Button>
        <ErrorState title={t.detailFailed} message={detail.isError ? errorText(detail.error) : (detail.data.error ?? "")} onRetry={() => void detail.refetch()} retryLabel={t.retry} />
      </div>
    );
  const s = detail.data.server;
  const address = s.address || s.ip || "";
  const isFav = (favorites.data ?? []).some((f) => f.id === id);
  const shots = (s.screenshots ?? []).filter(Boolean);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
      pushToast("success", t.addressCopied(address));
    } catch {
      pushToast("error", t.copyFailed);
    }
  };

  return (
    <div className="servers-page" data-testid="servers-detail" data-server-id={id}>
      <div className="servers-page__top">
        <Button variant="ghost" icon={ArrowLeft} onClick={onBack} data-testid="servers-back">{t.back}</Button>
      </div>
      {s.banner_src && <Banner url={s.banner_src} />}
      <header className="servers-page__head">
        <ServerIcon url={s.icon_src || s.favicon} size={72} />
        <div className="servers-page__titles">
          <h2 className="servers-page__name">{s.head_name || address}</h2>
          <div className="servers-page__summary">{s.head_description}</div>
          <div className="servers-card__meta">
            <span className="servers-chip">{s.version.version}</span>
            {s.minecraft_types.name && <span className="servers-chip">{s.minecraft_types.name}</span>}
            <span className="servers-chip">{s.online_mode ? t.licensed : t.anyAccount}</span>
          </div>
        </div>
        <div className="servers-page__stats">
          <div className="servers-stat" data-testid="servers-online-now">
            <Users size={16} aria-hidden="true" />
            <span className="servers-stat__value">{formatNumber(s.players_online)}</span>
            <span className="servers-faint">{s.max_players > 0 ? `/ ${formatNumber(s.max_players)}` : ""}</span>
          </div>
          <div className="servers-stat" data-testid="servers-votes">
            <Star size={16} aria-hidden="true" />
            <span className="servers-stat__value">{formatNumber(s.stars_count)}</span>
            <span className="servers-faint">{t.votesShort}</span>
          </div>
        </div>
      </header>

      <div className="servers-address" data-testid="servers-address">
        <code>{address}</code>
        <Button icon={Copy} onClick={() => void copy()} data-testid="servers-copy">{t.copy}</Button>
        <Button variant="primary" icon={Play} onClick={() => onJoin(address)} data-testid="servers-join">{t.join}</Button>
        <Button
          variant={isFav ? "secondary" : "ghost"}
          icon={Heart}
          busy={favorite.isPending}
          disabled={isFav}
          onClick={() => favorite.mutate(id, { onError: (e) => pushToast("error", errorText(e)), onSuccess: () => pushToast("success", t.favoriteAdded) })}
          data-testid="servers-favorite"
          aria-pressed={isFav}
        >
          {isFav ? t.inFavorites : t.addFavorite}
        </Button>
      </div>
      {secure.data && !secure.data.active && (
        <div className="servers-note" data-testid="servers-secure-runtime">
          <ShieldAlert size={16} aria-hidden="true" /> <span title={secure.data.reason}>{t.secureRuntime}</span>
        </div>
      )}

      <section className="servers-panel" aria-labelledby="servers-history-h">
        <div className="servers-panel__head">
          <h3 id="servers-history-h">{t.history}</h3>
          {series.online.length > 0 && <span className="servers-faint" data-testid="servers-history-peak">{t.peak(peak(series.online))}</span>}
        </div>
        {history.isPending ? (
          <Spinner label={t.loading} />
        ) : history.isError ? (
          <ErrorState title={t.historyFailed} message={errorText(history.error)} onRetry={() => void history.refetch()} retryLabel={t.retry} />
        ) : series.times.length === 0 ? (
          <EmptyState title={t.noHistory} />
        ) : (
          <LineChart times={series.times} series={chartSeries} label={t.history} testId="servers-history-chart" />
        )}
      </section>

      {shots.length > 0 && (
        <section className="servers-panel">
          <h3>{t.screenshots}</h3>
          <div className="servers-shots">{shots.map((u) => <Shot key={u} url={u} />)}</div>
        </section>
      )}

      {s.full_description && (
        <section className="servers-panel">
          <h3>{t.about}</h3>
          <Description text={s.full_description} />
        </section>
      )}

      <div className="servers-columns">
        <VoteBox id={id} />
        <Reviews id={id} />
      </div>
    </div>
  );
}

function Banner({ url }: { url: string }) {
  const img = useImage(url);
  return img.data ? <img className="servers-banner" src={img.data} alt="" /> : null;
}

function VoteBox({ id }: { id: number }) {
  const vote = useVote();
  const [nick, setNick] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const n = nick.trim();
    if (!/^[A-Za-z0-9_]{3,16}$/.test(n)) {
      setError(t.nickInvalid);
      return;
    }
    setError(null);
    vote.mutate(
      { id, username: n },
      { onSuccess: (r) => setDone(r.message || t.voted), onError: (err) => setError(errorText(err)) },
    );
  };
  return (
    <form className="servers-panel servers-vote" onSubmit={submit} data-testid="servers-vote-form">
      <h3>{t.voteTitle}</h3>
      <p className="servers-faint">{t.voteHint}</p>
      <Field label={t.nick} error={error} testId="servers-vote-nick">
        {({ id: fid, describedBy, invalid }) => (
          <input id={fid} className="servers-input" value={nick} onChange={(e) => setNick(e.target.value)} aria-describedby={describedBy} aria-invalid={invalid} autoComplete="off" />
        )}
      </Field>
      <Button type="submit" variant="primary" icon={Star} busy={vote.isPending} data-testid="servers-vote">{t.vote}</Button>
      {done && <div className="servers-ok" role="status" data-testid="servers-vote-done">{done}</div>}
    </form>
  );
}

function Reviews({ id }: { id: number }) {
  const reviews = useReviews(id);
  const add = useAddReview();
  const like = useReviewLike();
  const [rating, setRating] = useState(5);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (text.trim().length < 3) {
      setError(t.reviewTooShort);
      return;
    }
    setError(null);
    add.mutate(
      { id, rating, text: text.trim() },
      { onSuccess: () => { setText(""); pushToast("success", t.reviewSent); }, onError: (err) => setError(errorText(err)) },
    );
  };
  const list: Review[] = reviews.data ?? [];
  return (
    <section className="servers-panel servers-reviews" aria-labelledby="servers-reviews-h">
      <h3 id="servers-reviews-h">{t.reviews}</h3>
      <form className="servers-review-form" onSubmit={submit}>
        <div className="servers-stars" role="radiogroup" aria-label={t.rating}>
          {[1, 2, 3, 4, 5].map((n) => (
            <button key={n} type="button" role="radio" aria-checked={rating === n} aria-label={t.stars(n)} className={`servers-starbtn${n <= rating ? " servers-starbtn--on" : ""}`} onClick={() => setRating(n)} data-testid={`servers-rate-${n}`}>
              <Star size={18} aria-hidden="true" />
            </button>
          ))}
        </div>
        <Field label={t.reviewText} error={error} testId="servers-review-text">
          {({ id: fid, describedBy, invalid }) => (
            <textarea id={fid} className="servers-input servers-textarea" rows={3} value={text} onChange={(e) => setText(e.target.value)} aria-describedby={describedBy} aria-invalid={invalid} />
          )}
        </Field>
        <Button type="submit" variant="primary" busy={add.isPending} data-testid="servers-review-send">{t.sendReview}</Button>
      </form>
      {reviews.isPending ? (
        <Spinner label={t.loading} />
      ) : reviews.isError ? (
        <ErrorState title={t.reviewsFailed} message={errorText(reviews.error)} onRetry={() => void reviews.refetch()} retryLabel={t.retry} />
      ) : list.length === 0 ? (
        <EmptyState title={t.noReviews} />
      ) : (
        <ul className="servers-review-list" data-testid="servers-reviews">
          {list.map((r) => (
            <li key={r.id} className="servers-review" data-testid="servers-review" data-review-id={r.id}>
              <div className="servers-review__head">
                <strong>{r.login ?? t.player}</strong>
                <span className="servers-review__stars" aria-label={t.stars(r.rating ?? 0)}>{"★".repeat(r.rating ?? 0)}</span>
                <span className="servers-faint">{when(r.created_at)}</span>
              </div>
              <p>{r.text}</p>
              <button
                type="button"
                className={`servers-like${r.liked ? " servers-like--on" : ""}`}
                aria-pressed={Boolean(r.liked)}
                onClick={() => like.mutate({ server: id, review: r.id, liked: Boolean(r.liked) }, { onError: (e) => pushToast("error", errorText(e)) })}
                data-testid="servers-review-like"
              >
                <ThumbsUp size={14} aria-hidden="true" /> {formatNumber(r.likes ?? 0)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
