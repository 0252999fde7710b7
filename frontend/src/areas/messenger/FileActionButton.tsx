import { useState } from "react";
import type { LucideIcon } from "lucide-react";
import { errorText } from "../../bridge/call";
import { pushToast } from "../../ui/toasts";

// A small button beside a file of the chat: busy while its work runs, the
// work's refusal as a toast.
export function FileActionButton({ label, icon: Icon, run, testId }: { label: string; icon: LucideIcon; run: () => Promise<unknown>; testId: string }) {
  const [busy, setBusy] = useState(false);
  return (
    <button
      type="button"
      className="msgr-iconbtn"
      aria-label={label}
      title={label}
      disabled={busy}
      aria-busy={busy || undefined}
      onClick={() => {
        setBusy(true);
        run()
          .catch((e: unknown) => pushToast("error", errorText(e)))
          .finally(() => setBusy(false));
      }}
      data-testid={testId}
    >
      <Icon size={16} />
    </button>
  );
}
