import type { ReactNode } from "react";
import { Minus, Moon, Square, Sun, X } from "lucide-react";
import { windowOps } from "../bridge/window";
import { ru } from "../i18n/ru";
import { IconButton } from "../ui/Button";

// The frameless window's own title bar: its empty part drags the window
// (the bridge reads --kx-draggable), a double click maximises.
export function TitleBar({ theme, onToggleTheme, account }: { theme: "dark" | "light"; onToggleTheme: () => void; account?: ReactNode }) {
  return (
    <header className="titlebar" onDoubleClick={(e) => e.target === e.currentTarget && windowOps.toggleMaximise()} data-testid="titlebar">
      <div className="titlebar__brand" aria-hidden="true">
        <span className="titlebar__logo">K</span>
        {ru.app.name}
      </div>
      <div className="titlebar__drag" onDoubleClick={() => windowOps.toggleMaximise()} />
      {account}
      <div className="titlebar__buttons">
        <IconButton
          icon={theme === "dark" ? Sun : Moon}
          label={theme === "dark" ? ru.titleBar.lightTheme : ru.titleBar.darkTheme}
          onClick={onToggleTheme}
          data-testid="titlebar-theme"
        />
        <IconButton icon={Minus} label={ru.titleBar.minimise} onClick={windowOps.minimise} data-testid="titlebar-minimise" />
        <IconButton icon={Square} label={ru.titleBar.maximise} onClick={windowOps.toggleMaximise} data-testid="titlebar-maximise" />
        <IconButton icon={X} label={ru.titleBar.close} onClick={windowOps.close} className="titlebar__close" data-testid="titlebar-close" />
      </div>
    </header>
  );
}
