import { useRef, type KeyboardEvent } from "react";
import { ru } from "../i18n/ru";
import { areas } from "./areas";

// The areas' navigation: Tab reaches it, the arrow keys, Home and End move
// within it. badges: a count beside an area (unread messages).
export function Nav({ current, onSelect, badges = {} }: { current: string; onSelect: (id: string) => void; badges?: Partial<Record<string, number>> }) {
  const list = useRef<HTMLUListElement>(null);
  const onKey = (e: KeyboardEvent) => {
    const items = Array.from(list.current?.querySelectorAll<HTMLButtonElement>("button") ?? []);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (e.key === "ArrowDown") next = (at + 1) % items.length;
    else if (e.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    if (next < 0) return;
    e.preventDefault();
    items[next]?.focus();
  };
  return (
    <nav className="nav" aria-label={ru.nav.label}>
      <ul ref={list} onKeyDown={onKey}>
        {areas
          .filter((a) => a.nav)
          .map((a) => (
            <li key={a.id}>
              <button
                type="button"
                className="nav__item"
                aria-current={a.id === current ? "page" : undefined}
                onClick={() => onSelect(a.id)}
                data-testid={`nav-${a.id}`}
              >
                <a.icon size={18} aria-hidden="true" />
                <span>{a.title}</span>
                {(badges[a.id] ?? 0) > 0 && (
                  <span className="nav__badge" data-testid={`nav-badge-${a.id}`} aria-label={ru.shell.unread(badges[a.id]!)}>
                    {badges[a.id]! > 99 ? "99+" : badges[a.id]}
                  </span>
                )}
              </button>
            </li>
          ))}
      </ul>
    </nav>
  );
}
