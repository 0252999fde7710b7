import { useContext } from "react";
import { QueryClientContext } from "@tanstack/react-query";
import { Repeat2 } from "lucide-react";
import { ru } from "../../i18n/ru";
import { addToConversation } from "./api";
import { FileActionButton } from "./FileActionButton";
import { resendAttachment } from "./resend";
import type { Attachment } from "./types";

// Sends a file of the chat once more, as the player's own. A row drawn
// without the page's query client (alone, in a test) still draws.
export function ResendButton({ a, conversation }: { a: Attachment; conversation: number }) {
  const qc = useContext(QueryClientContext);
  return (
    <FileActionButton
      label={ru.messenger.local.resend(a.file_name ?? ru.messenger.file)}
      icon={Repeat2}
      run={() => resendAttachment(conversation, a).then((m) => m && qc && addToConversation(qc, m))}
      testId="messenger-file-resend"
    />
  );
}
