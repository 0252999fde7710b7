import { Repeat2 } from "lucide-react";
import { errorText } from "../../bridge/call";
import { ru } from "../../i18n/ru";
import { pushToast } from "../../ui/toasts";
import { useResendAttachment } from "./resend";
import type { Attachment } from "./types";

// Sends a file of the chat once more, as the player's own.
export function ResendButton({ a, conversation }: { a: Attachment; conversation: number }) {
  const resend = useResendAttachment(conversation);
  const label = ru.messenger.local.resend(a.file_name ?? ru.messenger.file);
  return (
    <button
      type="button"
      className="msgr-iconbtn"
      aria-label={label}
      title={label}
      disabled={resend.isPending}
      aria-busy={resend.isPending || undefined}
      onClick={() => resend.mutate(a, { onError: (e) => pushToast("error", errorText(e)) })}
      data-testid="messenger-file-resend"
    >
      <Repeat2 size={16} />
    </button>
  );
}
