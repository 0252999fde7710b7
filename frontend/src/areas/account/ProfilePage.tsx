import { useEffect, useState, type ReactNode } from "react";
import { KeyRound, Link2, Mail, RefreshCw, Save, Search } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatNumber } from "../../i18n/format";
import { Button } from "../../ui/Button";
import { Field } from "../../ui/Field";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import {
  changeAccountPassword,
  checkNickname,
  confirmEmailCode,
  requestEmail,
  requestOldEmailCode,
  requestPasswordChange,
  useAuthStatus,
  useLinkMicrosoft,
  useModerationBans,
  useOfficialSkin,
  useOfficialSkinModel,
  useOfficialSkinPreset,
  usePartnerToken,
  usePatchLogin,
  usePatchNickname,
  useProfile,
  useReloadProfile,
  useRenewPartnerToken,
  useSkinModel,
  useSkinPreset,
  useUploadOfficialSkin,
  useUploadSkin,
  useYggSkin,
  verifyOldEmail,
} from "./api";
import { Avatar } from "./Avatar";
import { AvatarEditor } from "./AvatarEditor";
import { PasswordInput } from "./PasswordInput";
import { SkinEditor } from "./SkinEditor";
import type { ProfileUser, SkinModel } from "./types";
import { MIN_PASSWORD, nicknameError, nicknameReasonText } from "./validate";
import "./account.css";

const P = ru.account.profile;

export default function ProfilePage() {
  const profile = useProfile();
  const reload = useReloadProfile();
  const status = useAuthStatus();
  if (profile.isPending) return <Spinner label={ru.app.loading} />;
  if (profile.isError)
    return <ErrorState title={P.loadFailed} message={errorText(profile.error)} onRetry={() => void profile.refetch()} retryLabel={ru.app.retry} />;
  const u = profile.data.user;
  const nickname = u.unofficial?.username || u.official?.username || u.login;
  const official = Boolean(status.data?.officialAuthorized);
  return (
    <div className="account-profile" data-testid="profile-page">
      <header className="account-profile__head">
        <Avatar src={u.avatar} name={nickname} size={56} testId="profile-head-avatar" />
        <div className="account-profile__who">
          <h1 data-testid="profile-nickname">{nickname}</h1>
          <div className="account__muted">
            {u.login} · {u.email}
          </div>
        </div>
        <Button icon={RefreshCw} busy={reload.isPending} onClick={() => reload.mutate(undefined, { onError: (e) => pushToast("error", errorText(e)) })} data-testid="profile-refresh">
          {P.refresh}
        </Button>
      </header>
      <div className="account-profile__grid">
        <Card title={P.account}>
          <AccountFields user={u} nickname={nickname} />
        </Card>
        <Card title={P.avatar}>
          <AvatarEditor current={u.avatar} name={nickname} />
        </Card>
        <Card title={P.skin} wide>
          <MakerSkin />
        </Card>
        {official && (
          <Card title={P.officialSkin} wide>
            <OfficialSkinCard />
          </Card>
        )}
        <Card title={P.security}>
          <PasswordChange />
          <EmailChange />
        </Card>
        <Card title={P.microsoft}>
          <MicrosoftLink linked={status.data?.officialUsername || ""} />
        </Card>
        <Card title={P.bans}>
          <Bans />
        </Card>
        <Card title={P.partner}>
          <Partner />
        </Card>
      </div>
    </div>
  );
}

function Card({ title, wide, children }: { title: string; wide?: boolean; children: ReactNode }) {
  return (
    <section className={`account-card${wide ? " account-card--wide" : ""}`}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function Fact({ label, value, testId }: { label: string; value: ReactNode; testId?: string }) {
  return (
    <div className="account-fact">
      <dt>{label}</dt>
      <dd data-testid={testId}>{value}</dd>
    </div>
  );
}

function AccountFields({ user: u, nickname }: { user: ProfileUser; nickname: string }) {
  const [login, setLogin] = useState(u.login);
  const [nick, setNick] = useState(nickname);
  const [errors, setErrors] = useState<{ login?: string; nick?: string }>({});
  const [nickOk, setNickOk] = useState(false);
  const patchLogin = usePatchLogin();
  const patchNick = usePatchNickname();
  useEffect(() => setLogin(u.login), [u.login]);
  useEffect(() => setNick(nickname), [nickname]);

  const saveLogin = async () => {
    try {
      const r = await patchLogin.mutateAsync(login.trim());
      if (!r.status) return setErrors((e) => ({ ...e, login: r.message || r.error || ru.account.errors.failed }));
      pushToast("success", P.saved);
    } catch (err) {
      setErrors((e) => ({ ...e, login: errorText(err) }));
    }
  };
  const check = async () => {
    const local = nicknameError(nick);
    if (local) return setErrors((e) => ({ ...e, nick: local }));
    try {
      const r = await checkNickname(nick.trim());
      if (r.available) setNickOk(true);
      else setErrors((e) => ({ ...e, nick: nicknameReasonText(r.reason, r.message) }));
    } catch (err) {
      setErrors((e) => ({ ...e, nick: errorText(err) }));
    }
  };
  const saveNick = async () => {
    const local = nicknameError(nick);
    if (local) return setErrors((e) => ({ ...e, nick: local }));
    try {
      const r = await patchNick.mutateAsync(nick.trim());
      if (!r.status) return setErrors((e) => ({ ...e, nick: r.message || r.error || ru.account.errors.failed }));
      pushToast("success", P.saved);
    } catch (err) {
      setErrors((e) => ({ ...e, nick: errorText(err) }));
    }
  };
  return (
    <div className="account-fields">
      <Field label={P.login} error={errors.login} testId="profile-login">
        {({ id, describedBy, invalid }) => (
          <div className="account__row">
            <input
              id={id}
              value={login}
              aria-describedby={describedBy}
              aria-invalid={invalid || undefined}
              onChange={(e) => {
                setLogin(e.currentTarget.value);
                setErrors((x) => ({ ...x, login: undefined }));
              }}
              data-testid="profile-login-input"
            />
            <Button icon={Save} disabled={login.trim() === u.login || !login.trim()} busy={patchLogin.isPending} onClick={() => void saveLogin()} data-testid="profile-login-save">
              {P.save}
            </Button>
          </div>
        )}
      </Field>
      <Field label={P.nickname} hint={nickOk ? P.nicknameFree : ru.account.usernameHint} error={errors.nick} testId="profile-nick">
        {({ id, describedBy, invalid }) => (
          <div className="account__row">
            <input
              id={id}
              value={nick}
              aria-describedby={describedBy}
              aria-invalid={invalid || undefined}
              onChange={(e) => {
                setNick(e.currentTarget.value);
                setNickOk(false);
                setErrors((x) => ({ ...x, nick: undefined }));
              }}
              data-testid="profile-nick-input"
            />
            <Button variant="ghost" icon={Search} disabled={nick.trim() === nickname} onClick={() => void check()} data-testid="profile-nick-check">
              {P.check}
            </Button>
            <Button icon={Save} disabled={nick.trim() === nickname} busy={patchNick.isPending} onClick={() => void saveNick()} data-testid="profile-nick-save">
              {P.save}
            </Button>
          </div>
        )}
      </Field>
      <dl className="account-facts">
        <Fact label={P.email} value={`${u.email} · ${u.email_confirmed ? P.emailConfirmed : P.emailUnconfirmed}`} testId="profile-email" />
        <Fact label={P.publicId} value={String(u.public_id)} testId="profile-public-id" />
        <Fact label={P.regType} value={u.reg_type || "—"} />
        <Fact label={P.license} value={u.has_license ? P.licenseYes : P.licenseNo} />
        <Fact label={P.friendsLabel} value={P.friends(u.friends?.length ?? 0, u.max_friends)} />
        <Fact
          label={P.balance}
          value={Object.entries(u.balances ?? {}).map(([cur, v]) => `${formatNumber(Number(v) || 0)} ${cur}`).join(" · ") || u.balance || "0"}
        />
      </dl>
    </div>
  );
}

function modelOf(m: string | undefined): SkinModel {
  return m?.trim().toLowerCase() === "slim" ? "slim" : "classic";
}

function MakerSkin() {
  const skin = useYggSkin();
  const upload = useUploadSkin();
  const preset = useSkinPreset();
  const model = useSkinModel();
  if (skin.isPending) return <Spinner label={ru.app.loading} />;
  if (skin.isError) return <ErrorState title={P.skin} message={errorText(skin.error)} onRetry={() => void skin.refetch()} retryLabel={ru.app.retry} />;
  const url = skin.data.skin_hash && skin.data.skin_hash !== "default" ? skin.data.skin_url : undefined;
  return <SkinEditor prefix="profile-skin" currentUrl={url || undefined} currentModel={modelOf(skin.data.model)} upload={upload} preset={preset} setModel={model} />;
}

function OfficialSkinCard() {
  const prof = useOfficialSkin(true);
  const upload = useUploadOfficialSkin();
  const preset = useOfficialSkinPreset();
  const model = useOfficialSkinModel();
  if (prof.isPending) return <Spinner label={ru.app.loading} />;
  if (prof.isError) return <ErrorState title={P.officialSkin} message={errorText(prof.error)} onRetry={() => void prof.refetch()} retryLabel={ru.app.retry} />;
  const active = prof.data.skins?.find((s) => s.state.trim().toLowerCase() === "active" && s.url.trim());
  const capes = prof.data.capes ?? [];
  return (
    <>
      <SkinEditor prefix="profile-official-skin" currentUrl={active?.url} currentModel={modelOf(active?.variant)} upload={upload} preset={preset} setModel={model} />
      <h3 className="account-card__sub">{P.capes}</h3>
      {capes.length === 0 ? (
        <p className="account__muted">{P.capesNone}</p>
      ) : (
        <ul className="account-capes">
          {capes.map((c) => (
            <li key={c.id} className={c.state.toLowerCase() === "active" ? "account-capes__on" : undefined}>
              {c.alias || c.id}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

// One step of a multi-step flow at a time: busy while it runs, its failure kept.
function useAction() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const act = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, act };
}

function PasswordChange() {
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [next, setNext] = useState("");
  const { busy, error, act } = useAction();
  return (
    <div className="account-flow">
      {!sentTo ? (
        <Button
          icon={KeyRound}
          busy={busy}
          onClick={() =>
            void act(async () => {
              const r = await requestPasswordChange();
              if (!r.status) throw new Error(r.message || r.error || ru.account.errors.failed);
              setSentTo(r.email);
            })
          }
          data-testid="profile-password-code"
        >
          {P.passwordCode}
        </Button>
      ) : (
        <>
          <p className="account__muted">{P.codeSent(sentTo)}</p>
          <Field label={P.code} testId="profile-password-code-field">
            {({ id }) => <input id={id} value={code} inputMode="numeric" autoComplete="one-time-code" onChange={(e) => setCode(e.currentTarget.value)} />}
          </Field>
          <Field label={P.newPassword} testId="profile-new-password">
            {({ id, describedBy, invalid }) => <PasswordInput id={id} value={next} onChange={setNext} describedBy={describedBy} invalid={invalid} autoComplete="new-password" testId="profile-new-password-input" />}
          </Field>
          <Button
            variant="primary"
            busy={busy}
            disabled={!code.trim() || next.length < MIN_PASSWORD}
            onClick={() =>
              void act(async () => {
                await changeAccountPassword(code.trim(), next);
                setNext("");
                setCode("");
                setSentTo(null);
                pushToast("success", P.passwordChanged);
              })
            }
          >
            {P.changePassword}
          </Button>
        </>
      )}
      {error && (
        <div className="kx-field__error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

function EmailChange() {
  const [step, setStep] = useState<"start" | "old" | "new" | "confirm">("start");
  const [code, setCode] = useState("");
  const [email, setEmail] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const { busy, error, act } = useAction();
  const sent = (r: { status: boolean; email: string; message?: string; error?: string }) => {
    if (!r.status) throw new Error(r.message || r.error || ru.account.errors.failed);
    setNote(P.codeSent(r.email));
  };
  return (
    <div className="account-flow">
      <h3 className="account-card__sub">{P.emailChange}</h3>
      {note && <p className="account__muted">{note}</p>}
      {step === "start" && (
        <Button icon={Mail} busy={busy} onClick={() => void act(async () => (sent(await requestOldEmailCode()), setStep("old")))} data-testid="profile-email-old-code">
          {P.oldEmailCode}
        </Button>
      )}
      {(step === "old" || step === "confirm") && (
        <Field label={P.code}>{({ id }) => <input id={id} value={code} autoComplete="one-time-code" onChange={(e) => setCode(e.currentTarget.value)} />}</Field>
      )}
      {step === "old" && (
        <Button variant="primary" busy={busy} disabled={!code.trim()} onClick={() => void act(async () => (await verifyOldEmail(code.trim()), setCode(""), setStep("new")))}>
          {P.verifyOld}
        </Button>
      )}
      {(step === "new" || step === "confirm") && (
        <Field label={P.newEmail}>
          {({ id }) => <input id={id} type="email" value={email} disabled={step === "confirm"} onChange={(e) => setEmail(e.currentTarget.value)} />}
        </Field>
      )}
      {step === "new" && (
        <Button busy={busy} disabled={!email.trim()} onClick={() => void act(async () => (sent(await requestEmail(email.trim())), setStep("confirm")))}>
          {P.newEmailCode}
        </Button>
      )}
      {step === "confirm" && (
        <Button
          variant="primary"
          busy={busy}
          disabled={!code.trim()}
          onClick={() =>
            void act(async () => {
              await confirmEmailCode(email.trim(), code.trim());
              setStep("start");
              setCode("");
              setNote(null);
              pushToast("success", P.emailChanged);
            })
          }
        >
          {P.confirmEmail}
        </Button>
      )}
      {error && (
        <div className="kx-field__error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

function MicrosoftLink({ linked }: { linked: string }) {
  const link = useLinkMicrosoft();
  const done = link.data?.status ? link.data.official_username : "";
  return (
    <div className="account-flow">
      {(done || linked) && <p data-testid="profile-microsoft-linked">{P.linked(done || linked)}</p>}
      {link.isPending && <p className="account__muted">{ru.account.microsoftWaiting}</p>}
      <Button icon={Link2} busy={link.isPending} onClick={() => link.mutate()} data-testid="profile-microsoft-link">
        {P.linkMicrosoft}
      </Button>
      {link.error && (
        <div className="kx-field__error" role="alert" data-testid="profile-microsoft-error">
          {errorText(link.error)}
        </div>
      )}
    </div>
  );
}

function Bans() {
  const bans = useModerationBans();
  if (bans.isPending) return <Spinner label={ru.app.loading} />;
  if (bans.isError) return <p className="kx-field__error">{errorText(bans.error)}</p>;
  const b = bans.data.bans;
  const rows = [
    [P.banReview, b?.review],
    [P.banPublish, b?.modpack_publish],
  ] as const;
  const any = rows.some(([, s]) => s?.active);
  if (!any) return <p className="account__muted" data-testid="profile-bans-none">{P.bansNone}</p>;
  return (
    <dl className="account-facts">
      {rows.filter(([, s]) => s?.active).map(([label, s]) => (
        <Fact key={label} label={label} value={s?.reason || "—"} />
      ))}
    </dl>
  );
}

const dateTime = new Intl.DateTimeFormat("ru-RU", { dateStyle: "medium", timeStyle: "short" });

function Partner() {
  const token = usePartnerToken(true);
  const renew = useRenewPartnerToken();
  const t = renew.data ?? token.data;
  return (
    <div className="account-flow">
      <p data-testid="profile-partner-state">
        {token.isError ? errorText(token.error) : t?.status ? (t.expires_at ? P.partnerUntil(dateTime.format(new Date(t.expires_at * 1000))) : "—") : P.partnerNone}
      </p>
      <Button icon={RefreshCw} busy={renew.isPending} onClick={() => renew.mutate(undefined, { onError: (e) => pushToast("error", errorText(e)) })}>
        {P.partnerRenew}
      </Button>
    </div>
  );
}
