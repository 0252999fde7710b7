// A received file sent on again as our own: the launcher uploads its kept
// copy anew (fetching it first when it is not kept), and the new
// attachment goes out in the same chat.
import { method } from "../../bridge/call";
import { send } from "./api";
import type { Attachment, AttachmentResp } from "./types";

const reuploadAttachment = method("messenger", "Service", "ReuploadAttachment");

function outboxKey(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// Answers the message that went out, or nothing while the outbox holds it.
export async function resendAttachment(conversationID: number, a: Attachment) {
  const up = await reuploadAttachment<AttachmentResp>(a.id);
  if (!up.attachment) throw new Error(a.file_name ?? String(a.id));
  // Kind 2: a message whose attachments are its content.
  const r = await send(conversationID, outboxKey(), 2, "", { attachment_ids: [up.attachment.id] }, 0);
  return r.queued ? null : r.message;
}

const openByName = method("messenger", "Service", "OpenAttachment");

// Opens a file of the chat in the desktop's own program for it, from the
// copy the launcher keeps (fetched first when it is not kept yet), under
// the file's own name so the program knows what it is.
export async function openAttachment(a: Attachment): Promise<void> {
  await openByName<string>(a.id, a.file_name ?? "");
}
