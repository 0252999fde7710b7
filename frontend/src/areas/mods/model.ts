import type { ContentCard, ContentKind, ContentVersion, DependencyItem } from "./types";

export interface Facets {
  kind: ContentKind;
  sort: string;
  loader: string;
  gameVersion: string;
  category: string;
  environment: string;
}

// Modrinth's own category slugs (its tag list is not among the bound calls).
export const modrinthCategories = [
  ["adventure", "Приключения"],
  ["decoration", "Декор"],
  ["economy", "Экономика"],
  ["equipment", "Снаряжение"],
  ["food", "Еда"],
  ["game-mechanics", "Игровые механики"],
  ["library", "Библиотеки"],
  ["magic", "Магия"],
  ["management", "Управление"],
  ["minigame", "Мини-игры"],
  ["mobs", "Мобы"],
  ["optimization", "Оптимизация"],
  ["social", "Общение"],
  ["storage", "Хранение"],
  ["technology", "Технологии"],
  ["transportation", "Транспорт"],
  ["utility", "Утилиты"],
  ["worldgen", "Генерация мира"],
].map(([slug, name]) => ({ slug: slug!, name: name! }));

export type CardState = "installed" | "disabled" | "update" | "incompatible" | "conflict" | "compatible" | "";

// The mark a result carries for the chosen pack, from the service's state.
export function cardState(c: Pick<ContentCard, "installed" | "installState" | "installedPath">): CardState {
  const s = (c.installState || "").toLowerCase();
  if (c.installed || s === "installed") return c.installedPath?.endsWith(".disabled") ? "disabled" : "installed";
  if (s === "update" || s === "update_available" || s === "outdated") return "update";
  if (s === "incompatible") return "incompatible";
  // Another file already holds the place this one would take.
  if (s === "conflict") return "conflict";
  if (s === "installable") return "compatible";
  return "";
}

export interface Plan {
  required: DependencyItem[];
  optional: DependencyItem[];
  // Dependencies that cannot come into the pack: incompatible with the
  // project or with the pack's game version and loader.
  conflicts: DependencyItem[];
  canInstall: boolean;
}

// main: the project itself — whether its chosen version fits the pack and
// whether another file already holds the place its file would take.
export function buildPlan(deps: readonly DependencyItem[], main?: { title: string; fits: boolean; pathTaken: boolean }): Plan {
  const required: DependencyItem[] = [];
  const optional: DependencyItem[] = [];
  const conflicts: DependencyItem[] = [];
  const self = (relation: string): DependencyItem => ({ provider: "", projectId: `self:${relation}`, type: "mod", title: main?.title, relation, installed: false, compatible: false });
  if (main && !main.fits) conflicts.push(self("self"));
  if (main?.pathTaken) conflicts.push(self("path"));
  for (const d of deps) {
    if (d.relation === "embedded") continue;
    if (d.relation === "incompatible") {
      if (d.installed) conflicts.push(d);
      continue;
    }
    if (!d.compatible && !d.installed) {
      if (d.relation === "required") conflicts.push(d);
      continue;
    }
    (d.relation === "optional" ? optional : required).push(d);
  }
  return { required, optional, conflicts, canInstall: conflicts.length === 0 };
}

// The version to offer first: the newest one that fits the pack, else the newest.
export function defaultVersion(versions: readonly ContentVersion[]): ContentVersion | undefined {
  return versions.find((v) => v.compatible) ?? versions[0];
}

const relative = new Intl.RelativeTimeFormat("ru-RU", { numeric: "auto" });
const steps: [Intl.RelativeTimeFormatUnit, number][] = [
  ["minute", 60],
  ["hour", 3600],
  ["day", 86400],
  ["month", 30 * 86400],
  ["year", 365 * 86400],
];

// How long ago a catalog date was, in the largest unit that fits it ("вчера",
// "5 месяцев назад"); "" for a text that is no date.
export function updatedAgo(iso: string | undefined, now: number): string {
  // Catalogs send microseconds; past milliseconds the reading of a date is
  // each engine's own.
  const at = iso ? Date.parse(iso.replace(/(\.\d{3})\d+/, "$1")) : Number.NaN;
  if (!Number.isFinite(at)) return "";
  const seconds = (at - now) / 1000;
  let unit = steps[0]!;
  for (const s of steps) if (Math.abs(seconds) >= s[1]) unit = s;
  return relative.format(Math.round(seconds / unit[1]), unit[0]);
}

// The filter's game versions: the manifest's, and the chosen one kept at
// the top while the manifest is read or when it no longer lists it.
export function gameVersionChoices(manifest: readonly string[] | undefined, chosen: string): string[] {
  const list = [...(manifest ?? [])];
  if (chosen && !list.includes(chosen)) list.unshift(chosen);
  return list;
}
