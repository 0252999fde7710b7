// What the window remembers between starts (the last area, panel sizes,
// the theme), through the UI memory service. Reads fall back to nothing:
// a missing or failing memory never holds the window up.
import { method } from "../bridge/call";

const get = method("uimemory", "Service", "Get");
const set = method("uimemory", "Service", "Set");

export const memoryKeys = {
  area: "shell.area",
  downloadsHeight: "shell.downloadsHeight",
  downloadsOpen: "shell.downloadsOpen",
  theme: "shell.theme",
} as const;

export async function recall(key: string): Promise<string | null> {
  try {
    const v = await get<string>(key);
    return typeof v === "string" && v !== "" ? v : null;
  } catch {
    return null;
  }
}

export function remember(key: string, value: string): void {
  void set<null>(key, value).catch(() => {});
}
