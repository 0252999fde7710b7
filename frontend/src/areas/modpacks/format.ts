// Formatting of the catalog's records for the page.

const loaders: Record<string, string> = { fabric: "Fabric", forge: "Forge", neoforge: "NeoForge", quilt: "Quilt", vanilla: "Vanilla" };

export function loaderLabel(loader: string, version?: string): string {
  const name = loaders[loader.toLowerCase()] ?? loader;
  return version ? `${name} ${version}` : name;
}

const dateFmt = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric" });

// An ISO date as the player reads it ("20 ноября 2025 г."); what is no date is left as it came.
export function formatDate(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : dateFmt.format(d);
}

// The catalog's 0..5 rating as stars to show, to the nearest half star, clamped.
export function starsOf(rating: number): { full: number; half: boolean } {
  const r = Math.round(Math.max(0, Math.min(5, Number.isFinite(rating) ? rating : 0)) * 2) / 2;
  const full = Math.floor(r);
  return { full, half: r > full };
}

// The install's progress event as a fraction (0..1), or null when it gives no number.
export function progressFraction(percent: unknown): number | null {
  const n = typeof percent === "number" ? percent : typeof percent === "string" && percent.trim() ? Number(percent) : NaN;
  if (!Number.isFinite(n)) return null;
  return Math.max(0, Math.min(1, n / 100));
}
