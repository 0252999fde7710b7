// Pure helpers of the commerce area.

// An amount the player typed ("1 000,50", "250") as the decimal text the
// wallet takes, or null when it is not a positive sum with at most two
// decimals inside the method's bounds.
export function parseAmount(text: string, min: string, max: string): string | null {
  const t = text.replace(/[\s\u00a0]/g, "").replace(",", ".");
  if (!/^\d+(\.\d{1,2})?$/.test(t)) return null;
  const n = Number(t);
  const lo = Number.parseFloat(min);
  const hi = Number.parseFloat(max);
  if (!(n > 0) || (Number.isFinite(lo) && n < lo) || (Number.isFinite(hi) && n > hi)) return null;
  return n.toFixed(2);
}

// A payment is followed until its state is final.
export function isFinal(status: string): boolean {
  return ["succeeded", "paid", "failed", "canceled", "cancelled", "expired", "refunded"].includes(status.toLowerCase());
}

// The calendar's days as ISO dates from a start, for n days.
export function dayRange(start: Date, n: number): { from: string; to: string } {
  const iso = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  const end = new Date(start);
  end.setDate(end.getDate() + n - 1);
  return { from: iso(start), to: iso(end) };
}

// Free hours of a day, given the busy ones (0..23).
export function freeHours(busy: readonly number[] | null | undefined): number[] {
  const b = new Set(busy ?? []);
  return Array.from({ length: 24 }, (_, h) => h).filter((h) => !b.has(h));
}

// Whether the hours from..to (to exclusive) are all free.
export function hoursFree(busy: readonly number[] | null | undefined, from: number, to: number): boolean {
  if (!(from >= 0 && to <= 24 && from < to)) return false;
  const b = new Set(busy ?? []);
  for (let h = from; h < to; h++) if (b.has(h)) return false;
  return true;
}
