// The wallet: balance, top-up through a listed method (the payment page
// opens in the system browser, the page follows the payment), history.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { CreditCard, ExternalLink, Plus, Wallet } from "lucide-react";
import { errorText } from "../../bridge/call";
import { windowOps } from "../../bridge/window";
import { formatRub } from "../../i18n/format";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Field } from "../../ui/Field";
import { EmptyState, ErrorState, Spinner } from "../../ui/States";
import { commerceKeys, createTopup, paymentStatus, useMethods, useWallet } from "./api";
import { isFinal, parseAmount } from "./model";
import type { Payment } from "./types";

const t = ru.commerce;
const money = (a: string, cur = "RUB") => (cur === "RUB" ? formatRub(a) : `${a} ${cur}`);
const when = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" });

export function WalletTab({ openTopup, onTopupShown }: { openTopup: boolean; onTopupShown: () => void }) {
  const wallet = useWallet();
  const methods = useMethods();
  const [topup, setTopup] = useState(false);
  useEffect(() => {
    if (openTopup) {
      setTopup(true);
      onTopupShown();
    }
  }, [openTopup, onTopupShown]);
  if (wallet.isPending) return <Spinner label={t.loading} />;
  if (wallet.isError) return <ErrorState title={t.walletFailed} message={errorText(wallet.error)} onRetry={() => void wallet.refetch()} retryLabel={t.retry} />;
  const balances = Object.entries(wallet.data.balances ?? {});
  const payments = wallet.data.payments ?? [];
  return (
    <div className="commerce-scroll" data-testid="wallet">
      <section className="commerce-balance">
        <Wallet size={28} aria-hidden="true" />
        <div className="commerce-balance__body">
          <span className="commerce-label">{t.balance}</span>
          <span className="commerce-balance__value" data-testid="wallet-balance">{balances.length ? balances.map(([c, v]) => money(v, c)).join(" · ") : money("0")}</span>
        </div>
        <Button variant="primary" icon={Plus} onClick={() => setTopup(true)} data-testid="wallet-topup">{t.topUp}</Button>
      </section>
      <section className="commerce-panel">
        <h3>{t.history}</h3>
        {payments.length === 0 ? (
          <EmptyState icon={CreditCard} title={t.noPayments} />
        ) : (
          <ul className="commerce-rows" data-testid="wallet-history">
            {payments.map((p) => (
              <li key={p.public_id} className="commerce-row" data-testid="wallet-payment" data-status={p.status} data-id={p.public_id}>
                <span className="commerce-row__main">
                  <strong>{money(p.amount, p.currency)}</strong>
                  <span className="commerce-faint">{(methods.data ?? []).find((x) => x.provider === p.provider)?.title ?? p.provider}{p.is_test ? ` · ${t.test}` : ""}</span>
                </span>
                <span className="commerce-faint">{p.created_at ? when.format(new Date(p.created_at * 1000)) : ""}</span>
                <span className={`commerce-status commerce-status--${p.status}`}>{t.status(p.status)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
      {topup && <TopupDialog onClose={() => setTopup(false)} />}
    </div>
  );
}

const defaultTopup = "500";

// The top-up: a method and a sum; then the payment page in the browser and
// the payment's state read every two seconds until it is final.
function TopupDialog({ onClose }: { onClose: () => void }) {
  const methods = useMethods();
  const qc = useQueryClient();
  const [provider, setProvider] = useState("");
  // The usual sum is in the field, so the first «Перейти к оплате» pays it.
  const [amount, setAmount] = useState(defaultTopup);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [payment, setPayment] = useState<Payment | null>(null);
  const timer = useRef(0);
  const list = methods.data ?? [];
  const m = list.find((x) => x.provider === provider) ?? list[0];

  useEffect(() => () => window.clearTimeout(timer.current), []);
  useEffect(() => {
    if (!payment || isFinal(payment.status)) {
      if (payment) void qc.invalidateQueries({ queryKey: commerceKeys.history });
      return;
    }
    timer.current = window.setTimeout(() => {
      paymentStatus(payment.public_id).then(
        (r) => setPayment(r.payment),
        (e: unknown) => setError(errorText(e)),
      );
    }, 2000);
    return () => window.clearTimeout(timer.current);
  }, [payment, qc]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!m) return;
    const sum = parseAmount(amount, m.min_amount, m.max_amount);
    if (!sum) {
      setError(t.amountInvalid(money(m.min_amount), money(m.max_amount)));
      return;
    }
    setError(null);
    setBusy(true);
    try {
      const r = await createTopup(m.provider, sum);
      setPayment(r.payment);
      if (r.payment.pay_url) windowOps.openExternal(r.payment.pay_url);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title={t.topUpTitle} onClose={onClose} closeLabel={t.close} testId="wallet-topup-dialog">
      {payment ? (
        <div className="commerce-form" data-testid="wallet-payment-state" data-status={payment.status}>
          <p>{isFinal(payment.status) ? t.paymentDone(payment.status, money(payment.amount, payment.currency)) : t.paymentOpened}</p>
          {!isFinal(payment.status) && <Spinner label={t.waitingPayment} />}
          {payment.pay_url && !isFinal(payment.status) && (
            <Button variant="ghost" icon={ExternalLink} onClick={() => windowOps.openExternal(payment.pay_url)} data-testid="wallet-pay-link">{t.openAgain}</Button>
          )}
          {error && <div className="commerce-error" role="alert">{error}</div>}
          <div className="commerce-form__actions">
            <Button variant={isFinal(payment.status) ? "primary" : "secondary"} onClick={onClose} data-testid="wallet-topup-close">{isFinal(payment.status) ? t.done : t.close}</Button>
          </div>
        </div>
      ) : methods.isPending ? (
        <Spinner label={t.loading} />
      ) : methods.isError ? (
        <ErrorState title={t.methodsFailed} message={errorText(methods.error)} onRetry={() => void methods.refetch()} retryLabel={t.retry} />
      ) : (
        <form className="commerce-form" onSubmit={(e) => void submit(e)} noValidate>
          <fieldset className="commerce-methods">
            <legend className="commerce-label">{t.method}</legend>
            {list.map((x) => (
              <label key={x.provider} className={`commerce-method${m?.provider === x.provider ? " commerce-method--on" : ""}`} data-testid={`wallet-method-${x.provider}`}>
                <input type="radio" name="provider" value={x.provider} checked={m?.provider === x.provider} onChange={() => setProvider(x.provider)} />
                <span>{x.title}</span>
                <span className="commerce-faint">{t.limits(money(x.min_amount), money(x.max_amount))}{x.test_mode ? ` · ${t.test}` : ""}</span>
              </label>
            ))}
          </fieldset>
          <Field label={t.amount} error={error} testId="wallet-amount">
            {({ id, describedBy, invalid }) => <input id={id} className="commerce-input" inputMode="decimal" value={amount} onChange={(e) => setAmount(e.target.value)} aria-describedby={describedBy} aria-invalid={invalid} />}
          </Field>
          <div className="commerce-quick">
            {["100", "300", "500", "1000"].map((v) => (
              <button key={v} type="button" className="commerce-pill" onClick={() => setAmount(v)}>{money(v)}</button>
            ))}
          </div>
          <div className="commerce-form__actions">
            <Button onClick={onClose}>{t.cancel}</Button>
            <Button type="submit" variant="primary" icon={ExternalLink} busy={busy} disabled={!m} data-testid="wallet-topup-submit">{t.toPayment}</Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}
