// Numbers, sizes, speeds and percentages in the page's locale.
import { ru } from "./ru";

const locale = "ru-RU";
const number = new Intl.NumberFormat(locale);
const percent = new Intl.NumberFormat(locale, { style: "percent", maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });

export function formatNumber(n: number): string {
  return number.format(n);
}

export function formatPercent(fraction: number): string {
  return percent.format(Math.max(0, Math.min(1, fraction)));
}

export function formatBytes(bytes: number): string {
  let v = Math.max(0, bytes);
  let i = 0;
  const units = ru.units.bytes;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? number.format(v) : oneDecimal.format(v)} ${units[i]}`;
}

export function formatMegabytes(mb: number): string {
  return mb >= 1024 && mb % 1024 === 0 ? `${number.format(mb / 1024)} ${ru.units.gb}` : `${number.format(mb)} ${ru.units.mb}`;
}

// Roubles as the wallet keeps them (decimal texts such as "1250.00"): whole
// sums without kopecks, others with two digits.
const whole = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
const kopecks = new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
export function formatRub(amount: string | number | undefined | null): string {
  const n = typeof amount === "number" ? amount : Number.parseFloat(amount ?? "");
  if (!Number.isFinite(n)) return "—";
  return `${Number.isInteger(Math.round(n * 100) / 100) ? whole.format(n) : kopecks.format(n)}\u00a0₽`;
}
