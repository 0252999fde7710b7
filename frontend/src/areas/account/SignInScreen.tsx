import { useState, type FormEvent } from "react";
import { LogIn, UserPlus } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { Button } from "../../ui/Button";
import { Field } from "../../ui/Field";
import { Progress } from "../../ui/Progress";
import { checkNicknamePublic, useLogin, useMicrosoftLogin, useRegister } from "./api";
import { PasswordInput } from "./PasswordInput";
import {
  hasErrors,
  nicknameReasonText,
  validateLogin,
  validateRegister,
  type Errors,
  type LoginForm,
  type RegisterForm,
} from "./validate";
import "./account.css";

type Tab = "login" | "register";

// The first start, and every start without a session: the maker's account
// (sign-in or registration) or a Microsoft account through the browser.
export function SignInScreen({ offline }: { offline: boolean }) {
  const [tab, setTab] = useState<Tab>("login");
  const microsoft = useMicrosoftLogin();
  const msBusy = microsoft.isPending;
  const msFailure = microsoft.data && !microsoft.data.ok ? microsoft.data : null;
  const msError = microsoft.error ? errorText(microsoft.error) : null;

  return (
    <div className="account-signin" data-testid="signin">
      <div className="account-signin__card">
        <div className="account-signin__brand" aria-hidden="true">
          K
        </div>
        <h1>{ru.account.signInTitle}</h1>
        <p className="account-signin__lead">{ru.account.signInLead}</p>
        {offline && (
          <div className="account__notice account__notice--warning" data-testid="signin-offline" role="status">
            {ru.account.offline}
          </div>
        )}

        {msBusy ? (
          <div className="account-signin__waiting" data-testid="signin-microsoft-waiting" role="status" aria-live="polite">
            <h2>{ru.account.microsoftWaiting}</h2>
            <Progress value={null} label={ru.account.microsoftWaiting} />
            <p className="account-signin__steps">{ru.account.microsoftSteps}</p>
            <p className="account-signin__hint">{ru.account.microsoftHint}</p>
          </div>
        ) : (
          <>
            <div className="account-signin__tabs" role="tablist">
              {(["login", "register"] as const).map((t) => (
                <button
                  key={t}
                  type="button"
                  role="tab"
                  aria-selected={tab === t}
                  className={`account-signin__tab${tab === t ? " account-signin__tab--on" : ""}`}
                  onClick={() => setTab(t)}
                  data-testid={`signin-tab-${t}`}
                >
                  {t === "login" ? ru.account.tabLogin : ru.account.tabRegister}
                </button>
              ))}
            </div>
            {tab === "login" ? <LoginPanel /> : <RegisterPanel />}
            <div className="account-signin__or">
              <span>{ru.account.or}</span>
            </div>
            {(msFailure || msError) && (
              <div
                className="account__notice account__notice--danger"
                role="alert"
                data-testid="signin-microsoft-error"
                data-code={msFailure?.code ?? ""}
              >
                {/* The chain's own text says what failed; the heading only stands in for none. */}
                <strong>{msFailure?.message || msError || ru.account.microsoftFailed}</strong>
              </div>
            )}
            <Button
              className="account-signin__microsoft"
              onClick={() => microsoft.mutate()}
              data-testid="signin-microsoft"
            >
              <MicrosoftMark />
              {msFailure || msError ? ru.account.tryAgain : ru.account.microsoft}
            </Button>
          </>
        )}
      </div>
    </div>
  );
}

function MicrosoftMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <rect x="0" y="0" width="7.5" height="7.5" fill="#f25022" />
      <rect x="8.5" y="0" width="7.5" height="7.5" fill="#7fba00" />
      <rect x="0" y="8.5" width="7.5" height="7.5" fill="#00a4ef" />
      <rect x="8.5" y="8.5" width="7.5" height="7.5" fill="#ffb900" />
    </svg>
  );
}

// A form's values and its errors; a change clears the changed field's error
// and the form's own.
function useForm<T extends object>(initial: T) {
  const [form, setForm] = useState<T>(initial);
  const [errors, setErrors] = useState<Errors<T> & { form?: string }>({});
  const set = (patch: Partial<T>) => {
    setForm((f) => ({ ...f, ...patch }));
    setErrors((e) => ({ ...e, ...Object.fromEntries(Object.keys(patch).map((k) => [k, undefined])), form: undefined }));
  };
  return { form, setForm, errors, setErrors, set };
}

function PasswordField({
  label,
  error,
  testId,
  value,
  onChange,
  autoComplete,
}: {
  label: string;
  error?: string;
  testId: string;
  value: string;
  onChange: (v: string) => void;
  autoComplete: "current-password" | "new-password";
}) {
  return (
    <Field label={label} error={error} testId={testId}>
      {({ id, describedBy, invalid }) => (
        <PasswordInput id={id} value={value} onChange={onChange} describedBy={describedBy} invalid={invalid} autoComplete={autoComplete} testId={`${testId}-input`} />
      )}
    </Field>
  );
}

function LoginPanel() {
  const { form, setForm, errors, setErrors, set } = useForm<LoginForm>({ login: "", password: "" });
  const login = useLogin();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const found = validateLogin(form);
    setErrors(found);
    if (hasErrors(found)) return;
    try {
      const r = await login.mutateAsync({ login: form.login.trim(), password: form.password });
      if (r.ok) return;
      // The service refuses a pair: its word goes under the password, which is emptied.
      setForm((f) => ({ ...f, password: "" }));
      setErrors({ password: r.message || ru.account.errors.failed });
    } catch (err) {
      setErrors({ form: errorText(err) });
    }
  };
  return (
    <form className="account-signin__form" onSubmit={submit} noValidate data-testid="signin-login-form">
      <Field label={ru.account.login} error={errors.login} testId="signin-login">
        {({ id, describedBy, invalid }) => (
          <input
            id={id}
            type="text"
            autoComplete="username"
            spellCheck={false}
            value={form.login}
            aria-describedby={describedBy}
            aria-invalid={invalid || undefined}
            onChange={(e) => set({ login: e.currentTarget.value })}
            data-testid="signin-login-input"
          />
        )}
      </Field>
      <PasswordField label={ru.account.password} error={errors.password} testId="signin-password" value={form.password} onChange={(v) => set({ password: v })} autoComplete="current-password" />
      {errors.form && (
        <div className="account__notice account__notice--danger" role="alert" data-testid="signin-login-error">
          {errors.form}
        </div>
      )}
      <Button type="submit" variant="primary" icon={LogIn} busy={login.isPending} data-testid="signin-login-submit">
        {ru.account.submitLogin}
      </Button>
    </form>
  );
}

function RegisterPanel() {
  const { form, errors, setErrors, set } = useForm<RegisterForm>({ email: "", username: "", password: "", repeat: "" });
  const register = useRegister();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const found = validateRegister(form);
    setErrors(found);
    if (hasErrors(found)) return;
    try {
      const r = await register.mutateAsync({ email: form.email.trim(), password: form.password, username: form.username.trim() });
      if (r.ok) return;
      const message = r.message || ru.account.errors.failed;
      // The refusal names no field: a taken nickname is told by the public check.
      const check = await checkNicknamePublic(form.username.trim()).catch(() => null);
      if (check && check.status && !check.available) {
        setErrors({ username: message === ru.account.errors.failed ? nicknameReasonText(check.reason, check.message) : message });
      } else {
        setErrors({ form: message });
      }
    } catch (err) {
      setErrors({ form: errorText(err) });
    }
  };
  const text = (key: "email" | "username", label: string, auto: string, hint?: string) => (
    <Field label={label} hint={hint} error={errors[key]} testId={`signin-${key}`}>
      {({ id, describedBy, invalid }) => (
        <input
          id={id}
          type={key === "email" ? "email" : "text"}
          autoComplete={auto}
          spellCheck={false}
          value={form[key]}
          aria-describedby={describedBy}
          aria-invalid={invalid || undefined}
          onChange={(e) => set({ [key]: e.currentTarget.value })}
          data-testid={`signin-${key}-input`}
        />
      )}
    </Field>
  );
  return (
    <form className="account-signin__form" onSubmit={submit} noValidate data-testid="signin-register-form">
      {text("email", ru.account.email, "email")}
      {text("username", ru.account.username, "nickname", ru.account.usernameHint)}
      <PasswordField label={ru.account.password} error={errors.password} testId="signin-new-password" value={form.password} onChange={(v) => set({ password: v })} autoComplete="new-password" />
      <PasswordField label={ru.account.passwordRepeat} error={errors.repeat} testId="signin-repeat" value={form.repeat} onChange={(v) => set({ repeat: v })} autoComplete="new-password" />
      {errors.form && (
        <div className="account__notice account__notice--danger" role="alert" data-testid="signin-register-error">
          {errors.form}
        </div>
      )}
      <Button type="submit" variant="primary" icon={UserPlus} busy={register.isPending} data-testid="signin-register-submit">
        {ru.account.submitRegister}
      </Button>
    </form>
  );
}
