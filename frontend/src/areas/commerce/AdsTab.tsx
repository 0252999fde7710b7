// The ad marketplace: the placements, a placement's calendar, booking a
// day or hours at the fixed price, bids on auction days, and the player's
// own bookings and bids.
import { useMemo, useState } from "react";
import { CalendarDays, Gavel, Megaphone } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatRub } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Field } from "../../ui/Field";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useActiveAds, useBid, useBook, useCalendar, useMyAds, useOwnServers, usePlacements } from "./api";
import { dayRange, freeHours, hoursFree } from "./model";
import type { CalendarDay } from "./types";

const t = ru.commerce;
const DAYS = 14;
const money = (a: string) => formatRub(a);
const dayName = new Intl.DateTimeFormat("ru-RU", { weekday: "short", day: "numeric", month: "short" });

export function AdsTab() {
  const placements = usePlacements();
  const [placement, setPlacement] = useState("");
  const range = useMemo(() => dayRange(new Date(), DAYS), []);
  const items = placements.data?.items ?? [];
  const current = placement || items[0]?.key || "";
  const calendar = useCalendar(current, range.from, range.to);
  const active = useActiveAds(current);
  const [day, setDay] = useState<CalendarDay | null>(null);

  if (placements.isPending) return <Spinner label={t.loading} />;
  if (placements.isError) return <ErrorState title={t.adsFailed} message={errorText(placements.error)} onRetry={() => void placements.refetch()} retryLabel={t.retry} />;
  if (!placements.data.enabled || items.length === 0) return <EmptyState icon={Megaphone} title={t.adsOff} />;

  const days = calendar.data?.days ?? [];
  return (
    <div className="commerce-scroll" data-testid="ads">
      <div className="commerce-placements" role="radiogroup" aria-label={t.placement}>
        {items.map((p) => (
          <button key={p.key} type="button" role="radio" aria-checked={current === p.key} className={`commerce-placement${current === p.key ? " commerce-placement--on" : ""}`} disabled={!p.enabled} onClick={() => { setPlacement(p.key); setDay(null); }} data-testid={`ads-placement-${p.key}`}>
            <strong>{p.title}</strong>
            <span className="commerce-faint">{t.placementPrice(money(p.day_price), money(p.hour_price), p.slot_count)}</span>
            <span className="commerce-chip">{p.sell_mode === "auction" ? t.auction : t.fixed}</span>
          </button>
        ))}
      </div>
      {(active.data ?? []).length > 0 && (
        <div className="commerce-faint" data-testid="ads-active">{t.activeNow((active.data ?? []).map((a) => a.server_name).join(", "))}</div>
      )}
      <section className="commerce-panel">
        <h3><CalendarDays size={18} aria-hidden="true" /> {t.calendar}</h3>
        {calendar.isPending ? (
          <Spinner label={t.loading} />
        ) : calendar.isError ? (
          <ErrorState title={t.calendarFailed} message={errorText(calendar.error)} onRetry={() => void calendar.refetch()} retryLabel={t.retry} />
        ) : (
          <div className="commerce-calendar" data-testid="ads-calendar">
            {days.map((d) => {
              const free = freeHours(d.busy_hours).length;
              const state = d.auction ? "auction" : d.day_available ? "free" : free > 0 ? "partial" : "busy";
              return (
                <button key={d.day} type="button" className={`commerce-day commerce-day--${state}${day?.day === d.day ? " commerce-day--on" : ""}`} onClick={() => setDay(d)} aria-pressed={day?.day === d.day} data-testid="ads-day" data-day={d.day} data-state={state}>
                  <span className="commerce-day__name">{dayName.format(new Date(`${d.day}T12:00:00`))}</span>
                  <span className="commerce-day__price">{d.auction ? t.fromBid(money(d.auction.min_bid)) : money(d.day_price)}</span>
                  <span className="commerce-faint">{t.dayState[state]}</span>
                </button>
              );
            })}
          </div>
        )}
      </section>
      {day && <DayPanel key={`${current}:${day.day}`} placement={current} day={day} onDone={() => setDay(null)} />}
      <MyAds />
    </div>
  );
}

function DayPanel({ placement, day, onDone }: { placement: string; day: CalendarDay; onDone: () => void }) {
  const servers = useOwnServers();
  const book = useBook();
  const bid = useBid();
  const [server, setServer] = useState(0);
  const [kind, setKind] = useState<"day" | "hours">(day.day_available ? "day" : "hours");
  const free = freeHours(day.busy_hours);
  const [from, setFrom] = useState(free[0] ?? 0);
  const [to, setTo] = useState(Math.min(24, (free[0] ?? 0) + 1));
  const [amount, setAmount] = useState(day.auction?.min_bid ?? "");
  const [error, setError] = useState<string | null>(null);
  const own = servers.data ?? [];
  const chosen = server || own[0]?.id || 0;
  const price = kind === "day" ? Number(day.day_price) : Number(day.hour_price) * Math.max(0, to - from);

  const submit = () => {
    if (!chosen) return setError(t.needServer);
    setError(null);
    if (day.auction) {
      const n = Number(amount.replace(",", "."));
      if (!(n >= Number(day.auction.min_bid))) return setError(t.bidTooLow(money(day.auction.min_bid)));
      bid.mutate({ placement, serverId: chosen, day: day.day, amount: n.toFixed(0) }, { onSuccess: (r) => { pushToast("success", r.message || t.bidPlaced); onDone(); }, onError: (e) => setError(errorText(e)) });
      return;
    }
    if (kind === "hours" && !hoursFree(day.busy_hours, from, to)) return setError(t.hoursBusy);
    book.mutate(
      { placement, serverId: chosen, day: day.day, kind, fromHour: kind === "hours" ? from : 0, toHour: kind === "hours" ? to : 24 },
      { onSuccess: (r) => { pushToast("success", r.message || t.booked); onDone(); }, onError: (e) => setError(errorText(e)) },
    );
  };
  return (
    <section className="commerce-panel commerce-form" data-testid="ads-day-panel" data-day={day.day}>
      <h3>{day.auction ? <Gavel size={18} aria-hidden="true" /> : <CalendarDays size={18} aria-hidden="true" />} {t.dayTitle(dayName.format(new Date(`${day.day}T12:00:00`)))}</h3>
      {servers.isSuccess && own.length === 0 ? (
        <div className="commerce-note">{t.noOwnServers}</div>
      ) : (
        <Field label={t.server}>
          {({ id }) => (
            <select id={id} className="commerce-input" value={chosen} onChange={(e) => setServer(Number(e.target.value))} data-testid="ads-server">
              {own.map((s) => <option key={s.id} value={s.id}>{s.head_name || s.address}</option>)}
            </select>
          )}
        </Field>
      )}
      {day.auction ? (
        <>
          <p className="commerce-faint">{t.auctionInfo(money(day.auction.min_bid), (day.auction.bids ?? []).length)}</p>
          <ul className="commerce-rows">
            {(day.auction.bids ?? []).map((b, i) => <li key={i} className="commerce-row"><span className="commerce-row__main">{b.server_name}{b.mine ? ` · ${t.mine}` : ""}</span><strong>{money(b.amount)}</strong></li>)}
          </ul>
          <Field label={t.bid}>{({ id }) => <input id={id} className="commerce-input" inputMode="numeric" value={amount} onChange={(e) => setAmount(e.target.value)} data-testid="ads-bid-amount" />}</Field>
        </>
      ) : (
        <>
          <div className="commerce-kind" role="radiogroup" aria-label={t.kind}>
            <label><input type="radio" checked={kind === "day"} disabled={!day.day_available} onChange={() => setKind("day")} /> {t.wholeDay(money(day.day_price))}</label>
            <label><input type="radio" checked={kind === "hours"} disabled={free.length === 0} onChange={() => setKind("hours")} /> {t.byHours(money(day.hour_price))}</label>
          </div>
          {kind === "hours" && (
            <div className="commerce-form__row">
              <Field label={t.fromHour}>{({ id }) => <select id={id} className="commerce-input" value={from} onChange={(e) => setFrom(Number(e.target.value))}>{free.map((h) => <option key={h} value={h}>{`${h}:00`}</option>)}</select>}</Field>
              <Field label={t.toHour}>{({ id }) => <select id={id} className="commerce-input" value={to} onChange={(e) => setTo(Number(e.target.value))}>{Array.from({ length: 24 }, (_, i) => i + 1).filter((h) => h > from).map((h) => <option key={h} value={h}>{`${h}:00`}</option>)}</select>}</Field>
            </div>
          )}
          <div className="commerce-quote"><span>{t.price}</span><strong data-testid="ads-price">{money(String(price))}</strong></div>
        </>
      )}
      {error && <div className="commerce-error" role="alert" data-testid="ads-error">{error}</div>}
      <div className="commerce-form__actions">
        <Button onClick={onDone}>{t.cancel}</Button>
        <Button variant="primary" busy={book.isPending || bid.isPending} disabled={own.length === 0} onClick={submit} data-testid="ads-book">{day.auction ? t.placeBid : t.book}</Button>
      </div>
    </section>
  );
}

function MyAds() {
  const my = useMyAds();
  const rows: (Record<string, unknown> & { _kind: string })[] = [
    ...(my.data?.bookings ?? []).map((b) => ({ ...b, _kind: "booking" })),
    ...(my.data?.bids ?? []).map((b) => ({ ...b, _kind: "bid" })),
  ];
  return (
    <section className="commerce-panel">
      <h3>{t.myAds}</h3>
      {my.isPending ? <Spinner label={t.loading} /> : my.isError ? (
        <ErrorState title={t.adsFailed} message={errorText(my.error)} onRetry={() => void my.refetch()} retryLabel={t.retry} />
      ) : rows.length === 0 ? <div className="commerce-faint">{t.noAds}</div> : (
        <ul className="commerce-rows" data-testid="ads-my">
          {rows.map((b, i) => (
            <li key={String(b.id ?? i)} className="commerce-row" data-testid="ads-my-row" data-day={String(b.day ?? "")}>
              <span className="commerce-row__main">
                <strong>{String(b.placement ?? "")}</strong>
                <span className="commerce-faint">{String(b.day ?? "")} · {b._kind === "bid" ? t.bid : t.bookingWord}</span>
              </span>
              <span>{money(String(b.price ?? b.amount ?? ""))}</span>
              <span className={`commerce-status commerce-status--${String(b.status ?? "")}`}>{t.adStatus(String(b.status ?? ""))}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
