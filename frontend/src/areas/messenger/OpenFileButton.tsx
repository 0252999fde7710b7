import { SquareArrowOutUpRight } from "lucide-react";
import { ru } from "../../i18n/ru";
import { FileActionButton } from "./FileActionButton";
import { openAttachment } from "./resend";
import type { Attachment } from "./types";

export function OpenFileButton({ a }: { a: Attachment }) {
  return <FileActionButton label={ru.messenger.local.openFile(a.file_name ?? ru.messenger.file)} icon={SquareArrowOutUpRight} run={() => openAttachment(a)} testId="messenger-file-open" />;
}
