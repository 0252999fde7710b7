import { windowOps } from "../../bridge/window";
import { mayHoldLink, splitLinks } from "./model";

// Outside text is shown as text: React escapes it, and only http(s) links
// become links, opened in the browser rather than in the launcher.
export function MessageText({ text }: { text: string }) {
  // Most messages hold no link: their text is the span's own, one element
  // less for each row that scrolls in.
  // Each message is set apart from the text around it in its own
  // direction (an Arabic or Hebrew line, a stray control).
  if (!mayHoldLink(text)) return <bdi className="msgr-text">{text}</bdi>;
  return (
    <bdi className="msgr-text">
      {splitLinks(text).map((p, i) =>
        p.kind === "text" ? (
          <span key={i}>{p.text}</span>
        ) : (
          <a
            key={i}
            href={p.href}
            className="msgr-link"
            rel="noreferrer noopener"
            onClick={(e) => {
              e.preventDefault();
              windowOps.openExternal(p.href);
            }}
          >
            {p.text}
          </a>
        ),
      )}
    </bdi>
  );
}

export function initials(name: string): string {
  const t = name.trim();
  return t ? t.slice(0, 1).toLocaleUpperCase("ru") : "?";
}

const hues = [152, 205, 265, 320, 20, 45];

export function Monogram({ name, id, size = 36, online }: { name: string; id: number; size?: number; online?: boolean }) {
  const hue = hues[Math.abs(id) % hues.length];
  return (
    <span className="msgr-avatar" style={{ width: size, height: size, background: `hsl(${hue} 45% 32%)`, fontSize: size * 0.42 }} aria-hidden="true">
      {initials(name)}
      {online !== undefined && <span className={`msgr-avatar__dot${online ? " msgr-avatar__dot--on" : ""}`} />}
    </span>
  );
}
