// Hosted servers: the plans and the order paid from the wallet, the
// player's servers, and a server's own panel.
import { useEffect, useMemo, useState, type FormEvent } from "react";
import { Cpu, HardDrive, KeyRound, MemoryStick, Plus, Server, ShoppingCart, Users, Wallet } from "lucide-react";
import { errorText } from "../../bridge/call";
import { formatMegabytes, formatRub } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { accessBuy, accessOffer, loaderVersions, quote, useBalance, useHostedServers, useHostingCatalog, useOrder, useOrderAction, useOrders } from "./api";
import { powerState } from "./model";
import { ServerPanel } from "./ServerPanel";
import type { HostingCatalog, Plan, Quote } from "./types";

const t = ru.servers;

export function HostingView({ openUuid, onOpen, onTopUp }: { openUuid: string | null; onOpen: (uuid: string | null) => void; onTopUp: () => void }) {
  if (openUuid) return <ServerPanel uuid={openUuid} onBack={() => onOpen(null)} />;
  return <HostingHome onOpen={onOpen} onTopUp={onTopUp} />;
}

function HostingHome({ onOpen, onTopUp }: { onOpen: (uuid: string) => void; onTopUp: () => void }) {
  const catalog = useHostingCatalog();
  const servers = useHostedServers();
  const balance = useBalance();
  const [ordering, setOrdering] = useState<Plan | null>(null);
  const [access, setAccess] = useState(false);
  return (
    <div className="servers-hosting" data-testid="hosting-home">
      <div className="servers-panel__head">
        <h3>{t.myHosted}</h3>
        <div className="servers-balance" data-testid="hosting-balance">
          <Wallet size={16} aria-hidden="true" /> {t.balance}: <strong>{balance.isSuccess ? formatRub(balance.data) : "…"}</strong>
          <Button variant="ghost" onClick={onTopUp} data-testid="hosting-topup">{t.topUp}</Button>
          <Button variant="ghost" icon={KeyRound} onClick={() => setAccess(true)} data-testid="hosting-access-open">{t.accessBuy}</Button>
        </div>
      </div>
      {servers.isPending ? (
        <Spinner label={t.loading} />
      ) : servers.isError ? (
        <ErrorState title={t.hostedFailed} message={errorText(servers.error)} onRetry={() => void servers.refetch()} retryLabel={t.retry} />
      ) : servers.data.length === 0 ? (
        <EmptyState icon={Server} title={t.noHosted}>{t.noHostedHint}</EmptyState>
      ) : (
        <ul className="servers-hosted-list" data-testid="hosting-servers">
          {servers.data.map((s) => {
            const st = powerState(s.status);
            return (
              <li key={s.uuid}>
                <button type="button" className="servers-hosted" onClick={() => onOpen(s.uuid)} data-testid="hosting-server" data-uuid={s.uuid} data-name={s.name}>
                  <span className={`servers-dot servers-dot--${st}`} aria-hidden="true" />
                  <span className="servers-hosted__body">
                    <strong>{s.name}</strong>
                    <span className="servers-faint">{s.domain || s.address} · {s.core} {s.version}</span>
                  </span>
                  <span className="servers-chip">{t.power[st]}</span>
                  {s.expires_at ? <span className="servers-faint">{t.paidUntil(new Date(s.expires_at * 1000))}</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
      )}

      <Orders />

      <h3>{t.plans}</h3>
      {catalog.isPending ? (
        <Spinner label={t.loading} />
      ) : catalog.isError ? (
        <ErrorState title={t.plansFailed} message={errorText(catalog.error)} onRetry={() => void catalog.refetch()} retryLabel={t.retry} />
      ) : (
        <>
          {!catalog.data.available && <div className="servers-note">{t.noCapacity}</div>}
          <div className="servers-plans" data-testid="hosting-plans">
            {(catalog.data.plans ?? []).map((p) => (
              <article key={p.id} className="servers-plan" data-testid="hosting-plan" data-plan-id={p.id}>
                <h4>{p.name}</h4>
                <div className="servers-plan__price">{formatRub(p.price)}<span className="servers-faint"> {t.perMonth}</span></div>
                <ul className="servers-plan__specs">
                  {p.ram_mb ? <li><MemoryStick size={14} aria-hidden="true" /> {formatMegabytes(p.ram_mb)}</li> : null}
                  {p.cpu ? <li><Cpu size={14} aria-hidden="true" /> {t.cores(p.cpu)}</li> : null}
                  {p.disk_gb ? <li><HardDrive size={14} aria-hidden="true" /> {t.disk(p.disk_gb)}</li> : null}
                  {p.players ? <li><Users size={14} aria-hidden="true" /> {t.players(p.players)}</li> : null}
                </ul>
                <Button variant="primary" icon={ShoppingCart} disabled={!catalog.data.available} onClick={() => setOrdering(p)} data-testid="hosting-plan-order">{t.order}</Button>
              </article>
            ))}
          </div>
        </>
      )}
      {ordering && catalog.data && (
        <OrderDialog plan={ordering} catalog={catalog.data} balance={balance.data} onClose={() => setOrdering(null)} onDone={(uuid) => { setOrdering(null); if (uuid) onOpen(uuid); }} onTopUp={onTopUp} />
      )}
      {access && <AccessDialog onClose={() => setAccess(false)} />}
    </div>
  );
}

function Orders() {
  const orders = useOrders();
  const action = useOrderAction();
  const pending = (orders.data ?? []).filter((o) => o.status === "pending");
  if (pending.length === 0) return null;
  return (
    <section className="servers-panel" data-testid="hosting-orders">
      <h3>{t.pendingOrders}</h3>
      <ul className="servers-rows">
        {pending.map((o) => (
          <li key={o.id} className="servers-row" data-testid="hosting-order">
            <span>{o.name} · {o.plan_name} · {t.months(o.months ?? 1)}</span>
            <strong>{formatRub(o.amount)}</strong>
            <Button variant="primary" busy={action.isPending} onClick={() => action.mutate({ id: o.id, action: "pay" }, { onError: (e) => pushToast("error", errorText(e)) })}>{t.pay}</Button>
            <Button variant="ghost" onClick={() => action.mutate({ id: o.id, action: "read" }, { onError: (e) => pushToast("error", errorText(e)) })}>{t.refreshOrder}</Button>
            <Button variant="ghost" onClick={() => action.mutate({ id: o.id, action: "cancel" }, { onError: (e) => pushToast("error", errorText(e)) })}>{t.cancelOrder}</Button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function OrderDialog({ plan, catalog, balance, onClose, onDone, onTopUp }: { plan: Plan; catalog: HostingCatalog & { available: boolean }; balance: string | undefined; onClose: () => void; onDone: (uuid: string | undefined) => void; onTopUp: () => void }) {
  const periods = catalog.periods?.length ? catalog.periods : [1];
  const cores = catalog.cores ?? [{ id: "paper", title: "Paper" }];
  const [months, setMonths] = useState(periods[0]!);
  const [name, setName] = useState("");
  const [core, setCore] = useState(cores[0]!.id);
  const [version, setVersion] = useState(catalog.versions?.[0] ?? "1.21.1");
  const [promo, setPromo] = useState("");
  const [price, setPrice] = useState<Quote | null>(null);
  const [priceError, setPriceError] = useState<string | null>(null);
  const [loaders, setLoaders] = useState<string[]>([]);
  const [nameError, setNameError] = useState<string | null>(null);
  const order = useOrder();

  useEffect(() => {
    let live = true;
    const id = window.setTimeout(() => {
      quote(plan.id, months, promo).then(
        (q) => live && (setPrice(q), setPriceError(null)),
        (e: unknown) => live && setPriceError(errorText(e)),
      );
    }, 200);
    return () => {
      live = false;
      window.clearTimeout(id);
    };
  }, [plan.id, months, promo]);
  useEffect(() => {
    let live = true;
    if (core === "vanilla" || core === "paper") {
      setLoaders([]);
      return;
    }
    loaderVersions(core, version).then((v) => live && setLoaders(v), () => live && setLoaders([]));
    return () => {
      live = false;
    };
  }, [core, version]);

  const total = price?.total ?? String(Number(plan.price ?? 0) * months);
  const short = balance !== undefined && Number.parseFloat(balance) < Number.parseFloat(total);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (name.trim().length < 2) {
      setNameError(t.serverNameShort);
      return;
    }
    setNameError(null);
    order.mutate(
      { planId: plan.id, months, name, core, version, promo },
      {
        onSuccess: (o) => {
          pushToast("success", t.ordered(o.name ?? name));
          onDone(o.server_uuid || undefined);
        },
      },
    );
  };
  return (
    <Dialog title={t.orderTitle(plan.name)} onClose={onClose} closeLabel={t.close} testId="hosting-order-dialog">
      <form className="servers-form" onSubmit={submit}>
        <Field label={t.serverName} error={nameError} testId="hosting-order-name">
          {({ id, describedBy, invalid }) => <input id={id} className="servers-input" value={name} onChange={(e) => setName(e.target.value)} aria-describedby={describedBy} aria-invalid={invalid} />}
        </Field>
        <div className="servers-form__row">
          <Field label={t.core}>
            {({ id }) => (
              <select id={id} className="servers-select" value={core} onChange={(e) => setCore(e.target.value)} data-testid="hosting-order-core">
                {cores.map((c) => <option key={c.id} value={c.id}>{c.title ?? c.id}</option>)}
              </select>
            )}
          </Field>
          <Field label={t.version}>
            {({ id }) => (
              <select id={id} className="servers-select" value={version} onChange={(e) => setVersion(e.target.value)}>
                {(catalog.versions ?? [version]).map((v) => <option key={v} value={v}>{v}</option>)}
              </select>
            )}
          </Field>
          <Field label={t.period}>
            {({ id }) => (
              <select id={id} className="servers-select" value={months} onChange={(e) => setMonths(Number(e.target.value))} data-testid="hosting-order-months">
                {periods.map((m) => <option key={m} value={m}>{t.months(m)}</option>)}
              </select>
            )}
          </Field>
        </div>
        {loaders.length > 0 && <div className="servers-faint">{t.loaderVersions(loaders.slice(0, 5).join(", "))}</div>}
        <Field label={t.promo}>{({ id }) => <input id={id} className="servers-input" value={promo} onChange={(e) => setPromo(e.target.value)} />}</Field>
        <div className="servers-quote" data-testid="hosting-order-total">
          {priceError ? <span className="servers-error">{priceError}</span> : (
            <>
              <span>{t.total2}</span>
              <strong>{formatRub(total)}</strong>
              {price?.discount_percent ? <span className="servers-chip">−{price.discount_percent}%</span> : null}
            </>
          )}
        </div>
        <div className="servers-faint">{t.payFromWallet(balance !== undefined ? formatRub(balance) : "…")}</div>
        {short && (
          <div className="servers-note" data-testid="hosting-order-short">
            {t.notEnough} <Button variant="ghost" onClick={onTopUp}>{t.topUp}</Button>
          </div>
        )}
        {order.isError && <div className="servers-error" role="alert" data-testid="hosting-order-error">{errorText(order.error)}</div>}
        <div className="servers-form__actions">
          <Button onClick={onClose}>{t.cancel}</Button>
          <Button type="submit" variant="primary" icon={Plus} busy={order.isPending} data-testid="hosting-order-submit">{t.orderAndPay(formatRub(total))}</Button>
        </div>
      </form>
    </Dialog>
  );
}

function AccessDialog({ onClose }: { onClose: () => void }) {
  const [code, setCode] = useState("");
  const [nick, setNick] = useState("");
  const [offer, setOffer] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const wrap = async (f: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const desc = useMemo(() => (offer ? `${String(offer.server_name ?? "")} — ${formatRub(offer.price as string)} · ${String(offer.description ?? "")}` : ""), [offer]);
  return (
    <Dialog title={t.accessBuy} onClose={onClose} closeLabel={t.close} testId="hosting-access-dialog">
      <div className="servers-form">
        <Field label={t.accessCode}>{({ id }) => <input id={id} className="servers-input" value={code} onChange={(e) => setCode(e.target.value)} />}</Field>
        <Button busy={busy} disabled={!code.trim()} onClick={() => void wrap(async () => setOffer(await accessOffer(code)))}>{t.accessFind}</Button>
        {offer && (
          <>
            <div className="servers-note">{desc}</div>
            <Field label={t.nick}>{({ id }) => <input id={id} className="servers-input" value={nick} onChange={(e) => setNick(e.target.value)} />}</Field>
            <Button variant="primary" busy={busy} disabled={!nick.trim()} onClick={() => void wrap(async () => { await accessBuy(code.trim(), nick.trim()); pushToast("success", t.accessBought); onClose(); })}>{t.buy}</Button>
          </>
        )}
        {error && <div className="servers-error" role="alert">{error}</div>}
      </div>
    </Dialog>
  );
}

