// Checks of the settings form before anything is sent. A field's text is
// kept as typed until it parses, so an error can point at it.
import { ru } from "../../i18n/ru";
import { MIN_MEMORY_MB, type Settings } from "./types";

export type FieldErrors = Partial<Record<FieldKey, string>>;
export type FieldKey = "downloadThreads" | "memory" | "maxFps" | "guiScale" | "mouseSensitivity" | "fov";

export interface Draft {
  settings: Settings;
  // Numeric fields as typed.
  text: Record<FieldKey, string>;
}

export function draftOf(s: Settings): Draft {
  const g = s.minecraftDefaultSettings;
  return {
    settings: s,
    text: {
      downloadThreads: String(s.downloadThreads),
      memory: String(g.memory),
      maxFps: String(g.maxFps),
      guiScale: String(g.guiScale),
      mouseSensitivity: String(g.mouseSensitivity),
      fov: String(g.fov),
    },
  };
}

interface Rule {
  min: number;
  max: (s: Settings) => number;
  integer: boolean;
}

export function rules(): Record<FieldKey, Rule> {
  return {
    downloadThreads: { min: 1, max: (s) => s.maxDownloadThreads || 100, integer: true },
    memory: { min: MIN_MEMORY_MB, max: (s) => s.maxMemoryMb, integer: true },
    maxFps: { min: 0, max: () => 1000, integer: true },
    guiScale: { min: 0, max: () => 8, integer: true },
    mouseSensitivity: { min: 0, max: () => 1, integer: false },
    fov: { min: -1, max: () => 1, integer: false },
  };
}

function parse(text: string, rule: Rule, s: Settings): number | string {
  const t = text.trim().replace(",", ".");
  if (t === "") return ru.settings.errors.required;
  const n = Number(t);
  if (!Number.isFinite(n)) return rule.integer ? ru.settings.errors.integer : ru.settings.errors.range(rule.min, rule.max(s));
  if (rule.integer && !Number.isInteger(n)) return ru.settings.errors.integer;
  if (n < rule.min || n > rule.max(s)) return ru.settings.errors.range(rule.min, rule.max(s));
  return n;
}

// The record to send, or the errors of the fields that stop it.
export function validate(d: Draft): { ok: true; settings: Settings } | { ok: false; errors: FieldErrors } {
  const errors: FieldErrors = {};
  const values = {} as Record<FieldKey, number>;
  const all = rules();
  for (const key of Object.keys(all) as FieldKey[]) {
    const v = parse(d.text[key], all[key], d.settings);
    if (typeof v === "string") errors[key] = v;
    else values[key] = v;
  }
  if (Object.keys(errors).length > 0) return { ok: false, errors };
  const g = d.settings.minecraftDefaultSettings;
  return {
    ok: true,
    settings: {
      ...d.settings,
      downloadThreads: values.downloadThreads,
      minecraftDefaultSettings: {
        ...g,
        memory: values.memory,
        maxFps: values.maxFps,
        guiScale: values.guiScale,
        mouseSensitivity: values.mouseSensitivity,
        fov: values.fov,
      },
    },
  };
}

// Which field a refusal of the service is about, from its text.
export function fieldOfRefusal(message: string): FieldKey | null {
  if (/download_threads|download threads/i.test(message)) return "downloadThreads";
  if (/memory/i.test(message)) return "memory";
  if (/fps/i.test(message)) return "maxFps";
  return null;
}
