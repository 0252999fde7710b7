import { useRef, type KeyboardEvent } from "react";
import { ru } from "../i18n/ru";
import { areas } from "./areas";

// The areas' navigation: Tab reaches it, the arrow keys, Home and End move
// within it.
export function Nav({ current, onSelect }: { current: string; onSelect: (id: string) => void }) {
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
              </button>
            </li>
          ))}
      </ul>
    </nav>
  );
}
