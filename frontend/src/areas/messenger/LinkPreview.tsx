import { useQuery } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { windowOps } from "../../bridge/window";
import { splitLinks } from "./model";
import "./local.css";

const linkPreview = method("messenger", "Service", "LinkPreview");
const previewImage = method("messenger", "Service", "LinkPreviewImageDataURI");

export interface LinkPreviewData {
  url: string;
  title?: string;
  description?: string;
  site_name?: string;
  image_url?: string;
  status: string;
}

// The preview service keeps a preview's picture under a key of its own;
// the page loads it through the launcher by that key and never from the
// outside address.
export function previewImageKey(imageURL: string | undefined): string | null {
  const m = /\/link-previews\/([^/?#]{64})\/image(?:[?#]|$)/.exec(imageURL ?? "");
  return m ? m[1]! : null;
}

// A cheap look before any parsing: most messages hold no link.
export { mayHoldLink } from "./model";

export function firstLink(text: string): string | null {
  for (const p of splitLinks(text)) if (p.kind === "link") return p.href;
  return null;
}

// The card of a message's first web link: the site, the title, the
// description and its picture, all as text.
export function LinkPreview({ text }: { text: string }) {
  const url = firstLink(text);
  const preview = useQuery({
    queryKey: ["messenger", "link-preview", url],
    enabled: url !== null,
    queryFn: async () => (await linkPreview<{ preview: LinkPreviewData | null }>(url)).preview,
    staleTime: Infinity,
    retry: false,
  });
  const p = preview.data;
  const key = previewImageKey(p?.image_url);
  const image = useQuery({
    queryKey: ["messenger", "link-preview-image", key],
    enabled: key !== null,
    queryFn: () => previewImage<string>(key),
    staleTime: Infinity,
    retry: false,
  });
  if (!url || !p || (p.status && p.status !== "ok") || !(p.title || p.description)) return null;
  const open = () => windowOps.openExternal(url);
  return (
    <a
      href={url}
      className="msgl-preview"
      rel="noreferrer noopener"
      onClick={(e) => {
        e.preventDefault();
        open();
      }}
      data-testid="messenger-link-preview"
    >
      {image.data?.startsWith("data:image/") && <img className="msgl-preview__img" src={image.data} alt="" data-testid="messenger-link-preview-image" />}
      <span className="msgl-preview__main">
        {p.site_name && <span className="msgl-preview__site" dir="auto">{p.site_name}</span>}
        {p.title && (
          <span className="msgl-preview__title" data-testid="messenger-link-preview-title" dir="auto">
            {p.title}
          </span>
        )}
        {p.description && (
          <span className="msgl-preview__desc" data-testid="messenger-link-preview-desc" dir="auto">
            {p.description}
          </span>
        )}
      </span>
    </a>
  );
}
