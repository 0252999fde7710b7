import { ru } from "../../i18n/ru";
import { dayKey } from "./model";

const time = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });
const day = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long" });
const dayYear = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric" });
const short = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short" });

export function formatTime(seconds: number): string {
  return time.format(new Date(seconds * 1000));
}

export function formatDay(seconds: number, now = Date.now()): string {
  const key = dayKey(seconds);
  if (key === dayKey(now / 1000)) return ru.messenger.dateToday;
  if (key === dayKey(now / 1000 - 86400)) return ru.messenger.dateYesterday;
  const d = new Date(seconds * 1000);
  return d.getFullYear() === new Date(now).getFullYear() ? day.format(d) : dayYear.format(d);
}

// The list's stamp: the time today, the date before.
export function formatStamp(seconds: number, now = Date.now()): string {
  return dayKey(seconds) === dayKey(now / 1000) ? formatTime(seconds) : short.format(new Date(seconds * 1000));
}
