import { useMemo, useState } from "react";
import { ArrowLeft, Check, Download, Flag, MessageSquareReply, RefreshCw, ShieldAlert, ShieldCheck, Star, ThumbsUp, Trash2 } from "lucide-react";
import { errorText } from "../../bridge/call";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Markup } from "../../ui/Markup";
import { markdownToHtml, sanitizeHtml } from "../../ui/markup";
import { Progress } from "../../ui/Progress";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { formatBytes, formatMegabytes, formatNumber } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { packUUID, reviewId, useCatalogActions, useCopyFingerprint, useInstallProgress, useInstallStatuses, usePack, useReviews, useViewer, useBuildContents } from "./api";
import { formatDate, loaderLabel, progressFraction, starsOf } from "./format";
import { PackIcon } from "./ModpacksPage";
import type { InstallProgress, PublishedPack, Review } from "./types";

const t = ru.modpacks;

export function PackView({ uuid, onBack }: { uuid: string; onBack: () => void }) {
  const pack = usePack(uuid);
  const p = pack.data;
  const html = useMemo(() => (p?.description ? sanitizeHtml(markdownToHtml(p.description)) : ""), [p?.description]);

  return (
    <div className="mp-pack" data-testid="modpacks-pack" data-uuid={uuid}>
      <Button variant="ghost" icon={ArrowLeft} onClick={onBack} data-testid="modpacks-back" className="mp-back">{t.back}</Button>
      {pack.isPending ? (
        <div className="mp-center"><Spinner label={t.loading} /></div>
      ) : pack.isError || !p ? (
        <ErrorState title={t.detailsError} message={errorText(pack.error)} onRetry={() => void pack.refetch()} retryLabel={ru.app.retry} />
      ) : (
        <div className="mp-pack__scroll">
          <header className="mp-pack__head">
            <PackIcon url={p.icon_url} size={96} />
            <div className="mp-pack__headtext">
              <h2 className="mp-pack__title" data-testid="modpacks-pack-title">{p.name}</h2>
              <div className="mp-muted">{t.author(p.author_name || p.author || "")}</div>
              <p className="mp-pack__summary">{p.short_description}</p>
              <div className="mp-card__meta">
                <Stars rating={p.rating ?? 0} />
                <span className="mp-meta">{p.rating_count ? t.rating(formatNumber(Math.round((p.rating ?? 0) * 10) / 10), p.rating_count) : t.noRating}</span>
                <span className="mp-meta"><Download size={12} aria-hidden="true" />{t.downloads(p.download_count ?? 0)}</span>
                {(p.categories ?? []).map((c) => <span key={String(c.id)} className="mp-chip mp-chip--soft">{c.name}</span>)}
                {p.updated_at && <span className="mp-meta">{t.updated(formatDate(p.updated_at))}</span>}
              </div>
            </div>
          </header>
          <div className="mp-pack__grid">
            <main className="mp-pack__main">
              <Gallery pack={p} />
              <section className="mp-section">
                <h3 className="mp-section__title">{t.about}</h3>
                {html ? (
                  <Markup className="mp-description" testId="modpacks-description" html={html} />
                ) : (
                  <p className="mp-muted">{t.noDescription}</p>
                )}
              </section>
              <Reviews uuid={uuid} />
            </main>
            <aside className="mp-pack__side">
              <InstallBox pack={p} uuid={uuid} />
              <Facts pack={p} />
              <BuildContents uuid={uuid} />
              <ReportButton uuid={uuid} />
            </aside>
          </div>
        </div>
      )}
    </div>
  );
}

function Stars({ rating }: { rating: number }) {
  const { full, half } = starsOf(rating);
  return (
    <span className="mp-stars" aria-label={t.star(Math.round(rating))}>
      {[0, 1, 2, 3, 4].map((i) => (
        <Star key={i} size={14} aria-hidden="true" className={i < full ? "mp-star--on" : i === full && half ? "mp-star--half" : "mp-star"} />
      ))}
    </span>
  );
}

function Gallery({ pack }: { pack: PublishedPack }) {
  const shots = [...(pack.screenshots ?? [])].sort((a, b) => a.position - b.position);
  const [shown, setShown] = useState<number | null>(null);
  return (
    <section className="mp-section">
      <h3 className="mp-section__title">{t.gallery}</h3>
      {shots.length ? (
        <div className="mp-gallery" data-testid="modpacks-gallery">
          {shots.map((s, i) => (
            <button key={s.id} type="button" className="mp-shot" onClick={() => setShown(i)} aria-label={t.shot(i + 1)} data-testid="modpacks-shot">
              <img src={s.url} alt="" loading="lazy" />
            </button>
          ))}
        </div>
      ) : (
        <p className="mp-muted">{t.noShots}</p>
      )}
      {shown !== null && shots[shown] && (
        <Dialog title={t.shot(shown + 1)} onClose={() => setShown(null)} closeLabel={t.close} testId="modpacks-shot-view">
          <img className="mp-shot__big" src={shots[shown].url} alt={t.shot(shown + 1)} />
        </Dialog>
      )}
    </section>
  );
}

function BuildContents({ uuid }: { uuid: string }) {
  const [open, setOpen] = useState(false);
  const mods = useBuildContents(uuid, open);
  return (
    <section className="mp-box" data-testid="modpacks-contents">
      <Button variant="ghost" onClick={() => setOpen((o) => !o)} aria-expanded={open} data-testid="modpacks-contents-toggle">{open ? t.hideMods : t.showMods}</Button>
      {open && (mods.isPending ? (
        <Spinner label={t.loading} />
      ) : mods.isError ? (
        <p className="mp-error" role="alert">{errorText(mods.error)}</p>
      ) : !mods.data.length ? (
        <p className="mp-muted">{t.noMods}</p>
      ) : (
        <ul className="mp-contents">
          {mods.data.map((m) => (
            <li key={m.path ?? m.name} data-testid="modpacks-content-mod">
              <strong>{m.name || m.path}</strong> {m.version && <span className="mp-muted">{m.version}</span>}
            </li>
          ))}
        </ul>
      ))}
    </section>
  );
}

function Facts({ pack }: { pack: PublishedPack }) {
  const current = (pack.versions ?? []).find((v) => v.current) ?? pack.versions?.[0];
  const rows: [string, string][] = [
    [t.game, pack.minecraft_version ?? ""],
    [t.loader, pack.modloader ? loaderLabel(pack.modloader, pack.modloader_version) : ""],
    [t.packVersion, pack.version_label || pack.pack_version || ""],
    [t.ram, pack.recommended_ram ? formatMegabytes(pack.recommended_ram) : ""],
    [t.size, pack.pack_size ? formatBytes(pack.pack_size) : ""],
    [t.modsLabel, current?.mod_count ? t.modCount(current.mod_count) : ""],
  ];
  return (
    <section className="mp-box" data-testid="modpacks-facts">
      <h3 className="mp-section__title">{t.facts}</h3>
      <dl className="mp-facts">
        {rows.filter(([, v]) => v).map(([k, v]) => (
          <div key={k + v} className="mp-facts__row">
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

function InstallBox({ pack, uuid }: { pack: PublishedPack; uuid: string }) {
  const actions = useCatalogActions(uuid);
  const statuses = useInstallStatuses([pack]);
  const status = statuses.data?.get(packUUID(pack));
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const [madeId, setMadeId] = useState("");
  const builds = pack.versions ?? [];
  const [build, setBuild] = useState(0);
  const busy = actions.install.isPending || actions.update.isPending;
  useInstallProgress([uuid, status?.localPackId ?? ""], (p) => {
    if (busy) setProgress(p);
  });
  const install = async () => {
    setError("");
    setDone("");
    setProgress({ percent: 0 });
    try {
      const r = await actions.install.mutateAsync(build || undefined);
      setDone(r.dir ?? "");
      setMadeId(r.packId ?? "");
      pushToast("success", t.installed);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setProgress(null);
    }
  };
  const update = async () => {
    setError("");
    setProgress({ percent: 0 });
    try {
      await actions.update.mutateAsync(status?.localPackId || uuid);
      pushToast("success", t.updated2);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setProgress(null);
    }
  };
  const state = done ? "installed" : status?.status ?? "";
  return (
    <section className="mp-box mp-install" data-testid="modpacks-install-box" data-state={state}>
      {state === "installed" || state === "owned" ? (
        <div className="mp-installed" data-testid="modpacks-installed">
          <Check size={18} aria-hidden="true" />
          {state === "owned" ? t.states.owned : t.installed}
        </div>
      ) : null}
      {done && <code className="mp-path" data-testid="modpacks-installed-dir">{t.installedAs(done)}</code>}
      {(state === "installed" || state === "update_available") && (
        <CopyFingerprint localPackId={madeId || status?.localPackId || ""} published={pack.fingerprint_hash || pack.pack_fingerprint || ""} />
      )}
      {state === "update_available" ? (
        <Button variant="primary" icon={RefreshCw} busy={busy} onClick={() => void update()} data-testid="modpacks-update">{t.update}</Button>
      ) : state !== "installed" && state !== "owned" ? (
        <>
          {builds.length > 1 && (
            <label className="mp-filter">
              <span className="mp-label">{t.build}</span>
              <select className="mp-select" value={build} onChange={(e) => setBuild(Number(e.target.value))} data-testid="modpacks-build">
                <option value={0}>{t.currentBuild}</option>
                {builds.filter((v) => !v.current && v.build_id).map((v) => (
                  <option key={v.build_id} value={v.build_id}>{t.olderBuild(v.version_label || String(v.build_id), v.minecraft_version ?? "")}</option>
                ))}
              </select>
            </label>
          )}
          <Button variant="primary" icon={Download} busy={busy} onClick={() => void install()} data-testid="modpacks-install">{busy ? t.installing : t.install}</Button>
        </>
      ) : null}
      {progress && (
        <div className="mp-progress" data-testid="modpacks-install-progress">
          <Progress value={progressFraction(progress.percent)} label={progress.message || t.installing} />
          <span className="mp-muted">{progress.message || progress.stage || t.installing}</span>
        </div>
      )}
      {error && (
        <p className="mp-error" role="alert" data-testid="modpacks-install-error">
          {t.installFailed}: {error}
        </p>
      )}
    </section>
  );
}

// Whether this machine's copy holds what the publisher published: the
// fingerprint computed over its files here against the build's own.
function CopyFingerprint({ localPackId, published }: { localPackId: string; published: string }) {
  const copy = useCopyFingerprint(localPackId);
  if (!localPackId || !published) return null;
  if (copy.isPending) return <span className="mp-muted">{t.fingerprintChecking}</span>;
  if (copy.isError) return <p className="mp-error" role="alert">{errorText(copy.error)}</p>;
  const match = copy.data === published;
  return (
    <div className={`mp-fingerprint${match ? " mp-fingerprint--ok" : " mp-fingerprint--bad"}`} data-testid="modpacks-fingerprint" data-match={match} data-value={copy.data}>
      <p className="mp-fingerprint__line">
        {match ? <ShieldCheck size={16} aria-hidden="true" /> : <ShieldAlert size={16} aria-hidden="true" />}
        <span>{match ? t.fingerprintMatch : t.fingerprintDiffers}</span>
      </p>
      <code className="mp-path" title={copy.data}>{copy.data.slice(0, 16)}</code>
    </div>
  );
}

function ReportButton({ uuid }: { uuid: string }) {
  const actions = useCatalogActions(uuid);
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState("spam");
  const [details, setDetails] = useState("");
  const send = async () => {
    try {
      await actions.report.mutateAsync({ reason, details });
      pushToast("success", t.reported);
      setOpen(false);
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };
  return (
    <>
      <Button variant="ghost" icon={Flag} onClick={() => setOpen(true)} data-testid="modpacks-report">{t.reportPack}</Button>
      {open && (
        <Dialog
          title={t.reportTitle}
          onClose={() => setOpen(false)}
          closeLabel={t.close}
          testId="modpacks-report-dialog"
          footer={
            <>
              <Button onClick={() => setOpen(false)}>{t.cancel}</Button>
              <Button variant="danger" icon={Flag} busy={actions.report.isPending} onClick={() => void send()} data-testid="modpacks-report-send">{t.reportSend}</Button>
            </>
          }
        >
          <label className="mp-filter">
            <span className="mp-label">{t.reportReason}</span>
            <select className="mp-select" value={reason} onChange={(e) => setReason(e.target.value)} data-testid="modpacks-report-reason">
              {Object.entries(t.reasons).map(([k, v]) => <option key={k} value={k}>{v}</option>)}
            </select>
          </label>
          <label className="mp-filter">
            <span className="mp-label">{t.reportDetails}</span>
            <textarea className="mp-textarea" rows={3} value={details} onChange={(e) => setDetails(e.target.value)} data-testid="modpacks-report-details" />
          </label>
        </Dialog>
      )}
    </>
  );
}

function Reviews({ uuid }: { uuid: string }) {
  const [sort, setSort] = useState<"new" | "popular">("new");
  const reviews = useReviews(uuid, sort);
  const viewer = useViewer(uuid);
  const actions = useCatalogActions(uuid);
  const [rating, setRating] = useState(0);
  const [comment, setComment] = useState("");
  const send = async () => {
    try {
      await actions.review.mutateAsync({ rating, comment: comment.trim() });
      pushToast("success", t.sent);
      setComment("");
      setRating(0);
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };
  const items = reviews.items;
  return (
    <section className="mp-section" data-testid="modpacks-reviews">
      <div className="mp-reviews__head">
        <h3 className="mp-section__title">{t.reviews}{reviews.total ? ` · ${formatNumber(reviews.total)}` : ""}</h3>
        <label className="mp-filter">
          <span className="mp-label">{t.reviewSort}</span>
          <select className="mp-select" value={sort} onChange={(e) => setSort(e.target.value === "popular" ? "popular" : "new")} data-testid="modpacks-review-sort">
            <option value="new">{t.reviewSorts.new}</option>
            <option value="popular">{t.reviewSorts.popular}</option>
          </select>
        </label>
      </div>
      <form className="mp-review-form" onSubmit={(e) => { e.preventDefault(); void send(); }} data-testid="modpacks-review-form">
        <div className="mp-rate" role="radiogroup" aria-label={t.yourRating}>
          {[1, 2, 3, 4, 5].map((n) => (
            <button key={n} type="button" role="radio" aria-checked={rating === n} aria-label={t.star(n)} className={`mp-rate__star${n <= rating ? " mp-rate__star--on" : ""}`} onClick={() => setRating(n)} data-testid={`modpacks-rate-${n}`}>
              <Star size={20} aria-hidden="true" />
            </button>
          ))}
        </div>
        <textarea className="mp-textarea" rows={3} value={comment} placeholder={t.commentHint} aria-label={t.comment} onChange={(e) => setComment(e.target.value)} data-testid="modpacks-review-text" />
        <div className="mp-review-form__actions">
          <Button variant="primary" type="submit" disabled={rating === 0} busy={actions.review.isPending} data-testid="modpacks-review-send">{t.send}</Button>
        </div>
      </form>
      {reviews.isPending ? (
        <Spinner label={t.reviewsLoading} />
      ) : reviews.isError ? (
        <ErrorState title={t.reviewsError} message={errorText(reviews.error)} onRetry={() => void reviews.refetch()} retryLabel={ru.app.retry} />
      ) : !items.length ? (
        <p className="mp-muted">{t.noReviews}</p>
      ) : (
        <>
          <ul className="mp-reviews">
            {items.map((r) => <ReviewRow key={reviewId(r)} review={r} uuid={uuid} owner={!!viewer.data?.owner} me={viewer.data?.me ?? ""} />)}
          </ul>
          {reviews.hasNextPage && (
            <Button onClick={() => void reviews.fetchNextPage()} busy={reviews.isFetchingNextPage} data-testid="modpacks-reviews-more">{t.moreReviews}</Button>
          )}
        </>
      )}
    </section>
  );
}

function ReviewRow({ review, uuid, owner, me }: { review: Review; uuid: string; owner: boolean; me: string }) {
  const actions = useCatalogActions(uuid);
  const id = reviewId(review);
  const mine = me !== "" && (String(review.user_id ?? "") === me || String(review.public_id ?? "") === me);
  const [asking, setAsking] = useState<"delete" | "report" | "reply" | null>(null);
  const [reason, setReason] = useState("spam");
  const [text, setText] = useState(review.reply?.comment ?? "");
  const act = async (work: () => Promise<unknown>, done: string) => {
    try {
      await work();
      pushToast("success", done);
      setAsking(null);
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };
  const like = async () => {
    try {
      await actions.like.mutateAsync(review);
    } catch (err) {
      pushToast("error", errorText(err));
    }
  };
  return (
    <li className="mp-review" data-testid="modpacks-review" data-rating={review.rating ?? 0} data-login={review.login || review.username || ""} data-mine={mine}>
      <div className="mp-review__head">
        {review.avatar ? <img className="mp-review__avatar" src={review.avatar} alt="" width={32} height={32} /> : <span className="mp-review__avatar" aria-hidden="true" />}
        <strong>{review.login || review.username}</strong>
        <Stars rating={review.rating ?? 0} />
        {review.created_at && <span className="mp-muted">{formatDate(review.created_at)}</span>}
        <button type="button" className="mp-like" aria-pressed={!!review.liked_by_me} aria-label={t.like} onClick={() => void like()}>
          <ThumbsUp size={14} aria-hidden="true" /> {formatNumber(review.like_count ?? 0)}
        </button>
      </div>
      {review.comment && <p className="mp-review__text">{review.comment}</p>}
      {review.reply?.comment && (
        <div className="mp-review__reply" data-testid="modpacks-review-reply">
          <strong>{t.ownerReply}</strong> {review.reply.comment}
        </div>
      )}
      <div className="mp-review__actions">
        {mine ? (
          <Button variant="ghost" icon={Trash2} onClick={() => setAsking("delete")} data-testid="modpacks-review-delete">{t.deleteReview}</Button>
        ) : (
          <Button variant="ghost" icon={Flag} onClick={() => setAsking("report")} data-testid="modpacks-review-report">{t.reportReview}</Button>
        )}
        {owner && (
          <Button variant="ghost" icon={MessageSquareReply} onClick={() => setAsking("reply")} data-testid="modpacks-review-answer">
            {review.reply?.comment ? t.editReply : t.answer}
          </Button>
        )}
        {owner && review.reply?.comment && (
          <Button variant="ghost" onClick={() => void act(() => actions.deleteReply.mutateAsync(id), t.replyDeleted)} data-testid="modpacks-review-reply-delete">{t.deleteReply}</Button>
        )}
      </div>
      {asking === "reply" && (
        <form className="mp-review-form" onSubmit={(e) => { e.preventDefault(); void act(() => actions.reply.mutateAsync({ review: id, comment: text.trim() }), t.replySent); }} data-testid="modpacks-reply-form">
          <textarea className="mp-textarea" rows={2} value={text} aria-label={t.answer} onChange={(e) => setText(e.target.value)} data-testid="modpacks-reply-text" />
          <div className="mp-review-form__actions">
            <Button onClick={() => setAsking(null)}>{t.cancel}</Button>
            <Button variant="primary" type="submit" disabled={!text.trim()} busy={actions.reply.isPending} data-testid="modpacks-reply-send">{t.send}</Button>
          </div>
        </form>
      )}
      {asking === "delete" && (
        <Dialog
          title={t.deleteReviewTitle}
          onClose={() => setAsking(null)}
          closeLabel={t.close}
          testId="modpacks-review-delete-dialog"
          footer={
            <>
              <Button onClick={() => setAsking(null)}>{t.cancel}</Button>
              <Button variant="danger" icon={Trash2} busy={actions.deleteReview.isPending} onClick={() => void act(() => actions.deleteReview.mutateAsync(), t.reviewDeleted)} data-testid="modpacks-review-delete-confirm">{t.deleteReview}</Button>
            </>
          }
        >
          <p>{t.deleteReviewText}</p>
        </Dialog>
      )}
      {asking === "report" && (
        <Dialog
          title={t.reportReviewTitle}
          onClose={() => setAsking(null)}
          closeLabel={t.close}
          testId="modpacks-review-report-dialog"
          footer={
            <>
              <Button onClick={() => setAsking(null)}>{t.cancel}</Button>
              <Button variant="danger" icon={Flag} busy={actions.reportReview.isPending} onClick={() => void act(() => actions.reportReview.mutateAsync({ review: id, reason }), t.reported)} data-testid="modpacks-review-report-send">{t.reportSend}</Button>
            </>
          }
        >
          <label className="mp-filter">
            <span className="mp-label">{t.reportReason}</span>
            <select className="mp-select" value={reason} onChange={(e) => setReason(e.target.value)} data-testid="modpacks-review-report-reason">
              {Object.entries(t.reasons).map(([k, v]) => <option key={k} value={k}>{v}</option>)}
            </select>
          </label>
        </Dialog>
      )}
    </li>
  );
}
