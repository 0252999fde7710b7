import { useEffect, useRef, useState, type ReactNode } from "react";
import { Save, RotateCcw } from "lucide-react";
import { errorDetails } from "../../bridge/errorWords";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { formatMegabytes } from "../../i18n/format";
import { Button } from "../../ui/Button";
import { Field, Switch } from "../../ui/Field";
import { ErrorState, Spinner } from "../../ui/States";
import { pushToast } from "../../ui/toasts";
import { useSettings, useUpdateSettings } from "./api";
import { MIN_MEMORY_MB, type GameDefaults, type Settings, type SoundSettings } from "./types";
import { draftOf, fieldOfRefusal, validate, type Draft, type FieldErrors, type FieldKey } from "./validate";
import "./settings.css";

const t = ru.settings;
type BoolKey = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings];
type ChoiceKey = "modpackGet" | "canConnect" | "sandbox" | "sandboxMode";

const choices: Record<ChoiceKey, readonly (keyof typeof t.options)[]> = {
  modpackGet: ["all", "friends", "nothing"],
  canConnect: ["all", "friends", "invite"],
  sandbox: ["ask", "never", "always", "unverified"],
  sandboxMode: ["easy", "medium", "hard"],
};
const languages = Object.keys(t.languages) as (keyof typeof t.languages)[];
const soundKeys: (keyof SoundSettings)[] = ["master", "music", "record", "weather", "block", "hostile", "neutral", "player", "ambient", "voice"];
const soundLabel = (k: keyof SoundSettings) =>
  t.fields[`sound${k.charAt(0).toUpperCase()}${k.slice(1)}` as `sound${Capitalize<keyof SoundSettings>}`];

export default function SettingsPage() {
  const query = useSettings();
  if (query.isPending) return <Spinner label={ru.app.loading} />;
  if (query.isError)
    return <ErrorState title={t.loadFailed} message={errorText(query.error)} onRetry={() => void query.refetch()} retryLabel={ru.app.retry} />;
  return <SettingsForm stored={query.data} />;
}

function SettingsForm({ stored }: { stored: Settings }) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(stored));
  const [errors, setErrors] = useState<FieldErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const save = useUpdateSettings();
  const dirty = JSON.stringify(draftOf(stored)) !== JSON.stringify(draft);

  // The first field in error comes into view with the focus, wherever the
  // player was in the form.
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => {
    if (Object.values(errors).every((e) => !e)) return;
    const bad = form.current?.querySelector<HTMLElement>('[aria-invalid="true"]');
    bad?.focus({ preventScroll: true });
    bad?.scrollIntoView?.({ block: "center" });
  }, [errors]);

  // What the service stored (its clamps included) replaces the form.
  useEffect(() => {
    setDraft(draftOf(stored));
  }, [stored]);

  const s = draft.settings;
  const g = s.minecraftDefaultSettings;
  const set = (patch: Partial<Settings>) => setDraft((d) => ({ ...d, settings: { ...d.settings, ...patch } }));
  const setGame = (patch: Partial<GameDefaults>) =>
    setDraft((d) => ({
      ...d,
      settings: { ...d.settings, minecraftDefaultSettings: { ...d.settings.minecraftDefaultSettings, ...patch } },
    }));
  const setText = (key: FieldKey, value: string) => {
    setDraft((d) => ({ ...d, text: { ...d.text, [key]: value } }));
    setErrors((e) => ({ ...e, [key]: undefined }));
  };
  const bool = (key: BoolKey) => (
    <Switch label={t.fields[key]} checked={s[key]} onChange={(v) => set({ [key]: v } as Partial<Settings>)} testId={`settings-${key}`} />
  );
  const alwaysOn = (key: "callsAllowHost" | "messengerStoreMessages") => (
    <Switch label={`${t.fields[key]} (${t.fields.alwaysOn})`} checked disabled onChange={() => {}} testId={`settings-${key}`} />
  );
  const choice = (key: ChoiceKey) => (
    <Field label={t.fields[key]} testId={`settings-${key}`}>
      {({ id }) => (
        <select id={id} value={s[key]} onChange={(e) => set({ [key]: e.currentTarget.value })}>
          {choices[key].map((o) => (
            <option key={o} value={o}>
              {t.options[o]}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
  const numberField = (key: FieldKey, label: string, hint?: string, step = "1") => (
    <Field label={label} hint={hint} error={errors[key]} testId={`settings-${key}`}>
      {({ id, describedBy, invalid }) => (
        <input
          id={id}
          type="text"
          inputMode={step === "1" ? "numeric" : "decimal"}
          value={draft.text[key]}
          aria-describedby={describedBy}
          aria-invalid={invalid || undefined}
          onChange={(e) => setText(key, e.currentTarget.value)}
        />
      )}
    </Field>
  );

  const submit = () => {
    setFormError(null);
    const checked = validate(draft);
    if (!checked.ok) {
      setErrors(checked.errors);
      return;
    }
    setErrors({});
    save.mutate(checked.settings, {
      onSuccess: () => pushToast("success", t.saved),
      onError: (err) => {
        const text = errorText(err);
        const field = fieldOfRefusal(errorDetails(text) ?? text);
        if (field) setErrors({ [field]: text });
        else setFormError(text);
        pushToast("error", text);
      },
    });
  };

  const memoryMax = Math.max(MIN_MEMORY_MB, s.maxMemoryMb);
  return (
    <form
      ref={form}
      className="settings"
      data-testid="settings-page"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <header className="settings__head">
        <h1>{t.title}</h1>
        <div className="settings__actions">
          {dirty && <span className="settings__dirty">{t.unsaved}</span>}
          <Button icon={RotateCcw} variant="ghost" disabled={!dirty || save.isPending} onClick={() => { setDraft(draftOf(stored)); setErrors({}); setFormError(null); }} data-testid="settings-reset">
            {ru.app.reset}
          </Button>
          <Button icon={Save} variant="primary" type="submit" busy={save.isPending} disabled={!dirty} data-testid="settings-save">
            {save.isPending ? t.saving : ru.app.save}
          </Button>
        </div>
      </header>
      {formError && (
        <div className="settings__refusal" role="alert" data-testid="settings-error">
          {formError}
        </div>
      )}
      <div className="settings__groups">
        <div className="settings__columns">
        <Group title={t.groups.memory}>
          <Field
            label={t.fields.memory}
            hint={t.fields.memoryHint(formatMegabytes(MIN_MEMORY_MB), formatMegabytes(memoryMax))}
            error={errors.memory}
            testId="settings-memory"
          >
            {({ id, describedBy, invalid }) => (
              <>
                <input
                  id={id}
                  type="range"
                  min={MIN_MEMORY_MB}
                  max={memoryMax}
                  step={256}
                  value={Number(draft.text.memory) || MIN_MEMORY_MB}
                  aria-describedby={describedBy}
                  aria-invalid={invalid || undefined}
                  aria-valuetext={formatMegabytes(Number(draft.text.memory) || MIN_MEMORY_MB)}
                  onChange={(e) => setText("memory", e.currentTarget.value)}
                />
                <input
                  type="text"
                  inputMode="numeric"
                  className="settings__memory-text"
                  aria-label={t.fields.memory}
                  value={draft.text.memory}
                  onChange={(e) => setText("memory", e.currentTarget.value)}
                  data-testid="settings-memory-input"
                />
                <span className="settings__unit">{ru.units.mb}</span>
              </>
            )}
          </Field>
        </Group>
        <Group title={t.groups.game}>
          <LanguageField label={t.fields.gameLanguage} testId="settings-gameLanguage" value={g.language} onChange={(v) => setGame({ language: v })} />
          {numberField("mouseSensitivity", t.fields.mouseSensitivity, undefined, "any")}
          {numberField("fov", t.fields.fov, undefined, "any")}
          {numberField("guiScale", t.fields.guiScale, t.fields.guiScaleHint)}
          {numberField("maxFps", t.fields.maxFps, t.fields.maxFpsHint)}
          <Switch label={t.fields.autoJump} checked={g.autoJump} onChange={(v) => setGame({ autoJump: v })} testId="settings-autoJump" />
          {g.sound && (
            <fieldset className="settings__sound">
              <legend>{t.fields.sound}</legend>
              {soundKeys.map((k) => (
                <Field key={k} label={soundLabel(k)} testId={`settings-sound-${k}`}>
                  {({ id }) => (
                    <input
                      id={id}
                      type="range"
                      min={0}
                      max={1}
                      step={0.01}
                      value={g.sound?.[k] ?? 0}
                      aria-valuetext={`${Math.round((g.sound?.[k] ?? 0) * 100)}%`}
                      onChange={(e) => {
                        const v = Number(e.currentTarget.value);
                        setGame({ sound: { ...(g.sound as SoundSettings), [k]: v } });
                      }}
                    />
                  )}
                </Field>
              ))}
            </fieldset>
          )}
        </Group>
        <Group title={t.groups.language}>
          <LanguageField label={t.fields.language} testId="settings-language" value={s.language} onChange={(v) => set({ language: v })} />
        </Group>
        <Group title={t.groups.behaviour}>
          {bool("autoUpdate")}
          {bool("muteWhileInGame")}
          {bool("lockMouseInGame")}
          {bool("chatWindowOnTop")}
        </Group>
        <Group title={t.groups.privacy}>
          {choice("modpackGet")}
          {choice("canConnect")}
          {choice("sandbox")}
          {choice("sandboxMode")}
        </Group>
        <Group title={t.groups.notifications}>
          {bool("notifications")}
          {bool("notificationSound")}
          {bool("messengerNotifications")}
          {bool("messengerSound")}
          {bool("callSound")}
          {/* The service keeps these two on whatever is sent: a switch the
              player could turn off would snap back after saving. */}
          {alwaysOn("callsAllowHost")}
          {alwaysOn("messengerStoreMessages")}
        </Group>
        <Group title={t.groups.network}>
          {numberField("downloadThreads", t.fields.downloadThreads, t.fields.downloadThreadsHint(s.maxDownloadThreads || 100))}
        </Group>
        <Group title={t.groups.about}>
          <div className="settings__about">
            <span>{t.fields.launcherVersion}</span>
            <span data-testid="settings-version">{s.launcherVersion}</span>
          </div>
        </Group>
        </div>
      </div>
    </form>
  );
}

// A language the page has no name for is still offered, as its code.
function LanguageField({ label, testId, value, onChange }: { label: string; testId: string; value: string; onChange: (v: string) => void }) {
  return (
    <Field label={label} testId={testId}>
      {({ id }) => (
        <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
          {!languages.includes(value as (typeof languages)[number]) && <option value={value}>{value}</option>}
          {languages.map((l) => (
            <option key={l} value={l}>
              {t.languages[l]}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="settings__group" aria-label={title}>
      <h2>{title}</h2>
      <div className="settings__group-body">{children}</div>
    </section>
  );
}
