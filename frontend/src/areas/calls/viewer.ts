// What the viewer makes of a media request: one item ({url, name, kind,
// id?}) or a set ({items: [...], index}); anything without an address is
// left out.
export interface ViewerItem {
  url: string;
  name: string;
  kind: "image" | "video";
  // The attachment, when the request names one: saving needs it.
  id?: number;
}

function item(v: unknown): ViewerItem | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.url !== "string" || !o.url) return null;
  // Only the app's own media and data addresses: the viewer never loads
  // another site's page or script.
  if (!/^(\/msgmedia\/|data:image\/|data:video\/|blob:)/.test(o.url)) return null;
  return {
    url: o.url,
    name: typeof o.name === "string" ? o.name : "",
    kind: o.kind === "video" ? "video" : "image",
    id: typeof o.id === "number" && o.id > 0 ? o.id : undefined,
  };
}

export function viewerItems(data: unknown): { items: ViewerItem[]; index: number } {
  if (data && typeof data === "object" && Array.isArray((data as { items?: unknown }).items)) {
    const raw = (data as { items: unknown[]; index?: unknown }).items;
    const items = raw.map(item).filter((x): x is ViewerItem => x !== null);
    const want = Number((data as { index?: unknown }).index) || 0;
    return { items, index: Math.min(Math.max(0, want), Math.max(0, items.length - 1)) };
  }
  const one = item(data);
  return { items: one ? [one] : [], index: 0 };
}

export function nextIndex(i: number, step: number, count: number): number {
  if (count <= 0) return 0;
  return (((i + step) % count) + count) % count;
}

export function clampZoom(z: number): number {
  return Math.min(8, Math.max(0.25, z));
}
