import { ru } from "../../i18n/ru";

export interface CreateDraft {
  name: string;
  minecraftVersion: string;
  modloaderType: string;
  modloaderVersion: string;
  memory: string;
}

export type CreateErrors = Partial<Record<keyof CreateDraft, string>>;

export const MAX_MEMORY_MB = 65536;

// What the form refuses before it asks the back end: an empty name, no
// version, a loader without its version, memory that is not a whole number
// of megabytes in range (0 = the launcher's setting).
export function createDraftErrors(d: CreateDraft): CreateErrors {
  const e: CreateErrors = {};
  if (!d.name.trim()) e.name = ru.library.create.nameRequired;
  if (!d.minecraftVersion) e.minecraftVersion = ru.library.create.versionRequired;
  if (d.modloaderType !== "vanilla" && !d.modloaderVersion) e.modloaderVersion = ru.library.create.loaderVersionRequired;
  const memory = memoryError(d.memory);
  if (memory) e.memory = memory;
  return e;
}

// Memory as the forms take it: a whole number of megabytes, 0 or within
// range ("4G" and "4096 МБ" are refused, not read as nothing).
export function memoryError(text: string): string | null {
  const m = text.trim();
  if (!/^\d+$/.test(m) || (Number(m) !== 0 && (Number(m) < 512 || Number(m) > MAX_MEMORY_MB))) return ru.library.create.memoryRange(MAX_MEMORY_MB);
  return null;
}
