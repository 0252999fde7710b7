import { useContext, useState } from "react";
import { QueryClientContext } from "@tanstack/react-query";
import { Repeat2 } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { addToConversation } from "./api";
import { resendAttachment } from "./resend";
import type { Attachment } from "./types";

// Sends a file of the chat once more, as the player's own. A row drawn
// without the page's query client (alone, in a test) still draws.
export function ResendButton({ a, conversation }: { a: Attachment; conversation: number }) {
  const qc = useContext(QueryClientContext);
  const [busy, setBusy] = useState(false);
  const label = ru.messenger.local.resend(a.file_name ?? ru.messenger.file);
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
        resendAttachment(conversation, a)
          .then((m) => m && qc && addToConversation(qc, m))
          .catch((e: unknown) => pushToast("error", errorText(e)))
          .finally(() => setBusy(false));
      }}
      data-testid="messenger-file-resend"
    >
      <Repeat2 size={16} />
    </button>
  );
}
