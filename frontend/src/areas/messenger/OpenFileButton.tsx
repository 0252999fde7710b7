import { useState } from "react";
import { SquareArrowOutUpRight } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { openAttachment } from "./resend";
import type { Attachment } from "./types";

export function OpenFileButton({ a }: { a: Attachment }) {
  const [busy, setBusy] = useState(false);
  const label = ru.messenger.local.openFile(a.file_name ?? ru.messenger.file);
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
        openAttachment(a)
          .catch((e: unknown) => pushToast("error", errorText(e)))
          .finally(() => setBusy(false));
      }}
      data-testid="messenger-file-open"
    >
      <SquareArrowOutUpRight size={16} />
    </button>
  );
}
