import { CheckCircle2, Info, X, XCircle } from "lucide-react";
import { ru } from "../i18n/ru";
import { IconButton } from "../ui/Button";
import { ErrorNote } from "../ui/ErrorNote";
import { dismissToast, useToasts } from "../ui/toasts";

const icons = { info: Info, success: CheckCircle2, error: XCircle };

export function Toasts() {
  const toasts = useToasts();
  return (
    <div className="toasts" role="region" aria-label={ru.toasts.label} aria-live="polite">
      {toasts.map((t) => {
        const Icon = icons[t.tone];
        return (
          <div key={t.id} className={`toast toast--${t.tone}`} role={t.tone === "error" ? "alert" : "status"} data-testid={`toast-${t.tone}`}>
            <Icon size={18} aria-hidden="true" />
            <span className="toast__text">{t.tone === "error" ? <ErrorNote message={t.text} details={t.details ?? ""} /> : t.text}</span>
            <IconButton icon={X} label={ru.toasts.dismiss} onClick={() => dismissToast(t.id)} />
          </div>
        );
      })}
    </div>
  );
}
