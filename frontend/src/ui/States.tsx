import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { AlertTriangle, Loader2 } from "lucide-react";
import { Button } from "./Button";
import { ErrorNote } from "./ErrorNote";
import "./ui.css";

export function EmptyState({ icon: Icon, title, children }: { icon?: LucideIcon; title: string; children?: ReactNode }) {
  return (
    <div className="kx-state">
      {Icon && <Icon size={32} aria-hidden="true" className="kx-state__icon" />}
      <div className="kx-state__title">{title}</div>
      {children}
    </div>
  );
}

// A failure where it happened: its words, and the back end's text as it
// came in the details line.
export function ErrorState({ title, message, onRetry, retryLabel }: { title: string; message: string; onRetry?: () => void; retryLabel?: string }) {
  return (
    <div className="kx-state kx-state--error" role="alert">
      <AlertTriangle size={32} aria-hidden="true" className="kx-state__icon" />
      <div className="kx-state__title">{title}</div>
      <div className="kx-state__message">
        <ErrorNote message={message} />
      </div>
      {onRetry && <Button onClick={onRetry}>{retryLabel}</Button>}
    </div>
  );
}

export function Spinner({ label }: { label: string }) {
  return (
    <div className="kx-state" role="status">
      <Loader2 size={24} className="kx-spin" aria-hidden="true" />
      <span>{label}</span>
    </div>
  );
}
